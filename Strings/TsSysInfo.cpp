/*
 * Finds system facts and folder paths and builds a diagnostic text from them. Version facts are
 * gathered once under a lock into a shared record, which the folder lookup and the description
 * read afterwards. GetSpecialFolder tries three sources in turn: the known-folder API on major
 * version 6 and later, the shell's item-list API, then fixed registry values. Each source turns an
 * empty result into a step to the next. The common application-data path is written back to the
 * registry and read first on later calls. The add-on check and the description read registry keys
 * directly and keep no state.
 */
#include "Strings/TsSysInfo.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "LocalizationStrings/LocalizedStringsMap.h"
#include "Strings/SafeRegKey.h"
#include "Strings/TsAnsiPath.h"
#include "Strings/TsFile.h"
#include "Strings/TsLog.h"
#include "Strings/TsSharedData.h"
#include "Strings/TsTls.h"
#include "framework/Sync.h"
#include "framework/Unique.h"

namespace {

const char kTessalyKey[] = "Software\\Norvane Works\\Tessaly";
const char kMakerKey[] = "Software\\Norvane Works";
const char kShellFoldersKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
const char kCommonAppDataCache[] = "Common AppData Path";

// The two class ids differ only in their first group; each is used both as a registry key part and
// as a value name.
const char kHelperObjectClsid[] = "{3f9a61c4-2b07-11d4-a85e-0050d2c71f3b}";
const char kToolbarClsid[] = "{3f9a61c0-2b07-11d4-a85e-0050d2c71f3b}";

struct KnownFolderRow {
    int nCsidl;
    const GUID* pId;
};
// Maps a CSIDL to the known-folder id that the newer API takes. A CSIDL missing here makes
// KnownFolderPath return empty. Both desktop CSIDLs map to the same id.
const KnownFolderRow kKnownFolders[] = {
    {CSIDL_DESKTOP, &FOLDERID_Desktop},
    {CSIDL_PROGRAMS, &FOLDERID_Programs},
    {CSIDL_PERSONAL, &FOLDERID_Documents},
    {CSIDL_FAVORITES, &FOLDERID_Favorites},
    {CSIDL_STARTMENU, &FOLDERID_StartMenu},
    {CSIDL_DESKTOPDIRECTORY, &FOLDERID_Desktop},
    {CSIDL_DRIVES, &FOLDERID_ComputerFolder},
    {CSIDL_NETHOOD, &FOLDERID_NetHood},
    {CSIDL_COMMON_PROGRAMS, &FOLDERID_CommonPrograms},
    {CSIDL_APPDATA, &FOLDERID_RoamingAppData},
    {CSIDL_LOCAL_APPDATA, &FOLDERID_LocalAppData},
    {CSIDL_INTERNET_CACHE, &FOLDERID_InternetCache},
    {CSIDL_COMMON_APPDATA, &FOLDERID_ProgramData},
    {CSIDL_WINDOWS, &FOLDERID_Windows},
    {CSIDL_SYSTEM, &FOLDERID_System},
    {CSIDL_PROGRAM_FILES, &FOLDERID_ProgramFiles},
    {CSIDL_PROFILE, &FOLDERID_Profile},
    {CSIDL_COMMON_DOCUMENTS, &FOLDERID_PublicDocuments},
};

struct RegistryFolderRow {
    int nCsidl;
    HKEY hRoot;
    const char* pszKey;
    const char* pszValue;
};
// The last source tried, with only these five CSIDLs. Each row names the root, key and value that
// hold the path.
const RegistryFolderRow kRegistryFolders[] = {
    {CSIDL_APPDATA, HKEY_CURRENT_USER, kShellFoldersKey, "AppData"},
    {CSIDL_COMMON_APPDATA, HKEY_LOCAL_MACHINE, kShellFoldersKey, "Common AppData"},
    {CSIDL_COMMON_PROGRAMS, HKEY_LOCAL_MACHINE, kShellFoldersKey, "Common Programs"},
    {CSIDL_PROGRAMS, HKEY_CURRENT_USER, kShellFoldersKey, "Programs"},
    {CSIDL_PROGRAM_FILES, HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir"},
};

// Filled only by InitVersionInfo, which copies a whole record in at once. bInitialized stays zero
// until then.
TsVersionRecord g_version = {};
// A function-local static, so the lock is built on first use whatever order globals start in.
CCriticalSection& VersionLock()
{
    static CCriticalSection cs;
    return cs;
}

CString RegString(HKEY hRoot, const char* pszKey, const char* pszName)
{
    CString s;
    TsRegGetString(s, hRoot, pszKey, pszName);
    return s;
}

bool RegKeyExists(HKEY hRoot, const char* pszKey)
{
    CSafeRegKey key;
    CString sError;
    return key.Open(hRoot, pszKey, sError, KEY_READ);
}

void StripTrailingBackslashes(CString& s)
{
    s.TrimRight('\\');
}

// If the table somehow held duplicate CSIDLs, the last matching row would win because the loop
// does not stop early.
CString KnownFolderPath(int nCsidl)
{
    const GUID* pId = nullptr;
    for (const KnownFolderRow& row : kKnownFolders) {
        if (row.nCsidl == nCsidl)
            pId = row.pId;
    }
    if (!pId)
        return CString();
    // Loaded at run time, so a system without SHGetKnownFolderPath gives an empty result instead
    // of failing to load this module.
    CUniqueModule shell(TsLoadLibrary("shell32.dll"));
    if (!shell)
        return CString();
    using GetKnownFolderPathFn = HRESULT(WINAPI*)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);
    auto pfn = reinterpret_cast<GetKnownFolderPathFn>(
        reinterpret_cast<void*>(::GetProcAddress(shell.Get(), "SHGetKnownFolderPath")));
    if (!pfn)
        return CString();
    PWSTR pwszPath = nullptr;
    CString sPath;
    // A path with no exact ANSI form is logged and emptied, which sends GetSpecialFolder on to the
    // next source. The returned buffer is freed on every path, including failure.
    if (SUCCEEDED(pfn(*pId, 0, nullptr, &pwszPath)) && pwszPath && !TsExactAnsiPath(pwszPath, sPath)) {
        TsLogNote("Special folder has no ANSI name: ", TsUtf8Of(pwszPath));
        sPath.Empty();
    }
    ::CoTaskMemFree(pwszPath);
    StripTrailingBackslashes(sPath);
    return sPath;
}

CString ShellItemListPath(int nCsidl)
{
    LPITEMIDLIST pidl = nullptr;
    // A null item list counts as failure, just like a failing HRESULT.
    if (FAILED(::SHGetSpecialFolderLocation(nullptr, nCsidl, &pidl)) || !pidl)
        return CString();
    wchar_t wszPath[MAX_PATH] = L"";
    CString sPath;
    // The wide call is tried first. ERROR_CALL_NOT_IMPLEMENTED marks a system without it, and only
    // then is the ANSI form used. On that ANSI form no exactness check is made.
    if (::SHGetPathFromIDListW(pidl, wszPath)) {
        if (!TsExactAnsiPath(wszPath, sPath)) {
            TsLogNote("Special folder has no ANSI name: ", TsUtf8Of(wszPath));
            sPath.Empty();
        }
    } else if (::GetLastError() == ERROR_CALL_NOT_IMPLEMENTED) {
        char szPath[MAX_PATH] = "";
        if (::SHGetPathFromIDListA(pidl, szPath))
            sPath = szPath;
    }
    // The item list belongs to the shell allocator, so it is released through that allocator and
    // not through the C heap.
    IMalloc* pMalloc = nullptr;
    if (SUCCEEDED(::SHGetMalloc(&pMalloc)) && pMalloc) {
        pMalloc->Free(pidl);
        pMalloc->Release();
    }
    return sPath;
}

const CString& OwnProgramName()
{
    static const CString s_sName = [] {
        char szName[MAX_PATH] = "";
        DWORD n = ::GetModuleFileNameA(nullptr, szName, MAX_PATH);
        // n equal to MAX_PATH means the name was cut short, so an empty name is kept instead of a
        // partial one. Computed once and cached for the process.
        return n > 0 && n < MAX_PATH ? CString(szName) : CString();
    }();
    return s_sName;
}

int RegDwordOrMinusOne(const char* pszName)
{
    // Starts with all bits set, so a read that leaves it untouched reports -1. The description
    // prints that as an unset flag.
    DWORD dw = static_cast<DWORD>(-1);
    TsRegGetDword(dw, HKEY_CURRENT_USER, kTessalyKey, pszName);
    return static_cast<int>(dw);
}

// For a version "2.1" and label "X" this gives "X 2.1: Free". A missing or empty Version value
// gives "No X".
CString HandheldText(const char* pszKey, const char* pszLabel)
{
    CString sVersion = RegString(HKEY_CURRENT_USER, pszKey, "Version");
    if (sVersion.IsEmpty())
        return CString("No ") + pszLabel;
    // The edition flags of this system are always 0: the free edition.
    return CString(pszLabel) + " " + sVersion + ": Free";
}

// A folder path stored in the registry, read in wide characters and given in its exact
// ANSI form; the ANSI read where the system has no wide one.
CString RegFolder(HKEY hRoot, const char* pszKey, const char* pszName)
{
    // Each byte is widened as it stands, which holds for the plain ASCII key and value names this
    // file passes.
    std::wstring wsKey(pszKey, pszKey + std::strlen(pszKey));
    std::wstring wsName(pszName, pszName + std::strlen(pszName));
    HKEY hKey = nullptr;
    LONG rc = ::RegOpenKeyExW(hRoot, wsKey.c_str(), 0, KEY_READ, &hKey);
    // ERROR_CALL_NOT_IMPLEMENTED means the system has no wide registry API, so the ANSI reader is
    // used instead.
    if (rc == ERROR_CALL_NOT_IMPLEMENTED)
        return RegString(hRoot, pszKey, pszName);
    if (rc != ERROR_SUCCESS)
        return CString();
    wchar_t wsz[MAX_PATH + 1] = L"";
    // One wide character of the buffer is held back so a terminator always fits. Registry strings
    // need not be stored with one.
    DWORD cb = sizeof(wsz) - sizeof(wchar_t);
    DWORD dwType = 0;
    rc = ::RegQueryValueExW(hKey, wsName.c_str(), nullptr, &dwType, reinterpret_cast<BYTE*>(wsz), &cb);
    ::RegCloseKey(hKey);
    if (rc != ERROR_SUCCESS || (dwType != REG_SZ && dwType != REG_EXPAND_SZ))
        return CString();
    // cb is in bytes. For cb = 20, the terminator goes at wsz[10], just after ten characters. If
    // the value already ended in a terminator, the extra one changes nothing.
    wsz[cb / sizeof(wchar_t)] = L'\0';
    CString sPath;
    if (!TsExactAnsiPath(wsz, sPath))
        TsLogNote("Special folder has no ANSI name: ", TsUtf8Of(wsz));
    return sPath;
}

}  // namespace

