#include "Strings/TsOptions.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Strings/TsAnsiPath.h"
#include "Strings/TsLog.h"
#include "Strings/TsSafeFs.h"
#include "Strings/TsSecurity.h"
#include "framework/Unique.h"

// --- TsTextFile ----------------------------------------------------------------

bool TsTextFile::Open(const char* pszPath, const char* pszMode, CString& sError)
{
    if (m_pFile) {
        sError = "Opening file on description that is already open";
        return false;
    }
    errno = 0;
    m_pFile = std::fopen(pszPath ? pszPath : "", pszMode);
    if (!m_pFile) {
        int nErr = errno;
        sError.Format("Cannot open file '%s'\nReason: %s (%d).", pszPath ? pszPath : "", std::strerror(nErr), nErr);
        return false;
    }
    return true;
}

bool TsTextFile::ReadLine(CString& sLine)
{
    sLine.Empty();
    if (!m_pFile)
        return false;
    std::string s;
    int ch;
    bool bEndedWithLf = false;
    while ((ch = std::fgetc(m_pFile)) != EOF) {
        if (ch == '\n') {
            bEndedWithLf = true;
            break;
        }
        s += static_cast<char>(ch);
    }
    while (!s.empty() && s.back() == '\r')
        s.pop_back();
    sLine = CString(s);
    return bEndedWithLf || !sLine.IsEmpty();
}

bool TsTextFile::Write(const void* pBytes, size_t nCount, CString& sError)
{
    if (!m_pFile) {
        sError = "file is not open";
        return false;
    }
    if (std::fwrite(pBytes, 1, nCount, m_pFile) < nCount) {
        sError = "File cannot be written";
        return false;
    }
    return true;
}

void TsTextFile::Close()
{
    if (m_pFile)
        std::fclose(m_pFile);
    m_pFile = nullptr;
}

// --- CTsProfileSection -------------------------------------------------------------

