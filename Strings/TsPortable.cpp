/*
 * Finds the portable install's settings file and user data folder. Paths are cleaned and
 * normalized, and drives are sorted by drive type and storage bus. Portable.ini is looked for at
 * the drive root and then in the starter folder, and its Path section supplies BinPath, DataPath
 * and SearchOtherDisk. The data folder is a configured DataPath, or the first of four default
 * folders holding data files, or a folder on the next or previous candidate drive. Throughout, the
 * first character of the starter folder is taken as the drive letter.
 */
#include "Strings/TsPortable.h"

#include <winioctl.h>

#include <cstring>
#include <vector>

#include "Strings/SafeRegKey.h"
#include "Strings/TsFile.h"
#include "Strings/TsLog.h"
#include "Strings/TsOptions.h"
#include "Strings/TsSecurity.h"
#include "Strings/TsU3.h"
#include "framework/Unique.h"

// IsDataFileName counts this name as a data file, so a folder holding only the marker is still
// found by FolderHasDataFiles.
const char kDataFolderMarkerName[] = "TessalyDataHere.txt";
// Written by WriteDataFolderMarker with CRLF line ends.
const char kDataFolderMarkerText[] =
    "\tTessaly User Data Folder\r\n"
    "\t-------------------------\r\n"
    "\r\n"
    "This is Tessaly User Data folder.\r\n"
    "\r\n"
    "This folder contains your Identities and KeyCards.\r\n"
    "\r\n"
    "Identity is a file that has *.TST extension.\r\n"
    "\r\n"
    "KeyCard is a file that has *.TSP extension.\r\n"
    "\r\n"
    "If you need to back up Identities and KeyCards\r\n"
    "backup all files in this folder.\r\n"
    "\r\n"
    "If you need to restore Identities and KeyCards\r\n"
    "copy backed up files to this folder and restart Tessaly.\r\n";

