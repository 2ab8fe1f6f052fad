#pragma once
// The language file format (".tsi"): the pure reading part, without any system call,
// shared by the built-in table, language files and their tests.
#include <cstddef>
#include <map>
#include <string>

// Ids of the string table run from 0 to kStringTableSize - 1.
constexpr int kStringTableSize = 1982;

using StringTableMap = std::map<int, std::string>;

// Whether a byte is the first of a double-byte character in the code page the texts are
// shown in; null for a single-byte code page.
using StringTableLeadByte = bool (*)(unsigned char);

// Reads the lines of pData[0..nSize) into map (a later line with the same id replaces an
// earlier one), stopping at the first bad line. Lines read before a bad line stay in map.
// Returns false on a format error (sError then holds the message, naming pszPath and the
// line) and on an id outside the table (sError stays empty). When pKeys is given, a
// comment line "#: Key" names the key of the entry that follows it. pfnLeadByte: see
// ConvertStringTableEscapes.
bool ParseStringTableText(const char* pData, size_t nSize, const char* pszPath, StringTableMap& map,
                          std::string& sError, StringTableMap* pKeys = nullptr,
                          StringTableLeadByte pfnLeadByte = nullptr);

// Backslash-n becomes a line break and backslash-t a tab, scanning from the left by
// characters (a double-byte character whose second byte is a backslash is no escape);
// any other backslash stays as it is.
std::string ConvertStringTableEscapes(const std::string& sText, StringTableLeadByte pfnLeadByte = nullptr);