namespace {

// The most characters a profile value gives (the profile functions' buffer of 1024).
const size_t kMaxProfileValue = 1023;

bool IsProfileBlank(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f';
}

std::string TrimProfileBlanks(const std::string& s)
{
    size_t nFirst = 0, nEnd = s.size();
    while (nFirst < nEnd && IsProfileBlank(s[nFirst]))
        ++nFirst;
    while (nEnd > nFirst && IsProfileBlank(s[nEnd - 1]))
        --nEnd;
    return s.substr(nFirst, nEnd - nFirst);
}

// How a profile file is encoded, by its byte order mark; without one it is ANSI text.
enum class ProfileEncoding { Ansi, Utf8, Utf16Le, Utf16Be };

ProfileEncoding EncodingOf(const std::string& sBytes)
{
    if (sBytes.size() >= 2 && sBytes[0] == '\xFF' && sBytes[1] == '\xFE')
        return ProfileEncoding::Utf16Le;
    if (sBytes.size() >= 2 && sBytes[0] == '\xFE' && sBytes[1] == '\xFF')
        return ProfileEncoding::Utf16Be;
    if (sBytes.size() >= 3 && sBytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return ProfileEncoding::Utf8;
    return ProfileEncoding::Ansi;
}

// The text of a file with a byte order mark, without the mark.
std::wstring DecodeProfile(const std::string& sBytes, ProfileEncoding encoding)
{
    if (encoding == ProfileEncoding::Utf8)
        return TsWideOf(sBytes.substr(3), CP_UTF8);
    std::wstring ws;
    const bool bBig = encoding == ProfileEncoding::Utf16Be;
    for (size_t i = 2; i + 1 < sBytes.size(); i += 2) {
        const unsigned char b0 = static_cast<unsigned char>(sBytes[i]), b1 = static_cast<unsigned char>(sBytes[i + 1]);
        ws += static_cast<wchar_t>(bBig ? (b0 << 8) | b1 : (b1 << 8) | b0);
    }
    return ws;
}

std::string EncodeProfile(const std::wstring& ws, ProfileEncoding encoding)
{
    if (encoding == ProfileEncoding::Utf8)
        return "\xEF\xBB\xBF" + TsBytesOf(ws, CP_UTF8);
    const bool bBig = encoding == ProfileEncoding::Utf16Be;
    std::string s = bBig ? "\xFE\xFF" : "\xFF\xFE";
    for (wchar_t ch : ws) {
        const char lo = static_cast<char>(ch & 0xFF), hi = static_cast<char>((ch >> 8) & 0xFF);
        s += bBig ? hi : lo;
        s += bBig ? lo : hi;
    }
    return s;
}

// The text of a profile file in the ANSI code page, as the profile functions give it.
std::string ProfileTextAsAnsi(const std::string& sBytes)
{
    const ProfileEncoding encoding = EncodingOf(sBytes);
    return encoding == ProfileEncoding::Ansi ? sBytes : TsBytesOf(DecodeProfile(sBytes, encoding), CP_ACP);
}

// Looks a key up the way the system's profile functions do: a section line is "[" up to
// the last "]"; a key line is its name, blanks, "=", blanks and the value, trimmed; names
// compare ignoring case (the first section and the first key of that name count); a value
// in matching single or double quotes loses them; a key without "=" gives the default.
bool GetProfileValue(const std::string& sText, const char* pszSection, const char* pszKey, std::string& sValue)
{
    const std::string sWantedSection = TrimProfileBlanks(pszSection);
    const std::string sWantedKey = TrimProfileBlanks(pszKey);
    bool bInSection = false;
    for (size_t nPos = 0; nPos < sText.size();) {
        size_t nEnd = sText.find('\n', nPos);
        if (nEnd == std::string::npos)
            nEnd = sText.size();
        const std::string sLine = TrimProfileBlanks(sText.substr(nPos, nEnd - nPos));
        nPos = nEnd + 1;
        if (sLine.empty())
            continue;
        const size_t nClose = sLine.rfind(']');
        if (sLine[0] == '[' && nClose != std::string::npos) {
            if (bInSection)
                return false;
            bInSection = ::lstrcmpiA(sLine.substr(1, nClose - 1).c_str(), sWantedSection.c_str()) == 0;
            continue;
        }
        if (!bInSection)
            continue;
        const size_t nEq = sLine.find('=');
        if (::lstrcmpiA(TrimProfileBlanks(sLine.substr(0, nEq)).c_str(), sWantedKey.c_str()) != 0)
            continue;
        if (nEq == std::string::npos)
            return false;
        sValue = TrimProfileBlanks(sLine.substr(nEq + 1));
        if (sValue.size() >= 2 && (sValue[0] == '"' || sValue[0] == '\'') && sValue.back() == sValue[0])
            sValue = sValue.substr(1, sValue.size() - 2);
        return true;
    }
    return false;
}

}  // namespace


bool CTsProfileSection::IsUsable(const char* pszKey) const
{
    return !m_sFilePath.IsEmpty() && !m_sSection.IsEmpty() && pszKey && *pszKey;
}

void CTsProfileSection::GetString(const char* pszKey, CString& sValue, const char* pszDefault) const
{
    std::string sDefault = pszDefault ? pszDefault : "";
    // The profile functions drop the default's trailing blanks.
    while (!sDefault.empty() && sDefault.back() == ' ')
        sDefault.pop_back();
    std::string sText, sFound;
    CString sError;
    DWORD dwError = 0;
    // Read the way the profile functions read, but through the file's held folder: a file
    // that cannot be read, or lies behind a link, gives the default.
    if (!IsUsable(pszKey) || !TsReadWholeFile(m_sFilePath, sText, sError, dwError) ||
        !GetProfileValue(ProfileTextAsAnsi(sText), m_sSection, pszKey, sFound))
        sFound = sDefault;
    if (sFound.size() > kMaxProfileValue)
        sFound.resize(kMaxProfileValue);
    sValue = CString(sFound);
}

bool CTsProfileSection::GetBool(const char* pszKey, bool bDefault) const
{
    CString s;
    GetString(pszKey, s, bDefault ? "TRUE" : "FALSE");
    if (s == "TRUE")
        return true;
    if (s == "FALSE")
        return false;
    return bDefault;
}

namespace {

CString ErrorTextOf(DWORD dwCode)
{
    CString s;
    GetErrorText(s, dwCode);
    return s;
}

std::string TrimBlanks(const std::string& s)
{
    size_t nFirst = s.find_first_not_of(" \t");
    if (nFirst == std::string::npos)
        return std::string();
    size_t nLast = s.find_last_not_of(" \t");
    return s.substr(nFirst, nLast - nFirst + 1);
}

// Sets one key in the text of a profile file the way the system's profile functions read
// it (sections and keys compared ignoring case, the first of each counts, ";" starts a
// comment line). Everything else stays byte for byte; a new key goes after the last line
// of its section, a new section at the end, with the file's own line ends.
void SetProfileValue(std::string& sText, const char* pszSection, const char* pszKey, const char* pszValue)
{
    const size_t nFirstLf = sText.find('\n');
    const std::string sEol = (nFirstLf != std::string::npos && (nFirstLf == 0 || sText[nFirstLf - 1] != '\r'))
                                 ? "\n" : "\r\n";
    bool bInSection = false;
    size_t nInsertAt = std::string::npos;
    for (size_t nPos = 0; nPos < sText.size();) {
        const size_t nLf = sText.find('\n', nPos);
        const size_t nNext = nLf == std::string::npos ? sText.size() : nLf + 1;
        size_t nEnd = nLf == std::string::npos ? sText.size() : nLf;
        while (nEnd > nPos && sText[nEnd - 1] == '\r')
            --nEnd;
        const std::string sLine = sText.substr(nPos, nEnd - nPos);
        const size_t nFirst = sLine.find_first_not_of(" \t");
        if (nFirst != std::string::npos && sLine[nFirst] == '[') {
            if (bInSection)
                break;
            const size_t nClose = sLine.find(']', nFirst);
            const std::string sName =
                TrimBlanks(sLine.substr(nFirst + 1, nClose == std::string::npos ? std::string::npos : nClose - nFirst - 1));
            bInSection = lstrcmpiA(sName.c_str(), pszSection) == 0;
            if (bInSection)
                nInsertAt = nNext;
        } else if (bInSection && nFirst != std::string::npos) {
            nInsertAt = nNext;
            if (sLine[nFirst] != ';') {
                const size_t nEq = sLine.find('=');
                if (lstrcmpiA(TrimBlanks(sLine.substr(0, nEq)).c_str(), pszKey) == 0) {
                    const size_t nValueAt = nEq == std::string::npos ? nEnd : nPos + nEq + 1;
                    sText.replace(nValueAt, nEnd - nValueAt, std::string(nEq == std::string::npos ? "=" : "") + pszValue);
                    return;
                }
            }
        }
        nPos = nNext;
    }
    std::string sAdd = std::string(pszKey) + "=" + pszValue + sEol;
    if (nInsertAt == std::string::npos) {
        sAdd = "[" + std::string(pszSection) + "]" + sEol + sAdd;
        nInsertAt = sText.size();
    }
    if (nInsertAt > 0 && sText[nInsertAt - 1] != '\n')
        sAdd = sEol + sAdd;
    sText.insert(nInsertAt, sAdd);
}

}  // namespace

bool CTsProfileSection::WriteBool(const char* pszKey, bool bValue, CString& sError) const
{
    return WriteString(pszKey, bValue ? "TRUE" : "FALSE", sError);
}

// --- CTsOptions ----------------------------------------------------------------

template <class V> unsigned CTsOptions::CHashMap<V>::Hash(const CString& sKey)
{
    unsigned h = 0;
    for (int i = 0; i < sKey.GetLength(); ++i)
        h = h * 33 + static_cast<unsigned>(static_cast<int>(static_cast<signed char>(sKey[i])));
    return h % 17;
}

template <class V> V* CTsOptions::CHashMap<V>::Find(const CString& sKey) const
{
    auto& bucket = const_cast<std::vector<std::pair<CString, V>>&>(m_buckets[Hash(sKey)]);
    for (auto& kv : bucket)
        if (kv.first == sKey)
            return &kv.second;
    return nullptr;
}

template <class V> V& CTsOptions::CHashMap<V>::At(const CString& sKey)
{
    if (V* p = Find(sKey))
        return *p;
    auto& bucket = m_buckets[Hash(sKey)];
    bucket.insert(bucket.begin(), std::make_pair(sKey, V()));
    return bucket.front().second;
}

template <class V> bool CTsOptions::CHashMap<V>::IsEmpty() const
{
    for (const auto& b : m_buckets)
        if (!b.empty())
            return false;
    return true;
}

void CTsOptions::SetPath(const char* pszFolder, const char* pszFileName)
{
    if (!pszFolder) {
        m_sPath.Empty();
        return;
    }
    m_sPath = pszFolder;
    if (!m_sPath.IsEmpty() && !EndsWithBackslash(m_sPath))
        m_sPath += '\\';
    m_sPath += pszFileName ? pszFileName : "options.tso";
}

void CTsOptions::Clear()
{
    m_sections.ForEach([](const CString&, Section* p) { delete p; });
    m_sections.Clear();
}

bool CTsOptions::Parse(const std::string& sBytes, CString& sError)
{
    Section* pSection = nullptr;
    size_t nPos = 0;
    for (int nLine = 1; nPos < sBytes.size(); ++nLine) {
        // A line ends at LF; CRs before it are dropped; a last line without LF counts.
        size_t nLf = sBytes.find('\n', nPos);
        size_t nEnd = nLf == std::string::npos ? sBytes.size() : nLf;
        CString sLine(sBytes.substr(nPos, nEnd - nPos));
        nPos = nLf == std::string::npos ? sBytes.size() : nLf + 1;
        sLine.Trim();
        const char* pszError = nullptr;
        if (sLine.IsEmpty() || sLine[0] == '*')
            continue;
        if (sLine[0] == '[') {
            if (sLine.GetLength() < 3)
                pszError = "section name is too short";
            else if (sLine[sLine.GetLength() - 1] != ']')
                pszError = "section name without closing bracket";
            else {
                Section*& p = m_sections.At(sLine);
                if (!p)
                    p = new Section();
                pSection = p;
            }
        } else if (!pSection) {
            pszError = "value definition is before section definition";
        } else {
            int nEq = sLine.Find('=');
            if (nEq < 0) {
                pszError = "there is no '=' symbol";
            } else {
                CString sName = sLine.Left(nEq);
                sName.TrimRight();
                if (sName.IsEmpty()) {
                    pszError = "value name is empty";
                } else {
                    CString sValue = sLine.Mid(nEq + 1);
                    sValue.TrimLeft();
                    pSection->At(sName) = sValue;
                }
            }
        }
        if (pszError) {
            sError.Format("Wrong format (line %d): %s", nLine, pszError);
            m_loadState = Corrupt;
            Clear();
            return false;
        }
    }
    m_loadState = Loaded;
    return true;
}

bool CTsOptions::Get(CString& sValue, const char* pszSectionHeader, const char* pszName, CString& sError) const
{
    Section* const* ppSection = m_sections.Find(pszSectionHeader);
    if (!ppSection || !*ppSection) {
        sError.Format("section '%s' is not found", pszSectionHeader);
        return false;
    }
    const CString* pValue = (*ppSection)->Find(pszName);
    if (!pValue) {
        sError.Format("value '%s.%s' is not found", pszSectionHeader, pszName);
        return false;
    }
    sValue = *pValue;
    return true;
}

void CTsOptions::Set(const char* pszValue, const char* pszSectionHeader, const char* pszName)
{
    Section*& p = m_sections.At(pszSectionHeader);
    if (!p)
        p = new Section();
    p->At(pszName) = pszValue;
}

bool CTsOptions::BuildText(CString& sText, CString& sError) const
{
    std::string s;
    bool bOk = true;
    m_sections.ForEach([&](const CString& sHeader, Section* pSection) {
        if (!pSection) {
            bOk = false;
            return;
        }
        s += sHeader.str();
        s += "\r\n";
        pSection->ForEach([&](const CString& sName, const CString& sValue) {
            s += sName.str();
            s += '=';
            s += sValue.str();
            s += "\r\n";
        });
    });
    if (!bOk) {
        sError = "inner fault";
        return false;
    }
    sText = CString(s);
    return true;
}

namespace {

// The largest settings file read: far beyond any real one, far below what would strain memory.
const DWORD kMaxSettingsFileSize = 16 * 1024 * 1024;

bool OpenSystemEntry(const CSafeFolder& folder, const CSafeItem& item, HANDLE& h, DWORD& dwError)
{
    return folder.OpenFileEntry(item, GENERIC_READ, FILE_SHARE_READ, h, dwError, true);
}

bool RenameSystemEntry(CSafeFolder& folder, const CSafeItem& item, const std::string& sNewName, bool bReplace,
                       DWORD& dwError)
{
    return folder.RenameEntry(item, sNewName, bReplace, dwError);
}

}  // namespace

const TsOptionsFileCalls kTsOptionsSystemFileCalls = {OpenSystemEntry,     ::ReadFile,   ::WriteFile,
                                                      ::FlushFileBuffers,  ::CloseHandle, RenameSystemEntry};
TsOptionsFileCalls g_tsOptionsFileCalls = kTsOptionsSystemFileCalls;

bool TsIsNoSuchFileError(DWORD dwError)
{
    return dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND;
}

namespace {

// A settings file reached the safe way: the folder it lies in, opened as a chain from the
// volume root and held while the file is read and replaced, and the file's name in it.
struct HeldFile {
    CSafeFolder folder;
    std::string sName;
    CString sFolderPath;    // with its trailing backslash
    DWORD dwOpenError = 0;  // why the folder could not be opened
    std::string sFailedAt;