// Returns empty for any CSIDL outside the five rows. Trailing backslashes are kept here and
// stripped by GetSpecialFolder.
CString GetSpecialFolderFromRegistry(int nCsidl)
{
    for (const RegistryFolderRow& row : kRegistryFolders) {
        if (row.nCsidl == nCsidl)
            return RegFolder(row.hRoot, row.pszKey, row.pszValue);
    }
    return CString();
}

// --- version record -----------------------------------------------------------------

void InitVersionInfo()
{
    // The check runs under the lock, so two first callers build the record only once.
    CSingleLock lock(&VersionLock(), true);
    if (g_version.bInitialized)
        return;
    // Built in a local and assigned in one step at the end, so bInitialized is set together with
    // the filled fields.
    TsVersionRecord rec = {};
    DWORD dwMajor = 0, dwMinor = 0, dwBuild = 0;
    if (GetBrowserVersion(dwMajor, dwMinor, dwBuild)) {
        rec.dwIEMajor = dwMajor;
        rec.dwIEMinor = dwMinor;
        rec.dwIEBuild = dwBuild;
    }

    OSVERSIONINFOEXA osx = {};
    osx.dwOSVersionInfoSize = sizeof(osx);
    // The extended structure size fails on systems that only know the plain one. The retry uses
    // that size, and bEx false then means wProductType is unknown.
    bool bEx = ::GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&osx)) != FALSE;
    if (!bEx) {
        ZeroMemory(&osx, sizeof(osx));
        osx.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
        ::GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&osx));
    }
    rec.dwOSVersionInfoSize = osx.dwOSVersionInfoSize;
    rec.dwMajorVersion = osx.dwMajorVersion;
    rec.dwMinorVersion = osx.dwMinorVersion;
    // On the VER_PLATFORM_WIN32_WINDOWS platform only the low 16 bits of dwBuildNumber are kept as
    // the build.
    rec.dwBuildNumber = osx.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS ? (osx.dwBuildNumber & 0xFFFF) : osx.dwBuildNumber;
    rec.dwPlatformId = osx.dwPlatformId;
    lstrcpynA(rec.szCSDVersion, osx.szCSDVersion, sizeof(rec.szCSDVersion));
    // Version 5.2 always counts as a server. From 6 on, server needs the extended data with a
    // product type other than workstation.
    rec.bServer = (osx.dwMajorVersion == 5 && osx.dwMinorVersion == 2) ||
                  (osx.dwMajorVersion >= 6 && bEx && osx.wProductType != VER_NT_WORKSTATION);
    rec.dwComCtlVersion = GetDllVersion("comctl32.dll", nullptr);
    rec.bInitialized = 1;
    g_version = rec;
}

