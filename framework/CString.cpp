/*
 * Implements the out-of-line members of an ANSI string kept in a std::string: searches,
 * substrings, case changes, trims, replacing, printf-style formatting and raw buffer access.
 * Searches and the single-character trims step through the text with NextChar, so a double-byte
 * character's trail byte is never matched on its own. Substring calls clamp their indexes instead
 * of failing. Format and AppendFormat both go through FormatV, and GetBuffer is to be followed by
 * ReleaseBuffer once a call has filled the buffer.
 */
#include "framework/CString.h"

#include <windows.h>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

namespace {
bool IsTrimSpace(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f';
}
// Forces n into 0..nLength; ClampIndex(7, 5) gives 5 and ClampIndex(-2, 5) gives 0.
int ClampIndex(int n, int nLength)
{
    return n < 0 ? 0 : (n > nLength ? nLength : n);
}
// The position after the character at i. Text is walked by characters of the ANSI code
// page: in a double-byte code page the second byte of a character may be any of 0x40..0xFC
// (a backslash, a bracket, a letter) and never stands for itself.
size_t NextChar(const std::string& s, size_t i)
{
    // A lead byte that is the last byte of the text advances by one only, so a walk never steps
    // past the end.
    return i + (i + 1 < s.size() && ::IsDBCSLeadByte(static_cast<BYTE>(s[i])) ? 2 : 1);
}
}

int CString::Compare(const char* psz) const
{
    return std::strcmp(m_s.c_str(), psz ? psz : "");
}

int CString::CompareNoCase(const char* psz) const
{
    return lstrcmpiA(m_s.c_str(), psz ? psz : "");
}

int CString::Find(char ch, int nStart) const
{
    // A start equal to the length is accepted and simply finds nothing.
    if (nStart < 0 || nStart > GetLength())
        return -1;
    for (size_t i = static_cast<size_t>(nStart); i < m_s.size(); i = NextChar(m_s, i)) {
        if (m_s[i] == ch)
            return static_cast<int>(i);
    }
    return -1;
}