namespace {

const char kSource[] = "Strings\\TsPortable";
const char kTessalyKey[] = "Software\\Norvane Works\\Tessaly";
const char kMakerKey[] = "Software\\Norvane Works";
// Both folder names begin with a backslash, so they are appended directly to "E:" or to a document
// root, giving "E:" + data folder + profile folder.
const char kDataFolderName[] = "\\My Tessaly Data";
const char kProfileFolderName[] = "\\Default Profile";
const char kPortableIniName[] = "Portable.ini";
// A drive has the package only when this file exists in its BinPath folder.
const char kPackageName[] = "AiTessaly-Portable.bin";

// Each extension is exactly four characters, and IsDataFileName compares it case-insensitively
// with the last four characters of a name.
const char* const kDataExtensions[] = {".tst", ".tsc", ".tsp", ".tsq", ".tsb", ".tsx", ".tsn", ".tso", ".psw"};

bool IsExistingFile(const char* pszPath)
{
    // Any failure of GetFileAttributesA counts as "not there", and folders are rejected.
    DWORD dwAttr = ::GetFileAttributesA(pszPath);
    return dwAttr != INVALID_FILE_ATTRIBUTES && !(dwAttr & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsDirectory(const char* pszPath)
{
    DWORD dwAttr = ::GetFileAttributesA(pszPath);
    return dwAttr != INVALID_FILE_ATTRIBUTES && (dwAttr & FILE_ATTRIBUTE_DIRECTORY);
}

char UpperLetter(char ch)
{
    // Only ASCII letters change, so a lead or trail byte of a double-byte character stays as it
    // is.
    return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
}

bool IsAsciiLetter(char ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

bool IsSeparator(char ch)
{
    return ch == '\\' || ch == '/';
}

// An empty starter folder is a caller's mistake; a bare letter becomes "X:".
CString CheckStarterFolder(const char* pszStarterFolder, int nLine)
{
    CString sStarter(pszStarterFolder);
    if (sStarter.IsEmpty())
        TsAssertFail(kSource, nLine, 0, "empty starter folder");
    // A bare "E" becomes "E:", so later joins such as sStarter + "\\Portable.ini" give
    // "E:\Portable.ini".
    if (sStarter.GetLength() == 1)
        sStarter += ':';
    return sStarter;
}

CString DriveRootPath(char chLetter, const char* pszRest)
{
    // ('E', "Portable.ini") gives "E:\Portable.ini", and ('E', "") gives the root "E:\".
    CString s(chLetter);
    s += ":\\";
    return s + pszRest;
}

// Byte length of the character at p (1, or 2 for a lead byte followed by a trail byte).
int CharLength(const char* p, UINT uCodePage)
{
    // Testing p[1] keeps a lead byte just before the terminator at length 1, so a scan never steps
    // past the NUL.
    if (p[0] && p[1] && ::IsDBCSLeadByteEx(uCodePage, static_cast<BYTE>(p[0])))
        return 2;
    return 1;
}

}  // namespace

// --- paths ---------------------------------------------------------------------------

CString CleanPathSeparators(const char* pszPath, UINT uCodePage)
{
    // A null path gives an empty string.
    if (!pszPath)
        return CString();
    size_t n = std::strlen(pszPath);
    CString sOut;
    // Under three bytes there is no prefix to recognize, and each single-byte '/' simply becomes
    // '\' without collapsing runs, so "//" gives two backslashes.
    if (n < 3) {
        for (size_t i = 0; i < n;) {
            int nLen = CharLength(pszPath + i, uCodePage);
            sOut += nLen == 1 && pszPath[i] == '/' ? CString('\\') : CString(pszPath + i, nLen);
            i += static_cast<size_t>(nLen);
        }
        return sOut;
    }
    size_t i = 0;
    bool bPrefix = false;
    // "c:/x" keeps its letter case and gets the prefix "c:\", while a leading pair of separators
    // is kept as the double backslash of a network path.
    if (IsAsciiLetter(pszPath[0]) && pszPath[1] == ':' && IsSeparator(pszPath[2])) {
        sOut += pszPath[0];
        sOut += ":\\";
        i = 3;
        bPrefix = true;
    } else if (IsSeparator(pszPath[0]) && IsSeparator(pszPath[1])) {
        sOut += "\\\\";
        i = 2;
        bPrefix = true;
    }
    // A separator run right after a prefix is dropped, so "C:\\\dir" becomes "C:\dir".
    bool bAfterPrefix = bPrefix;
    while (i < n) {
        // Any run of '/' and '\' becomes one backslash, and a trailing run leaves one trailing
        // backslash: "a//b/" gives "a\b\".
        if (IsSeparator(pszPath[i])) {
            while (i < n && IsSeparator(pszPath[i]))
                ++i;
            if (!bAfterPrefix)
                sOut += '\\';
            bAfterPrefix = false;
            continue;
        }
        bAfterPrefix = false;
        // Whole characters are copied, so a trail byte equal to '\' is never taken for a
        // separator.
        int nLen = CharLength(pszPath + i, uCodePage);
        sOut += CString(pszPath + i, nLen);
        i += static_cast<size_t>(nLen);
    }
    return sOut;
}

CString NormalizePath(const char* pszPath, UINT uCodePage)
{
    CString sClean = CleanPathSeparators(pszPath, uCodePage);
    const char* p = sClean.c_str();
    const int nLength = sClean.GetLength();

    // The drive prefix "X:\" is the root: no ".." climbs above it.
    CString sOut;
    int nPos = 0;
    // Only a drive prefix is kept as a root; a path starting with a backslash hits an empty first
    // component and comes back unchanged.
    if (nLength >= 3 && IsAsciiLetter(p[0]) && p[1] == ':' && p[2] == '\\') {
        sOut = CString(p, 3);
        nPos = 3;
    }
    std::vector<CString> parts;
    CString sRest;
    for (;;) {
        int nEnd = nPos;
        while (nEnd < nLength && p[nEnd] != '\\')
            nEnd += CharLength(p + nEnd, uCodePage);
        if (nEnd > nLength)
            nEnd = nLength;
        // Example: "C:\a\b\" ends on an empty component after "b", and sRest becomes "\", giving
        // "C:\a\b\"; "C:\a\..\" gives "C:\" because parts is empty there.
        if (nEnd == nPos) {
            // An empty component (a leading or a trailing backslash) ends the scan; what
            // follows stays as it is.
            sRest = CString(p + nPos);
            if (nPos > 0 && !parts.empty())
                sRest = "\\" + sRest;
            break;
        }
        CString sPart(p + nPos, nEnd - nPos);
        // Example: "C:\a\..\..\b" pushes a, pops it, drops the second "..", and pushes b, giving
        // "C:\b"; "." components are skipped.
        if (sPart == "..") {
            if (!parts.empty())
                parts.pop_back();   // a ".." with nothing before it is dropped
        } else if (sPart != ".") {
            parts.push_back(sPart);
        }
        if (nEnd >= nLength)
            break;
        nPos = nEnd + 1;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            sOut += '\\';
        sOut += parts[i];
    }
    return sOut + sRest;
}

UINT GetPathDriveType(const char* pszPath)
{
    if (!pszPath)
        return DRIVE_UNKNOWN;
    // Any path starting with two backslashes is reported remote without asking the system.
    if (pszPath[0] == '\\' && pszPath[1] == '\\')
        return DRIVE_REMOTE;
    // "E:" and "E:anything" both query the root "E:\"; other forms are unknown.
    if (pszPath[0] && pszPath[1] == ':') {
        char szRoot[4] = {pszPath[0], ':', '\\', '\0'};
        return ::GetDriveTypeA(szRoot);
    }
    return DRIVE_UNKNOWN;
}

int GetStorageBusType(char chDriveLetter)
{
    char szVolume[8] = {'\\', '\\', '?', '\\', chDriveLetter, ':', '\0'};
    // The volume is opened with no read or write access, only to send the property query.
    CUniqueFile volume(::CreateFileA(szVolume, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!volume)
        return 0;
    STORAGE_PROPERTY_QUERY query = {};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    // The descriptor is followed by its strings; 551 bytes hold the usual ones.
    alignas(STORAGE_DEVICE_DESCRIPTOR) char buffer[551] = {};
    DWORD cb = 0;
    // A failed query or a reply too short to hold BusType gives 0, the same value as an unknown
    // bus in IsCandidateDrive.
    if (!::DeviceIoControl(volume.Get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), buffer, sizeof(buffer),
                           &cb, nullptr) ||
        cb < offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + sizeof(STORAGE_BUS_TYPE))
        return 0;
    return static_cast<int>(reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(buffer)->BusType);
}

// --- data files ------------------------------------------------------------------------

bool IsDataFileName(const char* pszName)
{
    if (!pszName)
        return false;
    CString sName(pszName);
    if (sName.CompareNoCase(kDataFolderMarkerName) == 0)
        return true;
    // Counted in characters, so that a double-byte character never splits.
    std::vector<int> starts;
    for (int i = 0; i < sName.GetLength();) {
        starts.push_back(i);
        i += CharLength(sName.c_str() + i, CP_ACP);
    }
    // At least five characters are needed, so one character must precede the extension: ".tst"
    // alone is rejected and "KEY.TSP" matches.
    if (starts.size() < 5)
        return false;
    CString sTail = sName.Mid(starts[starts.size() - 4]);
    for (const char* pszExt : kDataExtensions) {
        if (sTail.CompareNoCase(pszExt) == 0)
            return true;
    }
    return false;
}

bool FolderHasDataFiles(const char* pszFolder)
{
    // A folder that is missing or cannot be listed gives false; only files directly in the folder
    // count, not subfolders.
    CString sPattern = CString(pszFolder) + "\\*.*";
    WIN32_FIND_DATAA fd;
    CUniqueFind find(::FindFirstFileA(sPattern, &fd));
    if (!find)
        return false;
    do {
        if (std::strcmp(fd.cFileName, ".") == 0 || std::strcmp(fd.cFileName, "..") == 0)
            continue;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        if (IsDataFileName(fd.cFileName))
            return true;
    } while (::FindNextFileA(find.Get(), &fd));
    return false;
}

bool WriteDataFolderMarker(const char* pszFolder, CString& sError)
{
    CString sPath(pszFolder);
    // Trimming trailing backslashes means "E:\Data\" still gives a single separator before the
    // marker name.
    sPath.TrimRight('\\');
    sPath = sPath + "\\" + kDataFolderMarkerName;
    // Written beside and then put in place: a marker cut off half-way is never left.
    DWORD dwError = 0;
    // Passing true makes an existing read-only marker writable instead of refusing it.
    return TsWriteFileSafely(sPath, kDataFolderMarkerText, true, sError, dwError);
}

// --- Portable.ini and the package ---------------------------------------------------------

CString FindPortableIni(const char* pszStarterFolder)
{
    CString sStarter(pszStarterFolder);
    char chLetter = sStarter.IsEmpty() ? '\0' : sStarter[0];
    // In the mode IsU3Mode reports, the device's letter replaces the starter's letter for the root
    // lookup, but the starter folder is still tried second.
    if (IsU3Mode()) {
        char chDevice = GetU3DeviceLetter();
        if (chDevice)
            chLetter = chDevice;
    }
    if (chLetter) {
        CString sCandidate = DriveRootPath(chLetter, kPortableIniName);
        // A file that is missing but left complete as "<path>.tmp" by a cut-off replace is
        // restored here; for a starter "E:\Apps" the order is "E:\Portable.ini", then
        // "E:\Apps\Portable.ini".
        if (TsIsSettingsFile(sCandidate) || TsRestoreReplacedFile(sCandidate))
            return sCandidate;
    }
    if (!sStarter.IsEmpty()) {
        CString sCandidate = sStarter + "\\" + kPortableIniName;
        if (TsIsSettingsFile(sCandidate) || TsRestoreReplacedFile(sCandidate))
            return sCandidate;
    }
    return CString();
}

CString GetPackageFolder(char chDriveLetter)
{
    CString sDrive(chDriveLetter);
    sDrive += ':';
    CString sBinPath;
    // With no ini the path is empty, so GetString gives the default; a BinPath of "\Tools\" is
    // trimmed to "Tools", giving "E:\Tools".
    CTsProfileSection("Path", FindPortableIni(sDrive)).GetString("BinPath", sBinPath, "\\Tessaly");
    sBinPath.TrimRight('\\');
    sBinPath.TrimLeft('\\');
    CString sFolder = sDrive + "\\" + sBinPath;
    return IsExistingFile(sFolder + "\\" + kPackageName) ? sFolder : CString();
}

bool DriveHasPackage(char chDriveLetter)
{
    if (!IsAsciiLetter(chDriveLetter))
        return false;
    // The root must answer as a folder, so a drive with no medium has no package.
    if (!IsDirectory(DriveRootPath(chDriveLetter, "")))
        return false;
    return !GetPackageFolder(chDriveLetter).IsEmpty();
}

// --- the data folder search ---------------------------------------------------------------

void GetDefaultDataFolders(char chDriveLetter, CString& sDataFolder, CString& sProfileFolder)
{
    CString sRoot;
    // The document path replaces the drive root only when this drive is the device's, falling back
    // to a registry value under the maker key; otherwise the root is "E:".
    if (IsU3Mode() && UpperLetter(GetU3DeviceLetter()) == UpperLetter(chDriveLetter)) {
        sRoot = GetU3DocumentPath();
        if (sRoot.IsEmpty())
            TsRegGetString(sRoot, HKEY_CURRENT_USER, kMakerKey, "_U3DocPath");
    }
    if (sRoot.IsEmpty()) {
        sRoot = CString(chDriveLetter);
        sRoot += ':';
    }
    sDataFolder = sRoot + kDataFolderName;
    sProfileFolder = sDataFolder + kProfileFolderName;
}

bool ReadIniDataPath(const char* pszStarterFolder, CString& sFolder)
{
    sFolder.Empty();
    CString sStarter(pszStarterFolder);
    CString sIni = FindPortableIni(sStarter);
    // Both an ini and a starter are needed; DataPath is then placed on the starter's drive, so
    // "\Data" becomes "E:\\Data" and is normalized to "E:\Data".
    if (sIni.IsEmpty() || sStarter.IsEmpty())
        return false;
    CString sDataPath;
    CTsProfileSection("Path", sIni).GetString("DataPath", sDataPath, "");
    if (sDataPath.IsEmpty())
        return false;
    sFolder = NormalizePath(DriveRootPath(sStarter[0], sDataPath));
    return true;
}

bool FindDataFolderOnDrive(const char* pszStarterFolder, CString& sFolder)
{
    CString sStarter = CheckStarterFolder(pszStarterFolder, __LINE__);
    // With a configured DataPath only that folder is judged, and sFolder keeps the configured path
    // whether or not it holds data files.
    if (ReadIniDataPath(sStarter, sFolder))
        return FolderHasDataFiles(sFolder);

    CString sDataFolder, sProfileFolder;
    GetDefaultDataFolders(sStarter[0], sDataFolder, sProfileFolder);
    // The last two candidates differ from the first two only when a document root was used, or
    // when the starter is more than a bare drive.
    const CString candidates[] = {
        sProfileFolder,
        sDataFolder,
        sStarter + kDataFolderName + kProfileFolderName,
        sStarter + kDataFolderName,
    };
    for (const CString& sCandidate : candidates) {
        if (FolderHasDataFiles(sCandidate)) {
            sFolder = sCandidate;
            return true;
        }
    }
    // On failure sFolder still names the default profile folder.
    sFolder = sProfileFolder;
    return false;
}

bool FindUserDataFolder(const char* pszStarterFolder, CString& sFolder)
{
    CString sStarter = CheckStarterFolder(pszStarterFolder, __LINE__);
    bool bSearchOtherDisk = false;
    CString sIni = FindPortableIni(sStarter);
    if (!sIni.IsEmpty()) {
        CTsProfileSection section("Path", sIni);
        CString sDataPath;
        section.GetString("DataPath", sDataPath, "");
        if (!sDataPath.IsEmpty()) {
            // A configured folder is the only place searched.
            sFolder = NormalizePath(DriveRootPath(sStarter[0], sDataPath));
            return FolderHasDataFiles(sFolder);
        }
        // The neighbour search is enabled only when an ini exists without a DataPath.
        bSearchOtherDisk = section.GetBool("SearchOtherDisk", false);
    }
    if (FindDataFolderOnDrive(sStarter, sFolder))
        return FolderHasDataFiles(sFolder);
    if (bSearchOtherDisk) {
        CString sCandidate;
        // sCandidate can hold a neighbour's default profile folder even when nothing was found, so
        // the folder is checked again before it is accepted.
        SearchNeighbourDrives(sStarter[0], sCandidate);
        if (!sCandidate.IsEmpty() && FolderHasDataFiles(sCandidate)) {
            sFolder = sCandidate;
            return true;
        }
    }
    return false;
}

bool IsCandidateDrive(char chLetter, UINT uDriveType, int nBusType)
{
    chLetter = UpperLetter(chLetter);
    bool bRemovable = uDriveType == DRIVE_REMOVABLE;
    bool bFixed = uDriveType == DRIVE_FIXED;
    bool bExternal = bFixed && (nBusType == BusTypeUsb || nBusType == BusType1394);
    // Removable drives and USB or 1394 fixed drives count from C up, and fixed drives with an
    // unknown bus only from E up: 'D' fixed with bus 0 is refused, 'E' is taken, and 'C' on
    // another bus is refused.
    if (chLetter >= 'C' && (bRemovable || bExternal))
        return true;
    return bFixed && nBusType == 0 && chLetter >= 'E';
}

int EnumCandidateDrives(char letters[32])
{
    DWORD dwMask = ::GetLogicalDrives();
    int nCount = 0;
    // At most 26 letters can be set, so the 32-entry buffer never fills; letters come out in
    // ascending order.
    for (int nBit = 0; nBit < 26 && nCount < 32; ++nBit) {
        if (!(dwMask & (1u << nBit)))
            continue;
        char chLetter = static_cast<char>('A' + nBit);
        char szRoot[3] = {chLetter, ':', '\0'};
        UINT uType = GetPathDriveType(szRoot);
        if (uType != DRIVE_REMOVABLE && uType != DRIVE_FIXED)
            continue;
        // The bus is only asked for fixed drives; removable ones pass 0.
        int nBus = uType == DRIVE_FIXED ? GetStorageBusType(chLetter) : 0;
        if (!IsCandidateDrive(chLetter, uType, nBus))
            continue;
        // Only a drive that is ready (it answers for its root folder).
        if (::GetFileAttributesA(DriveRootPath(chLetter, "")) == INVALID_FILE_ATTRIBUTES)
            continue;
        letters[nCount++] = chLetter;
    }
    return nCount;
}

char SearchNeighbourDrives(char chOwnLetter, CString& sFolder)
{
    sFolder.Empty();
    char letters[32];
    int nCount = EnumCandidateDrives(letters);
    if (nCount == 0)
        return 0;
    char chOwn = UpperLetter(chOwnLetter);
    // p is the first candidate at or above the own letter, else the last one, and p itself is
    // never searched: with E, G, K and own letter F, p is G, and K then E are tried.
    int p = nCount - 1;
    for (int i = 0; i < nCount; ++i) {
        if (letters[i] >= chOwn) {
            p = i;
            break;
        }
    }
    // Only the next and the previous candidate, never more.
    if (p + 1 < nCount) {
        char szDrive[3] = {letters[p + 1], ':', '\0'};
        // The neighbour's letter is searched as a bare drive "K:".
        if (FindDataFolderOnDrive(szDrive, sFolder))
            return letters[p + 1];
    }
    if (p > 0) {
        char szDrive[3] = {letters[p - 1], ':', '\0'};
        if (FindDataFolderOnDrive(szDrive, sFolder))
            return letters[p - 1];
    }
    return 0;
}

// --- host side -------------------------------------------------------------------------------

bool GetHostFolder(CString& sFolder)
{
    CString sHost;
    // A non-empty registry value is returned as it is, without checking the folder.
    TsRegGetString(sHost, HKEY_CURRENT_USER, kTessalyKey, "PorvinHostPath");
    if (!sHost.IsEmpty()) {
        sFolder = sHost;
        return true;
    }
    CString sTemp;
    if (!GetWritableTempFolder(sTemp))
        return false;
    CString sTessaly = sTemp + "\\Tessaly";
    CString sError;
    // The folder the programs are unpacked into and run from: private to the user.
    if (TsMakePrivateFolder(sTessaly, sError) && IsFolderWritable(sTessaly)) {
        sFolder = sTessaly;
        return true;
    }
    // sFolder holds the temp folder even when false is returned.
    sFolder = sTemp;
    return IsFolderWritable(sTemp);
}

bool IsPortableDataRegistered()
{
    CString sFolder;
    // Any non-empty value counts; the folder itself is not checked.
    TsRegGetString(sFolder, HKEY_CURRENT_USER, kTessalyKey, "RootUserDataDirPort");
    return !sFolder.IsEmpty();
}