// Builds the record on first call. Later calls return the shared record without taking the lock.
const TsVersionRecord& TsGetVersionRecord()
{
    if (!g_version.bInitialized)
        InitVersionInfo();
    return g_version;
}

// Returns true only when some version was found. Otherwise the outputs are left as they were.
bool GetBrowserVersion(DWORD& dwMajor, DWORD& dwMinor, DWORD& dwBuild)
{
    CString sVersion = RegString(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer", "Version");
    int a = 0, b = 0, c = 0, d = 0;
    // All four parts must parse and the major part must be non-zero. For "8.0.7600.16385" the
    // result is major 8, minor 0, build 7600, and the fourth part is dropped.
    if (std::sscanf(sVersion, "%d.%d.%d.%d", &a, &b, &c, &d) == 4 && a != 0) {
        dwMajor = static_cast<DWORD>(a);
        dwMinor = static_cast<DWORD>(b);
        dwBuild = static_cast<DWORD>(c);
        return true;
    }
    // Falls back to the browser DLL's own version when the registry text is absent or malformed.
    DLLVERSIONINFO info = {};
    if (GetDllVersion("shdocvw.dll", &info) == 0)
        return false;
    dwMajor = info.dwMajorVersion;
    dwMinor = info.dwMinorVersion;
    dwBuild = info.dwBuildNumber;
    return true;
}

// Returns 0 when the library, its DllGetVersion export or the call fails. pInfo is written only on
// success.
DWORD GetDllVersion(const char* pszLibrary, DLLVERSIONINFO* pInfo)
{
    CUniqueModule library(TsLoadLibrary(pszLibrary));
    if (!library)
        return 0;
    auto pfn = reinterpret_cast<DLLGETVERSIONPROC>(reinterpret_cast<void*>(::GetProcAddress(library.Get(), "DllGetVersion")));
    if (!pfn)
        return 0;
    DLLVERSIONINFO info = {};
    info.cbSize = sizeof(info);
    if (FAILED(pfn(&info)))
        return 0;
    if (pInfo)
        *pInfo = info;
    // Major goes in the high word and minor in the low word, so 6.10 gives 0x0006000A.
    return (info.dwMajorVersion << 16) | (info.dwMinorVersion & 0xFFFF);
}

// --- special folders -------------------------------------------------------------------

CString GetSpecialFolder(int nCsidl)
{
    // The cached value is checked machine-wide first, then per user. Either one is returned as is,
    // without asking the shell.
    if (nCsidl == CSIDL_COMMON_APPDATA) {
        CString sCached = RegString(HKEY_LOCAL_MACHINE, kTessalyKey, kCommonAppDataCache);
        if (sCached.IsEmpty())
            sCached = RegString(HKEY_CURRENT_USER, kTessalyKey, kCommonAppDataCache);
        if (!sCached.IsEmpty())
            return sCached;
    }
    CString sPath;
    // The known-folder API is only tried from major version 6 on. Each later source runs only
    // while sPath is still empty.
    if (TsGetVersionRecord().dwMajorVersion >= 6)
        sPath = KnownFolderPath(nCsidl);
    if (sPath.IsEmpty())
        sPath = ShellItemListPath(nCsidl);
    if (sPath.IsEmpty())
        sPath = GetSpecialFolderFromRegistry(nCsidl);
    StripTrailingBackslashes(sPath);
    // Each successful lookup refreshes both caches, so a path found once is served from the
    // registry on later calls.
    if (nCsidl == CSIDL_COMMON_APPDATA && !sPath.IsEmpty()) {
        // Without administrator rights the machine-wide copy cannot be written; the user's will do.
        TsRegSetString(sPath, HKEY_LOCAL_MACHINE, kTessalyKey, kCommonAppDataCache);
        TsRegSetString(sPath, HKEY_CURRENT_USER, kTessalyKey, kCommonAppDataCache);
    }
    return sPath;
}

// --- the desktop edition ----------------------------------------------------------------

bool FindDesktopEditionAddOn(CString& sLibrary, bool bCheckDisabled)
{
    // A Version key under this per-user settings key for a class id marks that part as turned off.
    // It is checked only when bCheckDisabled is true.
    const CString sSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Ext\\Settings\\";
    bool bHelper = RegKeyExists(
        HKEY_LOCAL_MACHINE,
        CString("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects\\") + kHelperObjectClsid);
    bool bHelperOff = bCheckDisabled && RegKeyExists(HKEY_CURRENT_USER, sSettings + kHelperObjectClsid + "\\Version");

    bool bToolbar = false;
    {
        CSafeRegKey key;
        CString sError, sRaw;
        // The toolbar counts as present only if the toolbar key holds a value named by its class
        // id. The value's content is not checked.
        bToolbar = key.Open(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer\\Toolbar", sError, KEY_READ) &&
                   key.GetRaw(sRaw, kToolbarClsid, sError);
    }
    bool bToolbarOff = bCheckDisabled && RegKeyExists(HKEY_CURRENT_USER, sSettings + kToolbarClsid + "\\Version");

    // The empty value name reads the key's default value, which is the server DLL path. The helper
    // object's DLL is preferred over the toolbar's.
    sLibrary = RegString(HKEY_CLASSES_ROOT, CString("CLSID\\") + kHelperObjectClsid + "\\InprocServer32", "");
    if (sLibrary.IsEmpty())
        sLibrary = RegString(HKEY_CLASSES_ROOT, CString("CLSID\\") + kToolbarClsid + "\\InprocServer32", "");

    if (sLibrary.IsEmpty())
        return false;
    // The DLL must exist as a file. A missing file or a directory gives false, though sLibrary
    // still holds the path.
    DWORD dwAttr = ::GetFileAttributesA(sLibrary);
    if (dwAttr == INVALID_FILE_ATTRIBUTES || (dwAttr & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    // Either part present and not turned off is enough.
    return (bHelper && !bHelperOff) || (bToolbar && !bToolbarOff);
}

bool IsDesktopEditionInstalled()
{
    CString sLibrary;
    return FindDesktopEditionAddOn(sLibrary, true);
}

// --- memory and adapter ------------------------------------------------------------------

CString FormatMemoryStatus(DWORD dwLoad, DWORDLONG qwTotalPhys, DWORDLONG qwAvailPhys, DWORDLONG qwTotalPage,
                           DWORDLONG qwAvailPage, DWORD dwTlsIndex)
{
    // Megabytes rounded up. Zero keeps its traditional 4096 (the 32-bit wrap of 0 - 1);
    // quantities beyond 4 GB are not cut to 32 bits.
    auto mb = [](DWORDLONG n) -> long { return n == 0 ? 4096L : static_cast<long>(((n - 1) >> 20) + 1); };
    // For 1,048,577 bytes the helper gives 2 MB, and for exactly 1,048,576 bytes it gives 1 MB.
    CString s;
    s.Format("Mem %%=%d tp=%ld ap=%ld tf=%ld af=%ld tls=%d", static_cast<int>(dwLoad), mb(qwTotalPhys),
             mb(qwAvailPhys), mb(qwTotalPage), mb(qwAvailPage), static_cast<int>(dwTlsIndex));
    return s;
}

CString GetMemoryStatusText()
{
    MEMORYSTATUSEX ms = {};
    ms.dwLength = sizeof(ms);
    // On failure all counts are zero, so each size prints as 4096.
    if (!::GlobalMemoryStatusEx(&ms))
        ZeroMemory(&ms, sizeof(ms));
    return FormatMemoryStatus(ms.dwMemoryLoad, ms.ullTotalPhys, ms.ullAvailPhys, ms.ullTotalPageFile,
                              ms.ullAvailPageFile, TsGetTlsIndex());
}

CString GetMozillaAdapterVersion(bool bFull)
{
    DWORD dwMs = 0, dwLs = 0;
    if (GetFileVersion("Firefox\\components\\tsproxy_31.dll", dwMs, dwLs) && dwMs != 0) {
        CString s;
        s.Format("%d-%d-%d", static_cast<int>(dwMs >> 16), static_cast<int>(dwMs & 0xFFFF), static_cast<int>(dwLs >> 16));
        return s;
    }
    CString sPack = RegString(HKEY_CURRENT_USER, kMakerKey, "MozAdpPack");
    if (!bFull)
        return sPack;
    CString sVersion = RegString(HKEY_CURRENT_USER, kMakerKey, "MozAdpVersion");
    CString sDate = RegString(HKEY_CURRENT_USER, kMakerKey, "MozAdpRelDate");
    // If all three registry values are empty, the result is empty so the caller prints "No ..."
    // instead of "//".
    if (sPack.IsEmpty() && sVersion.IsEmpty() && sDate.IsEmpty())
        return CString();
    return sPack + "/" + sDate + "/" + sVersion;
}

// --- system description ---------------------------------------------------------------

CString GetSystemDescription(const char* pszText1, const char* pszText2, DWORD /*dwEditionFlags*/,
                             const char* pszText3, const char* pszAdapterText, bool bToBeInstalled, bool bLongForm)
{
    // InitVersionInfo returns at once after bInitialized is set. So this call only builds a record
    // that was never built, even when the browser major version is 0.
    const TsVersionRecord* pVer = &g_version;
    if (pVer->dwMajorVersion == 0 || pVer->dwIEMajor == 0)
        InitVersionInfo();
    const TsVersionRecord& ver = g_version;

    // A non-empty adapter text from the caller overrides the lookup.
    CString sAdapter = pszAdapterText && *pszAdapterText ? CString(pszAdapterText) : GetMozillaAdapterVersion(true);
    sAdapter = sAdapter.IsEmpty() ? CString("No Mozilla Adapter") : "Mozilla Adapter " + sAdapter;
    if (bToBeInstalled)
        sAdapter += " (tbi)";
    CString sPalm = HandheldText("Software\\Norvane Works\\Tessaly for Palm", "Palm TS");
    CString sPocket = HandheldText("Software\\Norvane Works\\Tessaly for Pocket PC", "Pocket TS");

    CString sPortDir = RegString(HKEY_CURRENT_USER, kTessalyKey, "RootUserDataDirPort");
    CString sDataDir = RegString(HKEY_CURRENT_USER, kTessalyKey, "RootUserDataDir");
    CString sBnp = RegString(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\BrowseNewProcess",
                             "BrowseNewProcess");
    // Each flag is -1 when not set.
    int nToolband = RegDwordOrMinusOne("ToolbandVisible");
    int nWholeLine = RegDwordOrMinusOne("WholeLineToolbar");

    const CString& sProgram = OwnProgramName();
    DWORD dwMs = 0, dwLs = 0;
    if (!GetFileVersion(sProgram, dwMs, dwLs))
        dwMs = dwLs = 0;

    // Read without the interprocess lock: a report may be made while that lock is in
    // trouble, and one byte reads whole.
    bool bDouble = TsIsSharedDataConnected() && g_pTsSharedData && g_pTsSharedData->bDoubleFlag != 0;

    CString sText1(pszText1);
    // The newline after the caller's first text is added only when there is text, so an empty one
    // leaves no blank line.
    const char* pszText1End = sText1.IsEmpty() ? "" : "\n";
    CString sLanguage = GetCurrentLanguageName();
    CString sAbbrev = GetSystemLanguageAbbrev();
    const char* pszBuildStamp = " Dec 26 2010 17:28:08";
    // Seconds since the system started, taken from the millisecond tick count.
    long nSeconds = static_cast<long>(::GetTickCount() / 1000);
    const char* pszServer = ver.bServer ? "(svr)" : "";

    CString s;
    // Both forms take the same arguments in the same order. A field added to or moved in one
    // format string must be matched in its argument list.
    if (bLongForm) {
        s.Format("Tessaly (R) Version %d.%d.%d (%s, %s)%s\n%s%sIE: %d.%d.%d bnp=%s lm=%d tb=%d wl=%d tc=%d bc=%d %s\n"
                 "OS: %d.%d build %d (%s) p=%d %s t=%ld\n%s\n%s\n%s, %s\n%s\n%s\n%s:%d.%d.%d.%d\n%s",
                 6, 10, 2, sLanguage.c_str(), sAbbrev.c_str(), pszBuildStamp, sText1.c_str(), pszText1End,
                 static_cast<int>(ver.dwIEMajor), static_cast<int>(ver.dwIEMinor), static_cast<int>(ver.dwIEBuild),
                 sBnp.c_str(), 0, nToolband, nWholeLine, 0, 0, pszText3 ? pszText3 : "",
                 static_cast<int>(ver.dwMajorVersion), static_cast<int>(ver.dwMinorVersion),
                 static_cast<int>(ver.dwBuildNumber), ver.szCSDVersion, static_cast<int>(ver.dwPlatformId), pszServer,
                 nSeconds, pszText2 ? pszText2 : "", sAdapter.c_str(), sPalm.c_str(), sPocket.c_str(), sDataDir.c_str(),
                 sPortDir.c_str(), sProgram.c_str(), static_cast<int>(dwMs >> 16), static_cast<int>(dwMs & 0xFFFF),
                 static_cast<int>(dwLs >> 16), static_cast<int>(dwLs & 0xFFFF), bDouble ? "DOUBLE " : "");
    } else {
        s.Format("V %d.%d.%d (%s, %s)%s %s%s\nIE %d.%d.%d bnp=%s lm=%d tb=%d wl=%d tc=%ld bc=%ld %s\n"
                 "OS %d.%d build %d (%s) p=%d %s t=%ld %s %s %s %s\n%s\n%s\n%s:%d.%d.%d.%d\n%s",
                 6, 10, 2, sLanguage.c_str(), sAbbrev.c_str(), pszBuildStamp, sText1.c_str(), pszText1End,
                 static_cast<int>(ver.dwIEMajor), static_cast<int>(ver.dwIEMinor), static_cast<int>(ver.dwIEBuild),
                 sBnp.c_str(), 0, nToolband, nWholeLine, 0L, 0L, pszText3 ? pszText3 : "",
                 static_cast<int>(ver.dwMajorVersion), static_cast<int>(ver.dwMinorVersion),
                 static_cast<int>(ver.dwBuildNumber), ver.szCSDVersion, static_cast<int>(ver.dwPlatformId), pszServer,
                 nSeconds, pszText2 ? pszText2 : "", sAdapter.c_str(), sPalm.c_str(), sPocket.c_str(), sDataDir.c_str(),
                 sPortDir.c_str(), sProgram.c_str(), static_cast<int>(dwMs >> 16), static_cast<int>(dwMs & 0xFFFF),
                 static_cast<int>(dwLs >> 16), static_cast<int>(dwLs & 0xFFFF), bDouble ? "DOUBLE " : "");
    }
    return s;
}