int CString::Find(const char* psz, int nStart) const
{
    if (!psz || nStart < 0 || nStart > GetLength())
        return -1;
    const size_t nLength = std::strlen(psz);
    // The match window must fit in the text; an empty psz matches at nStart.
    for (size_t i = static_cast<size_t>(nStart); i + nLength <= m_s.size(); i = NextChar(m_s, i)) {
        if (m_s.compare(i, nLength, psz) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

int CString::ReverseFind(char ch) const
{
    int nFound = -1;
    // The walk goes forward and keeps the last hit, because walking backward could not tell a lead
    // byte from a trail byte.
    for (size_t i = 0; i < m_s.size(); i = NextChar(m_s, i)) {
        if (m_s[i] == ch)
            nFound = static_cast<int>(i);
    }
    return nFound;
}

int CString::FindOneOf(const char* pszSet) const
{
    for (size_t i = 0; pszSet && i < m_s.size(); i = NextChar(m_s, i)) {
        // Only single-byte characters can match a member of the set.
        if (NextChar(m_s, i) == i + 1 && std::strchr(pszSet, m_s[i]))
            return static_cast<int>(i);
    }
    return -1;
}

CString CString::Mid(int nFirst) const
{
    return Mid(nFirst, GetLength());
}

CString CString::Mid(int nFirst, int nCount) const
{
    nFirst = ClampIndex(nFirst, GetLength());
    // The count is limited to what remains after nFirst; "abcdef".Mid(4, 10) gives "ef".
    nCount = ClampIndex(nCount, GetLength() - nFirst);
    return CString(m_s.substr(static_cast<size_t>(nFirst), static_cast<size_t>(nCount)));
}

CString CString::Left(int nCount) const
{
    return Mid(0, nCount);
}

CString CString::Right(int nCount) const
{
    // Right(10) on "abc" clamps to 3 and returns the whole text.
    nCount = ClampIndex(nCount, GetLength());
    return Mid(GetLength() - nCount, nCount);
}

void CString::MakeLower()
{
    if (!m_s.empty())
        CharLowerBuffA(&m_s[0], static_cast<DWORD>(m_s.size()));
}

void CString::MakeUpper()
{
    if (!m_s.empty())
        CharUpperBuffA(&m_s[0], static_cast<DWORD>(m_s.size()));
}

CString& CString::Trim()
{
    return TrimRight().TrimLeft();
}

CString& CString::TrimLeft()
{
    size_t n = 0;
    // Byte-wise is enough here: the white-space bytes lie below 0x40, the lowest trail byte.
    while (n < m_s.size() && IsTrimSpace(m_s[n]))
        ++n;
    m_s.erase(0, n);
    return *this;
}

CString& CString::TrimRight()
{
    while (!m_s.empty() && IsTrimSpace(m_s.back()))
        m_s.pop_back();
    return *this;
}

CString& CString::Trim(char ch)
{
    return TrimRight(ch).TrimLeft(ch);
}

CString& CString::TrimLeft(char ch)
{
    size_t n = 0;
    // Only a single-byte character equal to ch is removed.
    while (n < m_s.size() && m_s[n] == ch && NextChar(m_s, n) == n + 1)
        ++n;
    m_s.erase(0, n);
    return *this;
}

CString& CString::TrimRight(char ch)
{
    // The end of the last character that is not ch; a trail byte equal to ch stays.
    size_t nKeep = 0;
    // The end cannot be decoded backward, so the walk runs from the start and records where the
    // last character other than ch ends; "ab--" trimmed of '-' keeps 2 bytes, "ab".
    for (size_t i = 0; i < m_s.size();) {
        size_t nNext = NextChar(m_s, i);
        if (nNext != i + 1 || m_s[i] != ch)
            nKeep = nNext;
        i = nNext;
    }
    m_s.erase(std::min(nKeep, m_s.size()));
    return *this;
}

int CString::Delete(int nIndex, int nCount)
{
    // std::string::erase shortens an over-long count to the end, so Delete(3, 100) on "abcdef"
    // leaves "abc".
    if (nIndex >= 0 && nIndex < GetLength() && nCount > 0)
        m_s.erase(static_cast<size_t>(nIndex), static_cast<size_t>(nCount));
    return GetLength();
}

int CString::Insert(int nIndex, const char* psz)
{
    m_s.insert(static_cast<size_t>(ClampIndex(nIndex, GetLength())), psz ? psz : "");
    return GetLength();
}

int CString::Replace(const char* pszOld, const char* pszNew)
{
    if (!pszOld || !*pszOld)
        return 0;
    const size_t nOld = std::strlen(pszOld);
    const std::string sNew = pszNew ? pszNew : "";
    int nCount = 0;
    // The next search starts after the inserted text, so it is never searched again; replacing "a"
    // by "aa" in "aa" gives "aaaa" and a count of 2.
    for (int nPos = Find(pszOld); nPos >= 0; nPos = Find(pszOld, nPos + static_cast<int>(sNew.size()))) {
        m_s.replace(static_cast<size_t>(nPos), nOld, sNew);
        ++nCount;
    }
    return nCount;
}

int CString::Replace(char chOld, char chNew)
{
    int nCount = 0;
    for (size_t i = 0; i < m_s.size(); i = NextChar(m_s, i)) {
        if (m_s[i] == chOld && NextChar(m_s, i) == i + 1) {
            m_s[i] = chNew;
            ++nCount;
        }
    }
    return nCount;
}

void CString::FormatV(const char* pszFormat, va_list args)
{
    va_list copy;
    // The list is read twice, once to measure and once to write, so the measuring pass uses a
    // copy.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, pszFormat, copy);
    va_end(copy);
    if (n < 0) {
        m_s.clear();
        return;
    }
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), pszFormat, args);
    // Exactly n bytes are kept, leaving out the terminator that vsnprintf added.
    m_s.assign(buf.data(), static_cast<size_t>(n));
}

void CString::Format(const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    FormatV(pszFormat, args);
    va_end(args);
}

void CString::AppendFormat(const char* pszFormat, ...)
{
    CString s;
    va_list args;
    va_start(args, pszFormat);
    s.FormatV(pszFormat, args);
    va_end(args);
    m_s += s.m_s;
}

char* CString::GetBuffer(int nMinLength)
{
    // The buffer only grows, and the text already there stays in it.
    if (nMinLength > GetLength())
        m_s.resize(static_cast<size_t>(nMinLength));
    return &m_s[0];
}

void CString::ReleaseBuffer(int nNewLength)
{
    if (nNewLength < 0)
        nNewLength = static_cast<int>(std::strlen(m_s.c_str()));
    m_s.resize(static_cast<size_t>(ClampIndex(nNewLength, GetLength())));
}
