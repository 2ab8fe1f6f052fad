/*
 * Runs a self-extracting setup from start to finish. It opens the log and a progress window,
 * checks a registry version value and the user's rights, then maps the package and tests its
 * integrity. Next it picks a temporary folder and an unpack folder, and creates the unpack folder
 * from the volume root down, holding it open. Named blocks are then unpacked into that held folder
 * in a fixed order. Only the first block is required: if it fails, everything the unpack record
 * lists is removed, along with the folders this run created, and the run ends. The other blocks
 * only log which variant was installed.
 */
#include "sfx/RunSfx.h"

#include <commctrl.h>

#include <cstring>
#include <vector>

#include "Strings/TsLog.h"
#include "framework/CString.h"
#include "framework/Unique.h"
#include "Strings/TsSafeFs.h"
#include "sfx/MappedFile.h"
#include "sfx/ReportSetupError.h"
#include "sfx/SetupProgressDialog.h"
#include "sfx/SfxBlockChain.h"
#include "sfx/UnpackRecord.h"
#include "sfx/UnpackSFX.h"

namespace {

// Room for a path plus its terminator: a value of 260 characters or more is refused by the callers
// rather than cut short.
const DWORD kPathBuffer = 260;

// True only when the attributes can be read and the directory bit is set; a file of that name or
// an unreadable path gives false.
bool FolderExists(const char* pszPath)
{
    DWORD dw = ::GetFileAttributesA(pszPath);
    return dw != INVALID_FILE_ATTRIBUTES && (dw & FILE_ATTRIBUTE_DIRECTORY);
}

// After a failed program block: what the unpack wrote goes, by its record, and so do the
// folders this run made, when nothing else is in them. Whatever was in the folder before
// (the user's own files, when the folder is one of theirs) stays.
void RemoveWhatTheRunWrote(CSafeFolder& unpack, const char* pszTemp, const std::vector<std::string>& created)
{
    TsLogWrite("Cleanup folder ", unpack.Path().c_str(), 0, TRUE);
    if (!RemoveRecordedFiles(unpack))
        TsLogWrite("Cleanup files err ", unpack.Path().c_str(), 0, TRUE);
    unpack.Close();   // held, it could not go itself
    // Walked from the last entry back, so folders made later, which lie inside earlier ones when
    // made from the root down, are tried before their parents.
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
        // Roots, the temporary folder and any folder that holds it are never removed, even when
        // this run created them.
        if (!IsDisposableUnpackFolder(it->c_str(), pszTemp))
            continue;
        CSafeFolder folder;
        DWORD dwError = 0;
        if (!folder.OpenPath(it->c_str(), dwError) || !folder.RemoveSelf(dwError)) {
            TsLogWrite("Cleanup folder err ", it->c_str(), dwError, TRUE);
            // Stops at the first folder that will not go: the folders still to come hold it, so
            // none of them could be empty.
            break;
        }
    }
}

// Turns forward slashes into backslashes and drops trailing backslashes, e.g. "C:/Temp/" becomes
// "C:\Temp" and "C:\" becomes "C:".
CString Normalized(const char* pszPath)
{
    CString s(pszPath);
    s.Replace('/', '\\');
    s.TrimRight('\\');
    return s;
}

// The progress window and the pumping around each change of it.
class CProgress {
public:
    explicit CProgress(bool bHidden)
    {
        INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_PROGRESS_CLASS};
        ::InitCommonControlsEx(&icc);
        // If the dialog cannot be created, the run goes on without a visible window.
        if (m_dialog.Create(nullptr))
            ::ShowWindow(m_dialog.GetSafeHwnd(), bHidden ? SW_HIDE : SW_SHOW);
        PumpSetupMessages();
    }
    ~CProgress() { m_dialog.DestroyWindow(); }
    // Pumps before and after each change so the window repaints and input does not pile up between
    // long, blocking unpack steps.
    void Status(const char* pszText)
    {
        PumpSetupMessages();
        m_dialog.SetStatus(pszText);
        PumpSetupMessages();
    }
    void Progress(int nPos)
    {
        PumpSetupMessages();
        m_dialog.SetProgress(nPos);
        PumpSetupMessages();
    }
private:
    CSetupProgressDialog m_dialog;
};

}  // namespace