    CString PathOf(const std::string& sEntry) const { return sFolderPath + CString(sEntry); }
    CString Path() const { return PathOf(sName); }
};

bool OpenHeld(const char* pszPath, HeldFile& file)
{
    const bool bOpen = TsOpenFolderOf(pszPath, file.folder, file.sName, file.dwOpenError, &file.sFailedAt);
    const CString sPath(pszPath ? pszPath : "");
    if (file.sName.empty())   // no full path: nothing is reached
        file.sName = sPath.str();
    else
        file.sFolderPath = sPath.Left(sPath.GetLength() - static_cast<int>(file.sName.size()));
    // A folder that is not there holds no file.
    if (!bOpen && file.dwOpenError == ERROR_FILE_NOT_FOUND)
        file.dwOpenError = ERROR_PATH_NOT_FOUND;
    return bOpen;
}

// The reason of a failure at sAt: the component that is a link, or the system's text.
CString ReasonOf(DWORD dwError, const std::string& sAt)
{
    if (dwError == kTsErrorNotTheListedEntry)
        return CString(sAt.c_str()) + " is a link";
    return ErrorTextOf(dwError);
}

// The entry sEntry of the held folder as the system lists it now. False with dwError:
// ERROR_FILE_NOT_FOUND (or the folder's own failure) when there is none,
// kTsErrorNotTheListedEntry for a link in its place, ERROR_DIRECTORY for a folder; sAt
// names where it failed.
bool FindFile(HeldFile& file, const std::string& sEntry, CSafeItem& item, DWORD& dwError, std::string& sAt)
{
    sAt = file.PathOf(sEntry).str();
    if (!file.folder.IsOpen()) {
        dwError = file.dwOpenError;
        sAt = file.sFailedAt;
        return false;
    }
    if (!file.folder.Find(sEntry, item, dwError, true))
        return false;
    if (item.IsLink() || item.IsFolder()) {
        dwError = item.IsLink() ? kTsErrorNotTheListedEntry : ERROR_DIRECTORY;
        return false;
    }
    return true;
}

bool HasFile(HeldFile& file, const std::string& sEntry)
{
    CSafeItem item;
    DWORD dwError = 0;
    std::string sAt;
    return FindFile(file, sEntry, item, dwError, sAt);
}

// True only when the system says that the entry is not there (or its folder is not); a
// drive that is not ready, a link, or anything else that keeps the answer back may hide it.
bool IsProvablyMissing(HeldFile& file, const std::string& sEntry)
{
    CSafeItem item;
    DWORD dwError = 0;
    std::string sAt;
    return !FindFile(file, sEntry, item, dwError, sAt) && TsIsNoSuchFileError(dwError);
}

bool ReadHeld(HeldFile& file, const std::string& sEntry, std::string& sBytes, CString& sError, DWORD& dwError,
              DWORD dwMaxSize = kMaxSettingsFileSize)
{
    sBytes.clear();
    dwError = 0;
    const CString sPath = file.PathOf(sEntry);
    CSafeItem item;
    std::string sAt;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!FindFile(file, sEntry, item, dwError, sAt) || !g_tsOptionsFileCalls.pfnOpenEntry(file.folder, item, h, dwError)) {
        sError = "Cannot open file '" + sPath + "'\nReason: " + ReasonOf(dwError, sAt);
        return false;
    }
    CUniqueFile owner(h);
    DWORD dwHigh = 0;
    const DWORD dwSize = ::GetFileSize(h, &dwHigh);
    if (dwSize == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR)
        dwError = ::GetLastError();
    else if (dwHigh != 0 || dwSize > dwMaxSize)
        dwError = ERROR_FILE_TOO_LARGE;
    if (dwError == 0) {
        sBytes.resize(dwSize);
        DWORD dwDone = 0;
        while (dwDone < dwSize) {
            DWORD dwRead = 0;
            if (!g_tsOptionsFileCalls.pfnReadFile(h, &sBytes[dwDone], dwSize - dwDone, &dwRead, nullptr)) {
                dwError = ::GetLastError();
                break;
            }
            if (dwRead == 0) {
                // The file ended before the size it had when it was opened.
                dwError = ERROR_HANDLE_EOF;
                break;
            }
            dwDone += dwRead;
        }
    }
    if (dwError != 0) {
        sBytes.clear();
        sError = "Cannot read file '" + sPath + "'\nReason: " + ErrorTextOf(dwError);
        return false;
    }
    return true;
}

// Writes the whole text into the open new file and makes sure it is on the disk: every
// write and the flush are checked, since a full or pulled drive shows up at any of them.
bool WriteAndFlush(HANDLE h, const CString& sText, DWORD& dwError)
{
    const TsOptionsFileCalls& calls = g_tsOptionsFileCalls;
    const char* p = sText.c_str();
    DWORD dwLeft = static_cast<DWORD>(sText.GetLength());
    bool bOk = true;
    while (bOk && dwLeft > 0) {
        DWORD dwWritten = 0;
        bOk = calls.pfnWriteFile(h, p, dwLeft, &dwWritten, nullptr) && dwWritten > 0;
        if (bOk) {
            p += dwWritten;
            dwLeft -= dwWritten;
        }
    }
    bOk = bOk && calls.pfnFlushFileBuffers(h);
    if (!bOk)
        dwError = ::GetLastError();
    return bOk;
}

// Removes the new file sEntry when it is still the one written (its id nId), never another.
void RemoveWritten(HeldFile& file, const std::string& sEntry, LONGLONG nId)
{
    CSafeItem item;
    DWORD dwError = 0;
    std::string sAt;
    if (FindFile(file, sEntry, item, dwError, sAt) && (nId == 0 || item.nId == 0 || item.nId == nId))
        file.folder.Remove(item, dwError);
}

// Writes sText into "<entry>.tmp", flushes and closes it, then renames it over the entry,
// all in the held folder (see TsWriteFileSafely). bLowLabel: the new file gets the low
// integrity label, set on its handle.
bool WriteHeld(HeldFile& file, const std::string& sEntry, const CString& sText, bool bMakeWritable, bool bLowLabel,
               CString& sError, DWORD& dwError)
{
    const CString sPath = file.PathOf(sEntry);
    const std::string sNewEntry = sEntry + ".tmp";
    const CString sNew = file.PathOf(sNewEntry);
    dwError = 0;
    if (!file.folder.IsOpen()) {
        dwError = file.dwOpenError;
        sError = "Cannot open file '" + sNew + "'\nReason: " + ReasonOf(dwError, file.sFailedAt);
        return false;
    }
    CSafeItem old;
    std::string sAt;
    const bool bExists = FindFile(file, sEntry, old, dwError, sAt);
    if (!bExists && dwError != ERROR_FILE_NOT_FOUND) {
        // A link or a folder in the file's place, or a folder that cannot be listed.
        sError = "Cannot replace file '" + sPath + "'\nReason: " + ReasonOf(dwError, sAt);
        return false;
    }
    dwError = 0;
    if (bExists && (old.dwAttributes & FILE_ATTRIBUTE_READONLY) && !bMakeWritable) {
        dwError = ERROR_ACCESS_DENIED;
        sError = "Cannot replace file '" + sPath + "'\nReason: " + ErrorTextOf(dwError);
        return false;
    }
    const DWORD dwAttributes = bExists ? old.dwAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM) : 0;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!file.folder.CreateNewFile(sNewEntry, h, dwError, true, dwAttributes,
                                   bLowLabel ? READ_CONTROL | WRITE_OWNER : 0)) {
        sError = "Cannot open file '" + sNew + "'\nReason: " + ErrorTextOf(dwError);
        return false;
    }
    LONGLONG nId = 0;
    DWORD nLinks = 0, dwIgnored = 0;
    bool bOk = WriteAndFlush(h, sText, dwError);
    if (bOk)
        TsQueryFileIdentity(h, nId, nLinks, dwIgnored);
    if (bOk && bLowLabel) {
        // Low-integrity processes of the product (the browser add-on) write this file too.
        HRESULT hr = TsSetObjectIntegrity(SE_FILE_OBJECT, h, nullptr);
        if (hr != 0)
            TsTrace("OSL: %lx\n", "CTsOptions::Save: cannot label the file: %lx\n", static_cast<unsigned long>(hr));
    }
    if (!bOk)
        TsDeleteThroughHandle(h, dwIgnored);   // nothing half-written stays
    if (!g_tsOptionsFileCalls.pfnCloseHandle(h) && bOk) {
        dwError = ::GetLastError();
        bOk = false;
    }
    if (!bOk) {
        if (dwError == 0)
            dwError = ERROR_WRITE_FAULT;
        sError = "File cannot be written: '" + sNew + "'\nReason: " + ErrorTextOf(dwError);
        RemoveWritten(file, sNewEntry, nId);
        return false;
    }
    // What is renamed is the file just written, as the folder lists it now.
    CSafeItem made;
    bool bReplaced = FindFile(file, sNewEntry, made, dwError, sAt);
    if (bReplaced && nId != 0 && made.nId != 0 && made.nId != nId) {
        dwError = kTsErrorNotTheListedEntry;
        bReplaced = false;
    }
    if (bReplaced) {
        bReplaced = g_tsOptionsFileCalls.pfnRenameEntry(file.folder, made, sEntry, true, dwError);
        // A read-only (or hidden or system) file is made normal and replaced once more.
        if (!bReplaced && bMakeWritable && bExists && file.folder.SetEntryAttributes(old, FILE_ATTRIBUTE_NORMAL, dwIgnored))
            bReplaced = g_tsOptionsFileCalls.pfnRenameEntry(file.folder, made, sEntry, true, dwError);
    }
    if (!bReplaced) {
        sError = "Cannot replace file '" + sPath + "'\nReason: " + ErrorTextOf(dwError);
        RemoveWritten(file, sNewEntry, nId);
        return false;
    }
    return true;
}