// Drains the thread's queue without waiting. WM_QUIT is posted again and ends the drain.
void PumpSetupMessages()
{
    MSG msg;
    while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // The caller's own loop must still see it.
            ::PostQuitMessage(static_cast<int>(msg.wParam));
            return;
        }
        ::TranslateMessage(&msg);
        ::DispatchMessageA(&msg);
    }
}

// Packs the version as major * 256 + minor, e.g. 6.1 gives 1537; 0 when the version cannot be
// read.
DWORD GetOsVersionWord()
{
    OSVERSIONINFOEXA vi = {};
    vi.dwOSVersionInfoSize = sizeof(vi);
    if (!::GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&vi)))
        return 0;
    return vi.dwMajorVersion * 256 + vi.dwMinorVersion;
}

// The return value says whether the check could be made, and *pbAdmin holds the answer. Non-NT
// platforms count as admin. CheckTokenMembership is looked up at run time, and when it is absent
// the process token's groups are searched for the Administrators SID.
bool IsUserAdmin(bool* pbAdmin)
{
    if (!pbAdmin)
        return false;
    *pbAdmin = false;
    OSVERSIONINFOA vi = {};
    vi.dwOSVersionInfoSize = sizeof(vi);
    if (::GetVersionExA(&vi) && vi.dwPlatformId != VER_PLATFORM_WIN32_NT) {
        *pbAdmin = true;
        return true;
    }
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID pAdmins = nullptr;
    if (!::AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                    0, 0, &pAdmins))
        return false;
    bool bDone = false;
    using CheckTokenMembershipFn = BOOL(WINAPI*)(HANDLE, PSID, PBOOL);
    HMODULE hAdvapi = ::GetModuleHandleA("advapi32.dll");
    auto pfnCheck = hAdvapi ? reinterpret_cast<CheckTokenMembershipFn>(
                                  reinterpret_cast<void*>(::GetProcAddress(hAdvapi, "CheckTokenMembership")))
                            : nullptr;
    if (pfnCheck) {
        BOOL bMember = FALSE;
        if (pfnCheck(nullptr, pAdmins, &bMember)) {
            *pbAdmin = bMember != FALSE;
            bDone = true;
        }
    } else {
        HANDLE hToken = nullptr;
        if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &hToken)) {
            CUniqueHandle token(hToken);
            // Tried first with 1 KB and retried once with the size the system asks for.
            DWORD dwSize = 1024;
            std::string buffer(dwSize, '\0');
            DWORD dwNeeded = 0;
            BOOL bOk = ::GetTokenInformation(hToken, TokenGroups, &buffer[0], dwSize, &dwNeeded);
            if (!bOk && ::GetLastError() == ERROR_INSUFFICIENT_BUFFER && dwNeeded > dwSize) {
                buffer.assign(dwNeeded, '\0');
                bOk = ::GetTokenInformation(hToken, TokenGroups, &buffer[0], dwNeeded, &dwNeeded);
            }
            if (bOk) {
                const TOKEN_GROUPS* pGroups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
                for (DWORD i = 0; i < pGroups->GroupCount && !*pbAdmin; ++i)
                    *pbAdmin = ::EqualSid(pGroups->Groups[i].Sid, pAdmins) != FALSE;
                bDone = true;
            }
        }
    }
    ::FreeSid(pAdmins);
    return bDone;
}

// False for an empty path, for "C:"-style roots, for "\\server\share" roots, and for the temporary
// folder or any folder above it. For example, with temp "C:\Users\x\Temp", "C:\Users" has length 8
// and temp[8] is a backslash, so it is kept.
bool IsDisposableUnpackFolder(const char* pszFolder, const char* pszTemp)
{
    if (!pszFolder || !*pszFolder)
        return false;
    CString sFolder = Normalized(pszFolder);
    CString sTemp = Normalized(pszTemp ? pszTemp : "");
    // "C:", "\\server\share" and anything shorter are roots.
    if (sFolder.GetLength() <= 2)
        return false;
    if (sFolder.Left(2) == "\\\\") {
        int nShare = sFolder.Find('\\', 2);
        // "\\srv" has no backslash after position 2, and "\\srv\share" has none after the share
        // separator: both are roots.
        if (nShare < 0 || sFolder.Find('\\', nShare + 1) < 0)
            return false;
    }
    if (sTemp.IsEmpty())
        return true;
    if (sFolder.CompareNoCase(sTemp) == 0)
        return false;
    // A folder that holds the temporary folder.
    if (sTemp.GetLength() > sFolder.GetLength() && sTemp[sFolder.GetLength()] == '\\' &&
        sTemp.Left(sFolder.GetLength()).CompareNoCase(sFolder) == 0)
        return false;
    return true;
}