// See TsRestoreReplacedFile.
bool RestoreHeld(HeldFile& file)
{
    const std::string sNewEntry = file.sName + ".tmp";
    const CString sPath = file.Path(), sNew = file.PathOf(sNewEntry);
    CSafeItem copy;
    DWORD dwError = 0;
    std::string sAt;
    if (!IsProvablyMissing(file, file.sName))
        return false;
    if (!FindFile(file, sNewEntry, copy, dwError, sAt)) {
        if (dwError == kTsErrorNotTheListedEntry)
            TsLogNote("File missing, and the copy of an interrupted replace is a link, not taken: ", sNew);
        ::SetLastError(dwError);
        return false;
    }
    std::string sBytes;
    CString sError;
    if (!ReadHeld(file, sNewEntry, sBytes, sError, dwError)) {
        TsLogNote("File missing, and the copy of an interrupted replace cannot be read: ", sError);
        ::SetLastError(dwError);
        return false;
    }
    if (!g_tsOptionsFileCalls.pfnRenameEntry(file.folder, copy, file.sName, false, dwError)) {
        TsLogNote("File missing, and the copy of an interrupted replace cannot be put in place: ",
                  sNew + "\nReason: " + ErrorTextOf(dwError));
        ::SetLastError(dwError);
        return false;
    }
    TsLogNote("File missing; the copy of an interrupted replace was put in its place: ", sPath);
    return true;
}

}  // namespace

bool CTsProfileSection::WriteString(const char* pszKey, const char* pszValue, CString& sError) const
{
    if (!IsUsable(pszKey))
        return true;
    std::string sText;
    CString sStepError;
    DWORD dwError = 0;
    bool bOk = false;
    // One held folder from the read to the replace.
    HeldFile file;
    OpenHeld(m_sFilePath, file);
    // What cannot be read is not written over: its other content would be lost.
    if (!ReadHeld(file, file.sName, sText, sStepError, dwError) && !TsIsNoSuchFileError(dwError)) {
        bOk = false;
    } else {
        const ProfileEncoding encoding = EncodingOf(sText);
        if (encoding == ProfileEncoding::Ansi) {
            SetProfileValue(sText, m_sSection, pszKey, pszValue ? pszValue : "");
        } else {
            // A Unicode file keeps its encoding: the key is set in its text as UTF-8.
            auto Utf8 = [](const char* psz) { return TsBytesOf(TsWideOf(psz ? psz : "", CP_ACP), CP_UTF8); };
            std::string sUtf8 = TsBytesOf(DecodeProfile(sText, encoding), CP_UTF8);
            SetProfileValue(sUtf8, Utf8(m_sSection).c_str(), Utf8(pszKey).c_str(), Utf8(pszValue).c_str());
            sText = EncodeProfile(TsWideOf(sUtf8, CP_UTF8), encoding);
        }
        bOk = WriteHeld(file, file.sName, CString(sText), false, false, sStepError, dwError);
    }
    if (!bOk) {
        sError = "Cannot write " + m_sFilePath + ": " + ErrorTextOf(dwError);
        TsLogNote(sError, "");
    }
    return bOk;
}