// Returns 0 on success and -1 on early failures. When the required block fails, it returns that
// block's status.
LONG RunSfx(const char* pszCommandLine, const SfxRunParams* pParams, const char* pszPackagePath)
{
    static const SfxRunParams kDefaults = {0, 0, 0, 1, 0};
    const SfxRunParams& params = pParams ? *pParams : kDefaults;
    const char* pszCmd = pszCommandLine ? pszCommandLine : "";
    // Old logs are deleted only when dwUnpack is zero.
    if (!params.dwUnpack)
        TsLogDeleteOld();
    TsLogStart(pszCmd);

    CProgress progress(params.dwHideDialog != 0);
    progress.Status("Preparing Installation...");

    HKEY hKey = nullptr;
    // A missing key or a non-string value skips the check and the run goes on.
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer", 0, KEY_READ, &hKey) ==
        ERROR_SUCCESS) {
        char szVersion[129] = "";
        DWORD dwType = 0;
        // One byte is held back so that a terminator always fits after what the query returns.
        DWORD cb = sizeof(szVersion) - 1;
        LONG lResult = ::RegQueryValueExA(hKey, "Version", nullptr, &dwType, reinterpret_cast<BYTE*>(szVersion), &cb);
        ::RegCloseKey(hKey);
        if (lResult == ERROR_SUCCESS && (dwType == REG_SZ || dwType == REG_EXPAND_SZ)) {
            szVersion[cb < sizeof(szVersion) ? cb : sizeof(szVersion) - 1] = 0;
            TsLogWrite("IE", szVersion, 0, TRUE);
            if (szVersion[0] < '5') {
                ReportSetupError("Tessaly requires Internet Explorer 5.0 or higher. Please, update IE and run Setup again.",
                                 szVersion, 0);
                return -1;
            }
        }
    }

    bool bAdmin = false;
    // The result is only logged; if the check fails, bAdmin stays false.
    IsUserAdmin(&bAdmin);
    TsLogWrite("Admin rights - ", bAdmin ? "YES" : "NO", GetOsVersionWord(), TRUE);

    TsLogWrite("RunSfx() - START", "", 0, TRUE);
    progress.Status("Testing Integrity...");
    progress.Progress(100);

    const char* pszPackage = pszPackagePath ? pszPackagePath : "";
    CMappedFile package;
    if (!package.Open(pszPackage, GENERIC_READ, OPEN_EXISTING)) {
        ReportSetupError("Can't extract from SFX ", pszPackage, ::GetLastError());
        return -1;
    }
    TsFaultInfo fault;
    // A non-zero fault.dwError means the package could not be read, as opposed to its content
    // being corrupt.
    if (!TestSFX(package.GetView(), package.GetSize(), &fault)) {
        if (fault.dwError)
            ReportSetupError("Can't read from package ", pszPackage, TsFaultErrorCode(fault));
        else
            ReportSetupError("Corrupted Setup File ", pszPackage, 0);
        return -1;
    }
    progress.Progress(200);

    char szTemp[kPathBuffer] = "";
    char szValue[1024];
    bool bTemp = false;
    // A /temp value is used only when it fits the buffer, exists and is writable; otherwise the
    // writable temporary folder is looked up without a message.
    if (GetCmdLineValue(pszCmd, "/temp", szValue, sizeof(szValue)) && std::strlen(szValue) < kPathBuffer) {
        StripTrailingBackslash(szValue);
        if (FolderExists(szValue) && IsFolderWritable(szValue)) {
            lstrcpynA(szTemp, szValue, sizeof(szTemp));
            bTemp = true;
        }
    }
    if (!bTemp && !GetWritableTempFolder(szTemp, sizeof(szTemp))) {
        ReportSetupError("Cannot get/create writeable temporary file folder", nullptr, 0);
        return -1;
    }
    TsLogWrite("GetTempPath: ", szTemp, 0, TRUE);

    char szUnpack[kPathBuffer] = "";
    bool bUnpack = GetCmdLineValue(pszCmd, "/unpack", szValue, sizeof(szValue));
    if (bUnpack && std::strlen(szValue) >= kPathBuffer) {
        // Cut short, the path would name some other folder to fill and, on failure, to empty.
        ReportSetupError("Unpack path too long ", szValue, 0);
        return -1;
    }
    if (bUnpack && szValue[0]) {
        CString sUnpack = Normalized(szValue);
        // The normalized value is no longer than szValue, which was checked to fit.
        lstrcpynA(szUnpack, sUnpack, sizeof(szUnpack));
    } else {
        // An empty value would send every file to the root of the current drive.
        TsLogWrite("Bad Unpack path! Will use TEMP folder", "", 0, TRUE);
        lstrcpynA(szUnpack, szTemp, sizeof(szUnpack));
    }
    TsLogWrite("Unpack path", szUnpack, 0, TRUE);
    // The folder is made (where missing) from the volume root down, each folder through the
    // one above it, and held for the whole run: nothing on the way can be swapped for a link.
    DWORD dwError = 0;
    std::vector<std::string> created;
    CSafeFolder unpack;
    bool bCreatedLast = false;
    std::string sAt;
    // On failure, sAt names the point where creation stopped. The created list holds the folders
    // this call made, for cleanup after a failed required block.
    if (!unpack.CreatePathToFill(szUnpack, nullptr, 0, bCreatedLast, dwError, &sAt, &created)) {
        if (dwError == kTsErrorNotTheListedEntry)
            ReportSetupError("Can not create folder (a link is in its place) ", sAt.c_str(), 0);
        else
            ReportSetupError("Can not create folder", sAt.empty() ? szUnpack : sAt.c_str(), dwError);
        return -1;
    }

    progress.Status("Extracting Program Files...");
    progress.Progress(400);
    // Only this block's failure aborts the run and triggers cleanup; the blocks after it are
    // optional.
    SfxStatus s = UnpackSFX(package, "tessaly", unpack);
    if (SfxFailed(s)) {
        ReportSetupError("Can't unpack tessaly.bin to ", szUnpack, static_cast<DWORD>(s));
        RemoveWhatTheRunWrote(unpack, szTemp, created);
        return s;
    }

    progress.Status("Extracting Language Files...");
    progress.Progress(700);
    // A missing or failing "langs" block is logged as the single-language variant.
    TsLogWrite(SfxFailed(UnpackSFX(package, "langs", unpack)) ? "ENGLISH Ver" : "MULTILANGUAGE Ver", "", 0, TRUE);

    DWORD dwConfig = 0;
    // "config" is unpacked only when the block is found and FindSfxBlock reports a non-zero value
    // for it.
    bool bCustom = FindSfxBlock(package.GetView(), package.GetSize(), "config", &dwConfig) && dwConfig > 0 &&
                   !SfxFailed(UnpackSFX(package, "config", unpack));
    TsLogWrite(bCustom ? "Custom Config Ver" : "Ordinary Configuration", "", 0, TRUE);

    progress.Progress(800);
    progress.Status("Extracting...");
    // This block is saved as a plain file rather than through the unpack stream, so it is added to
    // the record here so that a later removal by record finds it. A record failure is reported,
    // but the run continues.
    if (!SfxFailed(SaveSFX(package, "affid", unpack, "affid.txt", true))) {
        DWORD dwRecordError = 0;
        CUnpackRecord record(unpack);
        if (!record.Add("affid.txt", false, dwRecordError))
            ReportSetupError("Error writing to file ", record.Path().c_str(), dwRecordError);
    }
    progress.Progress(900);

    bool bPortable = false;
    // dwForceFixed skips the portable lookup entirely.
    if (params.dwForceFixed) {
        TsLogWrite("FORCE FIXED Ver", "", 0, TRUE);
    } else {
        DWORD dwPortable = 0;
        bPortable = FindSfxBlock(package.GetView(), package.GetSize(), "portable", &dwPortable) != nullptr;
        TsLogWrite(bPortable ? "PORTABLE Ver" : "FIXED Ver", "", 0, TRUE);
    }
    if (bPortable)
        UnpackSFX(package, "portable", unpack);
    return 0;
}