bool TsReadWholeFile(const char* pszPath, std::string& sBytes, CString& sError, DWORD& dwError, DWORD dwMaxSize)
{
    HeldFile file;
    OpenHeld(pszPath, file);
    return ReadHeld(file, file.sName, sBytes, sError, dwError, dwMaxSize);
}

bool TsWriteFileSafely(const char* pszPath, const CString& sText, bool bMakeWritable, CString& sError,
                       DWORD& dwError)
{
    HeldFile file;
    OpenHeld(pszPath, file);
    return WriteHeld(file, file.sName, sText, bMakeWritable, false, sError, dwError);
}

bool TsIsSettingsFile(const char* pszPath)
{
    HeldFile file;
    return OpenHeld(pszPath, file) && HasFile(file, file.sName);
}

bool TsRestoreReplacedFile(const char* pszPath)
{
    HeldFile file;
    return OpenHeld(pszPath, file) && RestoreHeld(file);
}

bool CTsOptions::Load(CString& sError)
{
    m_bModified = false;
    Clear();
    if (m_sPath.IsEmpty())
        return false;
    m_bUnreadable = false;
    m_sReadFrom = m_sPath;

    HeldFile file;
    OpenHeld(m_sPath, file);
    const std::string sNewEntry = file.sName + ".tmp";
    const CString sNew = file.PathOf(sNewEntry);
    std::string sBytes;
    DWORD dwError = 0;
    bool bRead = ReadHeld(file, file.sName, sBytes, sError, dwError);
    if (!bRead && TsIsNoSuchFileError(dwError) && HasFile(file, sNewEntry)) {
        // A save was cut off between the delete and the rename of its replace: the new copy
        // is the options file.
        if (RestoreHeld(file)) {
            bRead = ReadHeld(file, file.sName, sBytes, sError, dwError);
        } else {
            bRead = ReadHeld(file, sNewEntry, sBytes, sError, dwError);
            if (bRead) {
                m_sReadFrom = sNew;
                TsLogNote("Options file missing; read from the copy of an interrupted save, to be put in place "
                          "by the next save: ", sNew);
            }
        }
    }
    if (!bRead) {
        if (TsIsNoSuchFileError(dwError) || dwError == ERROR_DIRECTORY) {
            m_loadState = NoFile;
            return true;
        }
        // A file that is there but could not be read to its end, or that is reached through
        // a link, holds what nobody knows.
        m_loadState = NotLoaded;
        m_bUnreadable = true;
        TsLogNote("Options file not read, and not to be saved over: ", sError);
        return false;
    }
    if (m_sReadFrom == m_sPath && HasFile(file, sNewEntry))
        TsLogNote("Options file read; the copy of an interrupted save stays until the next save: ", sNew);

    return Parse(sBytes, sError);
}

bool CTsOptions::Save(CString& sError)
{
    if (m_sPath.IsEmpty()) {
        sError = "CTsOptions::Save: empty file name";
        return false;
    }
    HeldFile file;
    OpenHeld(m_sPath, file);
    const std::string sNewEntry = file.sName + ".tmp";
    if (m_loadState == NotLoaded) {
        TsTrace("OSF: options was not loaded\n", "CTsOptions::Save: options file was not loaded\n");
        // A file that could not be read, or that was never read and may be there (the file
        // or the copy of an interrupted save, on a drive that answers or not): what it holds
        // is unknown and would be lost with everything but the values set since.
        if (m_bUnreadable || !IsProvablyMissing(file, file.sName) || !IsProvablyMissing(file, sNewEntry)) {
            sError = "The options file '" + m_sPath + "' could not be read; it is not overwritten";
            TsTrace("OSNR: %s\n", "CTsOptions::Save: %s\n", sError.c_str());
            return false;
        }
    } else if (m_loadState == Corrupt) {
        TsTrace("OSF: options file is corrupt\n", "CTsOptions::Save: options file is corrupt\n");
        // What could not be read is kept beside it, for the user or the support to mend.
        const std::string sReadFrom = m_sReadFrom == m_sPath ? file.sName : sNewEntry;
        std::string sBytes;
        CString sStepError;
        DWORD dwError = 0;
        if (HasFile(file, sReadFrom) &&
            !(ReadHeld(file, sReadFrom, sBytes, sStepError, dwError) &&
              WriteHeld(file, file.sName + ".bak", CString(sBytes), true, false, sStepError, dwError))) {
            sError = "Cannot keep a copy of the corrupt options file '" + m_sReadFrom + "'\nReason: " +
                     ErrorTextOf(dwError);
            TsTrace("OSBK: %s\n", "CTsOptions::Save: %s\n", sError.c_str());
            return false;
        }
    } else if (m_sReadFrom != m_sPath) {
        // The set came from the copy of an interrupted save: it is the only one, and is put
        // in place before anything is written beside it.
        if (!RestoreHeld(file)) {
            sError = "Cannot replace file '" + m_sPath + "'\nReason: " + ErrorTextOf(::GetLastError());
            return false;
        }
        m_sReadFrom = m_sPath;
    }

    CString sText;
    if (!BuildText(sText, sError))
        return false;
    DWORD dwError = 0;
    if (!WriteHeld(file, file.sName, sText, true, true, sError, dwError))
        return false;
    m_bModified = false;
    // The file now holds exactly this set: a later save must neither refuse it nor keep it
    // as the copy of a corrupt file.
    m_loadState = Loaded;
    m_bUnreadable = false;
    m_sReadFrom = m_sPath;
    return true;
}
