/*
 * File and folder helpers, downloads into the URL cache, program starts and version-resource
 * reading, built on the ANSI Win32 calls, with calls that older systems lack looked up at run
 * time. Folder creation walks a path one component at a time. Copies go either through the
 * system's copy and move calls or, into a CSafeFolder, through a read into memory and chunked
 * writes that remove a partial target. Downloads can be limited in time by CLimitedBinding, whose
 * watch thread aborts a request whose server has gone silent. Program starts go through
 * TsRunExeFile or ShellExecuteExA, with waits in WaitForProgram; an elevated process reaches a
 * standard-user start by registering a scheduler task that fires on registration.
 */
#include "Strings/TsFile.h"

#include <shlobj.h>
#include <taskschd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Strings/TsAnsiPath.h"
#include "Strings/TsLock.h"
#include "Strings/TsLog.h"
#include "Strings/TsOptions.h"
#include "Strings/TsSafeFs.h"
#include "Strings/TsSecurity.h"
#include "Strings/TsSysInfo.h"
#include "framework/Unique.h"

// Name under which TsRunAsStandardUser registers its task in the scheduler's root folder; each
// registration deletes a task of this name first, so repeated starts reuse one entry.
const char kTsRunAsStdUserTaskName[] = "Run Tessaly Process";

namespace {

// Upper bound for a version resource: ReadFileVersionInfo refuses larger ones, and its buffer is
// always exactly this size.
const DWORD kMaxVersionResource = 4096;

bool IsDirectory(const char* pszPath)
{
    DWORD dwAttr = ::GetFileAttributesA(pszPath);
    return dwAttr != INVALID_FILE_ATTRIBUTES && (dwAttr & FILE_ATTRIBUTE_DIRECTORY);
}

// A path whose attributes cannot be read counts as absent, so WaitForFileUnlocked treats a missing
// file as free.
bool IsExistingFile(const char* pszPath)
{
    DWORD dwAttr = ::GetFileAttributesA(pszPath);
    return dwAttr != INVALID_FILE_ATTRIBUTES && !(dwAttr & FILE_ATTRIBUTE_DIRECTORY);
}

// Null and empty count the same, so callers may pass either to leave out an optional argument.
bool IsEmptyText(const char* psz)
{
    return !psz || !*psz;
}

// Major version from TsGetVersionRecord; from 6 on, the code passes an explicit application name,
// checks elevation and can use the task scheduler.
DWORD OsMajor()
{
    return TsGetVersionRecord().dwMajorVersion;
}

CString LastErrorText()
{
    CString s;
    GetLastErrorText(s);
    return s;
}

// Returns the text instead of filling an out parameter, so it can sit inside a string
// concatenation.
CString ErrorText(DWORD dwCode)
{
    CString s;
    GetErrorText(s, dwCode);
    return s;
}

// Creates one folder; a folder that appeared meanwhile counts as created.
bool CreateOneFolder(const CString& sFolder, CString& sError)
{
    // A newly made folder gets the same TsSetFileSecurity call that TsCopyFile makes for a
    // low-integrity target; a folder that already existed is left untouched.
    if (::CreateDirectoryA(sFolder, nullptr)) {
        TsSetFileSecurity(nullptr, sFolder, true);
        return true;
    }
    // The reason is read before IsDirectory runs, because that call may overwrite the last error.
    CString sReason = LastErrorText();
    if (IsDirectory(sFolder))
        return true;
    sError = "Can not create folder " + sFolder + ": " + sReason;
    return false;
}

// Ended: the process handle is signalled. Quit: a quit message came or the wait itself failed.
// TimedOut: the limit passed first.
enum class ProcessWait { Ended, Quit, TimedOut };

// Waits up to dwLimitMs for a process to end. With bPump the thread's messages are
// dispatched after every wake-up, until a quit message ends the wait.
ProcessWait WaitForProcessEnd(HANDLE hProcess, bool bPump, const char* pszScope, DWORD dwLimitMs)
{
    // Tick differences are unsigned, so the elapsed time stays correct across the counter's wrap
    // after about 49.7 days.
    const DWORD dwStart = ::GetTickCount();
    for (;;) {
        const DWORD dwSpent = ::GetTickCount() - dwStart;
        // The time left clamps at zero: with a limit of 5000 ms and 5200 ms spent, the next wait
        // is a zero-length poll rather than a huge unsigned value.
        const DWORD dwLeft = dwSpent < dwLimitMs ? dwLimitMs - dwSpent : 0;
        DWORD dw = bPump ? ::MsgWaitForMultipleObjects(1, &hProcess, FALSE, dwLeft, QS_ALLINPUT)
                         : ::WaitForSingleObject(hProcess, dwLeft);
        if (dw == WAIT_OBJECT_0 || dw == WAIT_ABANDONED_0)
            return ProcessWait::Ended;
        // Input arrived: dispatch it and wait again for the time that remains. With no time left
        // the pump is skipped, and the final check picks Ended or TimedOut.
        if (dw == WAIT_OBJECT_0 + 1 && bPump && dwLeft) {
            // ProcessMessages returning false is read as a quit; a process that ended in the
            // meantime still counts as Ended.
            if (!ProcessMessages(pszScope))
                return ::WaitForSingleObject(hProcess, 0) == WAIT_OBJECT_0 ? ProcessWait::Ended : ProcessWait::Quit;
            continue;
        }
        // A failed wait counts as Quit unless the process has already ended.
        if (dw == WAIT_FAILED)
            return ::WaitForSingleObject(hProcess, 0) == WAIT_OBJECT_0 ? ProcessWait::Ended : ProcessWait::Quit;
        // Plain time-out: one last zero-time check catches a process that ended right at the
        // limit.
        return ::WaitForSingleObject(hProcess, 0) == WAIT_OBJECT_0 ? ProcessWait::Ended : ProcessWait::TimedOut;
    }
}

// False with the reason in sError when the wait ended before the program did.
bool WaitForProgram(HANDLE hProcess, const char* pszProgram, bool bPump, const char* pszScope, DWORD dwLimitMs,
                    CString& sError)
{
    // Turns each outcome into true or an error that names the program. The seconds shown are the
    // limit rounded down, so 1500 ms reads as 1 second.
    switch (WaitForProcessEnd(hProcess, bPump, pszScope, dwLimitMs)) {
    case ProcessWait::Ended:
        return true;
    case ProcessWait::Quit:
        sError = CString("Stopped waiting for ") + pszProgram + ": this program is closing";
        return false;
    case ProcessWait::TimedOut:
        sError.Format("Stopped waiting for %s: it did not end within %lu seconds", pszProgram,
                      static_cast<unsigned long>(dwLimitMs / 1000));
        return false;
    }
    return false;
}

// --- COM helpers for the task definition ---------------------------------------------

template <class T> struct ComTraits {
    using Type = T*;
    // Traits for CUnique: an empty owner holds null, and closing releases one COM reference, so a
    // CComRef takes over a reference rather than adding one.
    static T* Empty() { return nullptr; }
    static void Close(T* p) { p->Release(); }
};
template <class T> using CComRef = CUnique<ComTraits<T>>;

// Every step of the task registration: a failure is traced with its step and code.
bool StepOk(const char* pszStep, HRESULT hr)
{
    if (SUCCEEDED(hr))
        return true;
    // Traces the failing step with its HRESULT; callers chain these checks with ||, so the first
    // false stops the chain.
    TsTrace("RSUT: %s %lx\n", "RegisterRunAsStdUserTask: %s failed: %lx\n", pszStep,
            static_cast<unsigned long>(hr));
    return false;
}

// Fills an owner from a getter of the form HRESULT get(T**).
template <class T, class Getter> bool Obtain(const char* pszStep, CComRef<T>& ref, Getter getter)
{
    T* p = nullptr;
    HRESULT hr = getter(&p);
    // The pointer goes to the owner before the check, so anything returned along with a failure
    // code is still released.
    ref.Reset(p);
    // A getter that reports success but returns null becomes E_POINTER, so after a true result the
    // caller never dereferences a null interface.
    return StepOk(pszStep, SUCCEEDED(hr) && !p ? E_POINTER : hr);
}

class CBstr {
public:
    // Converts through the active ANSI code page; null input becomes an empty BSTR.
    explicit CBstr(const char* psz)
    {
        int n = ::MultiByteToWideChar(CP_ACP, 0, psz ? psz : "", -1, nullptr, 0);
        // The first call measures the length including the terminator; if measuring fails, the
        // vector holds a single zero, so SysAllocString still gets a valid empty string.
        std::vector<wchar_t> wide(static_cast<size_t>(n > 0 ? n : 1), L'\0');
        if (n > 0)
            ::MultiByteToWideChar(CP_ACP, 0, psz ? psz : "", -1, wide.data(), n);
        m_b = ::SysAllocString(wide.data());
    }
    ~CBstr() { ::SysFreeString(m_b); }
    CBstr(const CBstr&) = delete;
    CBstr& operator=(const CBstr&) = delete;
    // Lends the BSTR without copying it; the CBstr must outlive the call it is passed to, which
    // holds for temporaries used within one full expression.
    operator BSTR() const { return m_b; }
private:
    BSTR m_b;
};

class CVariant {
public:
    // The default object stays VT_EMPTY; RegisterRunAsStdUserTask passes such objects for
    // arguments it leaves out.
    CVariant() { ::VariantInit(&m_v); }
    explicit CVariant(const char* psz) : CVariant()
    {
        CBstr b(psz);
        m_v.vt = VT_BSTR;
        // A second copy is made because the local CBstr frees its own string when the constructor
        // returns; VariantClear in the destructor frees this one.
        m_v.bstrVal = ::SysAllocString(b);
    }
    ~CVariant() { ::VariantClear(&m_v); }
    CVariant(const CVariant&) = delete;
    CVariant& operator=(const CVariant&) = delete;
    // Returns the VARIANT structure by value, a shallow copy: the BSTR inside still belongs to
    // this object and dies with it.
    operator VARIANT() const { return m_v; }
private:
    VARIANT m_v;
};

// Fills a new task so that it runs pszProgram once, when it is registered. Each setter's result is
// checked, and the first failure stops the fill and returns false. The working folder and the
// arguments are set only when they are given.
bool FillTaskDefinition(ITaskDefinition* pDef, const char* pszProgram, const char* pszArgs, const char* pszFolder)
{
    CComRef<IRegistrationInfo> reg;
    if (!Obtain("get_RegistrationInfo", reg, [&](IRegistrationInfo** pp) { return pDef->get_RegistrationInfo(pp); }) ||
        !StepOk("put_Author", reg.Get()->put_Author(CBstr("Tessaly_RunAsStdUser"))))
        return false;

    // The principal runs the task with the interactive user's token at the least-privileged run
    // level, so the program starts without the caller's elevation.
    CComRef<IPrincipal> principal;
    if (!Obtain("get_Principal", principal, [&](IPrincipal** pp) { return pDef->get_Principal(pp); }) ||
        !StepOk("put_Id", principal.Get()->put_Id(CBstr("Tessaly_RunAsStdUser_Principal"))) ||
        !StepOk("put_LogonType", principal.Get()->put_LogonType(TASK_LOGON_INTERACTIVE_TOKEN)) ||
        !StepOk("put_RunLevel", principal.Get()->put_RunLevel(TASK_RUNLEVEL_LUA)))
        return false;

    // Settings: start even if the moment was missed, no forced end, battery state ignored, and
    // PT0S for no execution time limit.
    CComRef<ITaskSettings> settings;
    if (!Obtain("get_Settings", settings, [&](ITaskSettings** pp) { return pDef->get_Settings(pp); }) ||
        !StepOk("put_StartWhenAvailable", settings.Get()->put_StartWhenAvailable(VARIANT_TRUE)) ||
        !StepOk("put_AllowHardTerminate", settings.Get()->put_AllowHardTerminate(VARIANT_FALSE)) ||
        !StepOk("put_DisallowStartIfOnBatteries", settings.Get()->put_DisallowStartIfOnBatteries(VARIANT_FALSE)) ||
        !StepOk("put_StopIfGoingOnBatteries", settings.Get()->put_StopIfGoingOnBatteries(VARIANT_FALSE)) ||
        !StepOk("put_ExecutionTimeLimit", settings.Get()->put_ExecutionTimeLimit(CBstr("PT0S"))))
        return false;
    // The idle settings are a child object of the settings, so they are obtained through the
    // settings owner, which is still alive here.
    CComRef<IIdleSettings> idle;
    if (!Obtain("get_IdleSettings", idle, [&](IIdleSettings** pp) { return settings.Get()->get_IdleSettings(pp); }) ||
        !StepOk("put_StopOnIdleEnd", idle.Get()->put_StopOnIdleEnd(VARIANT_FALSE)))
        return false;

    // A registration trigger: the task fires as soon as RegisterTaskDefinition accepts it.
    CComRef<ITriggerCollection> triggers;
    CComRef<ITrigger> trigger;
    if (!Obtain("get_Triggers", triggers, [&](ITriggerCollection** pp) { return pDef->get_Triggers(pp); }) ||
        !Obtain("Create trigger", trigger,
                [&](ITrigger** pp) { return triggers.Get()->Create(TASK_TRIGGER_REGISTRATION, pp); }) ||
        !StepOk("put_Id trigger", trigger.Get()->put_Id(CBstr("Tessaly_RunAsStdUser_Trigger"))))
        return false;

    CComRef<IActionCollection> actions;
    CComRef<IAction> action;
    CComRef<IExecAction> exec;
    // The generic action is queried for IExecAction so that the path can be set. The three owners
    // release their references in reverse order of declaration when the scope ends.
    if (!Obtain("get_Actions", actions, [&](IActionCollection** pp) { return pDef->get_Actions(pp); }) ||
        !Obtain("Create action", action, [&](IAction** pp) { return actions.Get()->Create(TASK_ACTION_EXEC, pp); }) ||
        !Obtain("IExecAction", exec,
                [&](IExecAction** pp) {
                    return action.Get()->QueryInterface(IID_IExecAction, reinterpret_cast<void**>(pp));
                }) ||
        !StepOk("put_Path", exec.Get()->put_Path(CBstr(pszProgram))))
        return false;
    if (!IsEmptyText(pszFolder) && !StepOk("put_WorkingDirectory", exec.Get()->put_WorkingDirectory(CBstr(pszFolder))))
        return false;
    if (!IsEmptyText(pszArgs) && !StepOk("put_Arguments", exec.Get()->put_Arguments(CBstr(pszArgs))))
        return false;
    return true;
}

// The program's own manifest as an activation context, made once per process; null where
// the system has no activation contexts or the program no manifest.
class COwnActivationContext {
public:
    // Looks up the four activation-context calls at run time. If any is missing, or the module
    // name does not fit MAX_PATH, no context is made, and Load falls back to a plain LoadLibraryA.
    COwnActivationContext()
    {
        HMODULE hKernel = ::GetModuleHandleA("kernel32.dll");
        if (!hKernel)
            return;
        m_pfnCreate = reinterpret_cast<CreateFn>(reinterpret_cast<void*>(::GetProcAddress(hKernel, "CreateActCtxA")));
        m_pfnActivate = reinterpret_cast<ActivateFn>(reinterpret_cast<void*>(::GetProcAddress(hKernel, "ActivateActCtx")));
        m_pfnDeactivate =
            reinterpret_cast<DeactivateFn>(reinterpret_cast<void*>(::GetProcAddress(hKernel, "DeactivateActCtx")));
        m_pfnRelease = reinterpret_cast<ReleaseFn>(reinterpret_cast<void*>(::GetProcAddress(hKernel, "ReleaseActCtx")));
        if (!m_pfnCreate || !m_pfnActivate || !m_pfnDeactivate || !m_pfnRelease)
            return;
        char szModule[MAX_PATH];
        DWORD n = ::GetModuleFileNameA(nullptr, szModule, MAX_PATH);
        if (n == 0 || n >= MAX_PATH)
            return;
        // The isolation-aware resource id first, then the process manifest.
        for (WORD wId : {WORD(2), WORD(1)}) {
            ACTCTXA ctx = {};
            ctx.cbSize = sizeof(ctx);
            ctx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID | ACTCTX_FLAG_HMODULE_VALID;
            ctx.lpSource = szModule;
            ctx.lpResourceName = MAKEINTRESOURCEA(wId);
            ctx.hModule = ::GetModuleHandleA(nullptr);
            HANDLE h = m_pfnCreate(&ctx);
            // CreateActCtxA reports failure with INVALID_HANDLE_VALUE, not null. If both tries
            // fail, m_hContext stays null, which is the value Load and the destructor test for.
            if (h != INVALID_HANDLE_VALUE) {
                m_hContext = h;
                return;
            }
        }
    }
    ~COwnActivationContext()
    {
        // Only a context that was actually made is released; a null handle means there is nothing
        // to release.
        if (m_hContext)
            m_pfnRelease(m_hContext);
    }
    COwnActivationContext(const COwnActivationContext&) = delete;
    COwnActivationContext& operator=(const COwnActivationContext&) = delete;

    // Loads with the context active, so the module's dependencies resolve through the program's
    // manifest. The last error of LoadLibraryA is saved across the deactivation, so the caller
    // still sees why the load failed. With no context, or if activation fails, it loads normally.
    HMODULE Load(const char* pszName)
    {
        ULONG_PTR cookie = 0;
        if (!m_hContext || !m_pfnActivate(m_hContext, &cookie))
            return ::LoadLibraryA(pszName);
        HMODULE h = ::LoadLibraryA(pszName);
        DWORD dwError = ::GetLastError();
        m_pfnDeactivate(0, cookie);
        ::SetLastError(dwError);
        return h;
    }

private:
    using CreateFn = HANDLE(WINAPI*)(PCACTCTXA);
    using ActivateFn = BOOL(WINAPI*)(HANDLE, ULONG_PTR*);
    using DeactivateFn = BOOL(WINAPI*)(DWORD, ULONG_PTR);
    using ReleaseFn = void(WINAPI*)(HANDLE);
    CreateFn m_pfnCreate = nullptr;
    ActivateFn m_pfnActivate = nullptr;
    DeactivateFn m_pfnDeactivate = nullptr;
    ReleaseFn m_pfnRelease = nullptr;
    // Null when no context was made; otherwise released once, in the destructor.
    HANDLE m_hContext = nullptr;
};

// The long form of a full path through the shell, for systems without GetLongPathNameA.
bool ShellLongPath(const char* pszPath, CString& sLong)
{
    IShellFolder* pDesktop = nullptr;
    if (FAILED(::SHGetDesktopFolder(&pDesktop)) || !pDesktop)
        return false;
    // The owner takes the reference that SHGetDesktopFolder returned, so it is released on every
    // return below.
    CComRef<IShellFolder> desktop(pDesktop);
    CBstr wide(pszPath);
    LPITEMIDLIST pidl = nullptr;
    if (FAILED(desktop.Get()->ParseDisplayName(nullptr, nullptr, wide, nullptr, &pidl, nullptr)) || !pidl)
        return false;
    char szLong[MAX_PATH] = "";
    BOOL bOk = ::SHGetPathFromIDListA(pidl, szLong);
    ::CoTaskMemFree(pidl);
    if (!bOk)
        return false;
    sLong = szLong;
    return true;
}

// Systems without the wide calls (Windows 9x), where the ANSI names are exact.
bool GetModuleFolderAnsi(CString& sFolder, CString& sError)
{
    char szName[MAX_PATH] = "";
    DWORD n = ::GetModuleFileNameA(nullptr, szName, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        sError = "Tessaly cannot get module file name";
        return false;
    }
    CString sLong;
    using GetLongPathFn = DWORD(WINAPI*)(LPCSTR, LPSTR, DWORD);
    HMODULE hKernel = ::GetModuleHandleA("kernel32.dll");
    // GetLongPathNameA is looked up at run time; where it is missing, ShellLongPath is used
    // instead.
    auto pfnLong = hKernel ? reinterpret_cast<GetLongPathFn>(reinterpret_cast<void*>(::GetProcAddress(hKernel, "GetLongPathNameA")))
                           : nullptr;
    bool bLong = false;
    if (pfnLong) {
        char szLong[MAX_PATH] = "";
        DWORD nLong = pfnLong(szName, szLong, MAX_PATH);
        // A result of MAX_PATH or more is the buffer size needed rather than a length, so it
        // counts as failure.
        bLong = nLong > 0 && nLong < MAX_PATH;
        if (bLong)
            sLong = szLong;
    } else {
        bLong = ShellLongPath(szName, sLong);
    }
    if (!bLong) {
        sError = CString("Tessaly cannot get long path name from ") + szName;
        return false;
    }
    int nLast = sLong.ReverseFind('\\');
    // No backslash, or one at index 0, gives no folder. For 'C:\app.exe' nLast is 2 and the folder
    // is 'C:', without a trailing backslash.
    if (nLast < 1) {
        sError = "Tessaly cannot get folder name from " + sLong;
        return false;
    }
    sFolder = sLong.Left(nLast);
    return true;
}

}  // namespace

// --- files and folders -------------------------------------------------------------

CString GetFolderOfPath(const char* pszPath, bool bWithBackslash)
{
    CString sPath(pszPath);
    int nLast = sPath.ReverseFind('\\');
    // The soft assertion flags a missing backslash and one at index 0 alike, but only a missing
    // one returns an empty string.
    SOFTASSERT(nLast > 0);
    if (nLast < 0)
        return CString();
    // For 'C:\dir\f.txt' nLast is 6, giving 'C:\dir\' with the backslash and 'C:\dir' without it.
    return sPath.Left(bWithBackslash ? nLast + 1 : nLast);
}

// Creates each missing folder along the path, from the first component to the last: 'C:\a\b' tests
// 'C:', 'C:\a' and 'C:\a\b' in turn and creates each one that is not a directory.
bool CreateFolder(const char* pszPath, CString& sError)
{
    CString sPath(pszPath);
    int nStart = 0;
    // A UNC path skips its server name, so the walk starts after the backslash that ends it and
    // the first prefix tried is '\\server\share'. A path that names only the server returns true
    // without creating anything.
    if (sPath.Left(2) == "\\\\") {
        int nServerEnd = sPath.Find('\\', 2);
        if (nServerEnd < 0)
            return true;
        nStart = nServerEnd + 1;
    } else if (sPath.Left(1) == "\\") {
        nStart = 1;   // the root of the current drive exists
    }
    int nComponent = nStart;
    for (;;) {
        int nSlash = sPath.Find('\\', nComponent);
        int nEnd = nSlash < 0 ? sPath.GetLength() : nSlash;
        // A trailing backslash, a doubled backslash or an empty path stops here with success:
        // 'C:\a\' creates up to 'C:\a', and an empty string creates nothing.
        if (nEnd == nComponent)
            return true;   // an empty component ends the walk
        CString sPrefix = sPath.Left(nEnd);
        // Existing folders are skipped. On failure sError comes from CreateOneFolder, and the
        // folders made so far stay in place.
        if (!IsDirectory(sPrefix) && !CreateOneFolder(sPrefix, sError))
            return false;
        if (nSlash < 0)
            return true;
        nComponent = nSlash + 1;
    }
}

// Copies or moves one file. With bCreateFolder the target's folder is made first; a target without
// a backslash skips that step.
bool TsCopyFile(const char* pszSource, const char* pszTarget, bool bMove, bool bFailIfExists, bool bCreateFolder,
                bool bLowIntegrity, CString& sError)
{
    CString sTarget(pszTarget);
    int nLast = sTarget.ReverseFind('\\');
    if (bCreateFolder && nLast >= 0) {
        CString sFolder = sTarget.Left(nLast);
        if (!IsDirectory(sFolder) && !CreateFolder(sFolder, sError))
            return false;
    }

    BOOL bOk;
    if (bMove) {
        // With bFailIfExists no flags are passed, so an existing target makes the move fail;
        // otherwise the target is replaced. MOVEFILE_COPY_ALLOWED is not passed, so a move to
        // another volume fails.
        bOk = ::MoveFileExA(pszSource, pszTarget, bFailIfExists ? 0 : MOVEFILE_REPLACE_EXISTING);
    } else {
        using CopyFileExFn = BOOL(WINAPI*)(LPCSTR, LPCSTR, LPPROGRESS_ROUTINE, LPVOID, LPBOOL, DWORD);
        CopyFileExFn pfnCopyEx = nullptr;
        const TsVersionRecord& ver = TsGetVersionRecord();
        // CopyFileExA is used only on NT 5.1 and later, looked up at run time; older systems, or a
        // failed lookup, use CopyFileA.
        bool bNT51 = ver.dwPlatformId == VER_PLATFORM_WIN32_NT &&
                     (ver.dwMajorVersion > 5 || (ver.dwMajorVersion == 5 && ver.dwMinorVersion >= 1));
        HMODULE hKernel = bNT51 ? ::GetModuleHandleA("kernel32.dll") : nullptr;
        if (hKernel)
            pfnCopyEx = reinterpret_cast<CopyFileExFn>(reinterpret_cast<void*>(::GetProcAddress(hKernel, "CopyFileExA")));
        if (pfnCopyEx) {
            // COPY_FILE_ALLOW_DECRYPTED_DESTINATION lets the copy go ahead when the target cannot
            // keep the source's encryption.
            DWORD dwFlags = COPY_FILE_ALLOW_DECRYPTED_DESTINATION | (bFailIfExists ? COPY_FILE_FAIL_IF_EXISTS : 0);
            bOk = pfnCopyEx(pszSource, pszTarget, nullptr, nullptr, nullptr, dwFlags);
        } else {
            bOk = ::CopyFileA(pszSource, pszTarget, bFailIfExists);
        }
    }
    if (!bOk) {
        sError = CString("Cannot copy file '") + pszSource + "' to '" + pszTarget + "': " + ErrorText(::GetLastError());
        return false;
    }
    // The security call runs only after a successful copy or move, and only on the target path.
    if (bLowIntegrity)
        TsSetFileSecurity(nullptr, pszTarget, true);
    return true;
}

// Reads the whole source, at most dwMaxSize bytes, into memory, then writes it into a new file
// that the CSafeFolder creates by name inside that folder. The read and the create both report a
// system code, and that code goes into the message.
bool TsCopyFileInto(const char* pszSource, CSafeFolder& folder, const char* pszName, DWORD dwMaxSize,
                    CString& sError)
{
    const CString sTarget = CString(folder.Path().c_str()) + "\\" + pszName;
    auto Fail = [&](DWORD dwError) {
        sError = CString("Cannot copy file '") + pszSource + "' to '" + sTarget + "': " + ErrorText(dwError);
        return false;
    };
    std::string sBytes;
    CString sReadError;
    DWORD dwError = 0;
    if (!TsReadWholeFile(pszSource, sBytes, sReadError, dwError, dwMaxSize))
        return Fail(dwError);
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!folder.CreateNewFile(pszName, h, dwError))
        return Fail(dwError);
    CUniqueFile file(h);
    // Writes go in pieces of at most 1 MiB, so each length fits a DWORD. A 2.5 MiB file takes
    // writes of 1, 1 and 0.5 MiB, or more if a write takes fewer bytes.
    const DWORD kChunk = 1024 * 1024;
    for (size_t nDone = 0; nDone < sBytes.size();) {
        const DWORD dwPart = static_cast<DWORD>(std::min<size_t>(kChunk, sBytes.size() - nDone));
        DWORD dwWritten = 0;
        const BOOL bWritten = ::WriteFile(h, sBytes.data() + nDone, dwPart, &dwWritten, nullptr);
        // A write that succeeds but moves no bytes would loop forever, so it is treated as a full
        // disk.
        if (!bWritten || dwWritten == 0) {
            dwError = bWritten ? ERROR_DISK_FULL : ::GetLastError();
            DWORD dwIgnored = 0;
            // A half-written copy must not stay in the place of the file.
            if (!TsDeleteThroughHandle(h, dwIgnored)) {
                // If deleting through the open handle fails, the handle is closed first so that
                // the folder can remove the file by name.
                file.Reset();
                folder.RemoveByName(pszName, dwIgnored);
            }
            return Fail(dwError);
        }
        nDone += dwWritten;
    }
    // The system may report a failed write only when the file is closed.
    if (!::CloseHandle(file.Release())) {
        // Release hands the handle to CloseHandle, so CUniqueFile does not close it a second time.
        dwError = ::GetLastError();
        DWORD dwIgnored = 0;
        folder.RemoveByName(pszName, dwIgnored);
        return Fail(dwError);
    }
    return true;
}

bool TsDeleteFile(const char* pszPath, CString& sError)
{
    if (::DeleteFileA(pszPath))
        return true;
    // The system's reason goes on a line of its own below the path.
    sError = CString("Can not delete file ") + pszPath + "\n" + LastErrorText();
    return false;
}

bool TryOpenFileExclusive(const char* pszPath, bool bWriteAndDelete)
{
    // No sharing is allowed, so success means no other handle is open on the file. OPEN_ALWAYS
    // creates the file if it is missing, and without bWriteAndDelete it is left there.
    CUniqueFile file(::CreateFileA(pszPath, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return false;
    if (!bWriteAndDelete)
        return true;
    DWORD dwLength = static_cast<DWORD>(lstrlenA(pszPath));
    DWORD dwWritten = 0;
    // With bWriteAndDelete the path's own text is written to the file and the file is then
    // deleted. True only if both steps worked, which shows both write and delete access.
    bool bWritten = ::WriteFile(file.Get(), pszPath, dwLength, &dwWritten, nullptr) && dwWritten == dwLength;
    // The handle is closed before DeleteFileA, since the file was opened without delete sharing.
    file.Reset();
    bool bDeleted = ::DeleteFileA(pszPath) != FALSE;
    return bWritten && bDeleted;
}

// Sleeps nCount times dwMs. With bPump, messages are dispatched before each sleep and once after
// the last, and false comes back as soon as ProcessMessages reports a quit. With nCount 0 it only
// pumps once.
bool SleepPumping(DWORD dwMs, int nCount, bool bPump)
{
    for (int i = 0; i < nCount; ++i) {
        if (bPump && !ProcessMessages())
            return false;
        ::Sleep(dwMs);
    }
    return bPump ? ProcessMessages() : true;
}

// Polls until the file is gone or can be opened exclusively, sleeping dwSleepMs between tries
// while pumping messages. nTries counts the sleeps: with nMaxTries 3, the open is tried three
// times and it gives up after the third sleep.
bool WaitForFileUnlocked(const char* pszPath, int& nTries, int nMaxTries, DWORD dwSleepMs)
{
    nTries = 0;
    // Zero or fewer tries fails at once, even for a file that is free.
    if (nMaxTries < 1)
        return false;
    while (IsExistingFile(pszPath) && !TryOpenFileExclusive(pszPath, false)) {
        if (!SleepPumping(dwSleepMs, 1, true))
            return false;
        if (++nTries >= nMaxTries)
            return false;
    }
    return true;
}

// --- downloads ----------------------------------------------------------------------

namespace {

// The bind-status callback of a request with a time limit. The library calls it on the
// requesting thread, but OnProgress only when the request moves on: while the server keeps
// silent nothing is called. So a watch thread ends the request through the binding once
// the limit has passed. The object counts its references and lives on the heap: the watch
// thread and the library each hold one, and whichever lets go last frees it.
class CLimitedBinding final : public IBindStatusCallback {
public:
    // The limit is counted from construction. The stop event resets only by hand, so a single
    // SetEvent wakes the watch thread for good.
    explicit CLimitedBinding(DWORD dwLimitMs)
        : m_dwLimitMs(dwLimitMs), m_dwStart(::GetTickCount()), m_hStop(::CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
        ::InitializeCriticalSection(&m_cs);
    }
    CLimitedBinding(const CLimitedBinding&) = delete;
    CLimitedBinding& operator=(const CLimitedBinding&) = delete;

    // Starts the watch thread; false when it cannot run (the request is then not limited by
    // it, only by OnProgress).
    bool StartWatch()
    {
        if (!m_hStop)
            return false;
        // This reference belongs to the watch thread, which gives it back when it ends; if the
        // thread cannot start, it is given back here at once.
        AddRef();
        DWORD dwId = 0;
        m_hWatch = ::CreateThread(nullptr, 0, &CLimitedBinding::WatchThread, this, 0, &dwId);
        if (!m_hWatch)
            Release();
        return m_hWatch != nullptr;
    }

    // Ends the watch thread once the request has returned. Its only work is the call that
    // ends the binding, so it ends at once; should it not, it keeps its own reference and
    // nothing of the caller's.
    void StopWatch()
    {
        if (m_hStop)
            ::SetEvent(m_hStop);
        if (m_hWatch) {
            ::WaitForSingleObject(m_hWatch, 5000);
            ::CloseHandle(m_hWatch);
            // The handle is closed after at most 5 seconds either way; a thread that is still
            // running holds its own reference, so the object lives until that thread releases it.
            m_hWatch = nullptr;
        }
    }

    // A compare-exchange of 0 for 0 never changes the flag; it reads it atomically while the watch
    // thread may be setting it.
    bool RanOut() const { return ::InterlockedCompareExchange(&m_nRanOut, 0, 0) != 0; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IBindStatusCallback)) {
            *ppv = static_cast<IBindStatusCallback*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&m_nRefs)); }
    // The count starts at 1 for the creator, and the last Release deletes the object, which is why
    // the destructor is private.
    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG n = ::InterlockedDecrement(&m_nRefs);
        if (n == 0)
            delete this;
        return static_cast<ULONG>(n);
    }

    HRESULT STDMETHODCALLTYPE OnStartBinding(DWORD, IBinding* pBinding) override
    {
        // Keeps a reference of its own to the binding so the watch thread can abort it; a request
        // that starts after the limit is refused at once.
        if (pBinding) {
            pBinding->AddRef();
            SwapBinding(pBinding);
        }
        return Expired() ? E_ABORT : S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPriority(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnLowResource(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnProgress(ULONG, ULONG, ULONG, LPCWSTR) override
    {
        // Called only while data moves; past the limit it returns E_ABORT, which makes the library
        // end the request.
        return Expired() ? E_ABORT : S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnStopBinding(HRESULT, LPCWSTR) override
    {
        // Drops the binding once it stops, so the watch thread finds nothing to abort and no
        // reference outlives the request.
        SwapBinding(nullptr);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBindInfo(DWORD*, BINDINFO*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnDataAvailable(DWORD, DWORD, FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnObjectAvailable(REFIID, IUnknown*) override { return E_NOTIMPL; }

private:
    ~CLimitedBinding()
    {
        if (m_pBinding)
            m_pBinding->Release();
        if (m_hWatch)
            ::CloseHandle(m_hWatch);
        if (m_hStop)
            ::CloseHandle(m_hStop);
        ::DeleteCriticalSection(&m_cs);
    }

    // Keeps pBinding (whose reference the caller gives) for the watch thread; the one kept
    // before is released outside the lock.
    void SwapBinding(IBinding* pBinding)
    {
        ::EnterCriticalSection(&m_cs);
        IBinding* pOld = m_pBinding;
        m_pBinding = pBinding;
        ::LeaveCriticalSection(&m_cs);
        if (pOld)
            pOld->Release();
    }

    bool Expired()
    {
        // Uses the same wrap-safe unsigned tick difference as the waits; the flag it sets is what
        // DownloadToCacheWithin reads to report a time-out.
        if (::GetTickCount() - m_dwStart < m_dwLimitMs)
            return false;
        ::InterlockedExchange(&m_nRanOut, 1);
        return true;
    }

    static DWORD WINAPI WatchThread(LPVOID pParam)
    {
        CLimitedBinding* pThis = static_cast<CLimitedBinding*>(pParam);
        // Only a time-out aborts; when StopWatch sets the event, the wait ends with WAIT_OBJECT_0
        // and the thread just drops its reference.
        if (::WaitForSingleObject(pThis->m_hStop, pThis->m_dwLimitMs) == WAIT_TIMEOUT) {
            ::InterlockedExchange(&pThis->m_nRanOut, 1);
            // The binding is held by a reference of its own for the call, not by the lock:
            // the call may need the requesting thread, which may be waiting for the lock.
            ::EnterCriticalSection(&pThis->m_cs);
            IBinding* pBinding = pThis->m_pBinding;
            if (pBinding)
                pBinding->AddRef();
            ::LeaveCriticalSection(&pThis->m_cs);
            if (pBinding) {
                pBinding->Abort();
                pBinding->Release();
            }
        }
        // Gives back the reference StartWatch took; if every other holder has already let go, this
        // frees the object.
        pThis->Release();
        return 0;
    }

    const DWORD m_dwLimitMs;
    const DWORD m_dwStart;
    HANDLE m_hStop;
    HANDLE m_hWatch = nullptr;
    CRITICAL_SECTION m_cs;
    // Guarded by m_cs; holds one reference from OnStartBinding until OnStopBinding, the next swap
    // or the destructor.
    IBinding* m_pBinding = nullptr;
    // Set to 1 by whichever side first sees that the limit has passed. It is mutable only so that
    // the const RanOut can read it with an interlocked call.
    mutable LONG m_nRanOut = 0;
    LONG m_nRefs = 1;
};

bool DownloadFailed(HRESULT hr, CString& sError)
{
    char szText[1024] = "";
    HMODULE hUrlmon = ::GetModuleHandleA("urlmon.dll");
    // Looks up the HRESULT's text in urlmon's message table, falling back to 'Error', then appends
    // the code in hex. It always returns false, so callers can return its result directly.
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS | 255, hUrlmon,
                               static_cast<DWORD>(hr), 0, szText, sizeof(szText), nullptr);
    CString sReason = n ? CString(szText) : CString("Error");
    sReason.AppendFormat(" (%lX)", static_cast<unsigned long>(hr));
    sError = "Cannot connect to server: " + sReason;
    return false;
}

}  // namespace

// Runs DownloadToCache with a CLimitedBinding; if the watch thread cannot start, only OnProgress
// enforces the limit. A failure after the limit ran out replaces sError with a connection
// time-out, but a success stays a success even if the limit had passed.
bool DownloadToCacheWithin(const char* pszUrl, DWORD dwLimitMs, CString& sLocalFile, bool bWaitForFile,
                           CString& sError)
{
    CLimitedBinding* pBinding = new CLimitedBinding(dwLimitMs);
    pBinding->StartWatch();
    bool bDone = DownloadToCache(pszUrl, pBinding, sLocalFile, bWaitForFile, sError);
    // StopWatch comes before RanOut, because until it is stopped the watch thread may still be
    // setting the flag.
    pBinding->StopWatch();
    const bool bRanOut = pBinding->RanOut();
    // Drops the creator's reference; the object lives on while the watch thread or the library
    // still holds one.
    pBinding->Release();
    if (!bDone && bRanOut)
        return DownloadFailed(INET_E_CONNECTION_TIMEOUT, sError);
    return bDone;
}

bool DownloadToCache(const char* pszUrl, IBindStatusCallback* pCallback, CString& sLocalFile, bool bWaitForFile,
                     CString& sError)
{
    char szFile[MAX_PATH] = "";
    HRESULT hr = ::URLDownloadToCacheFileA(nullptr, pszUrl, szFile, MAX_PATH, 16, pCallback);
    // sLocalFile is set even on failure, to whatever the library left in the buffer.
    sLocalFile = szFile;
    if (FAILED(hr))
        return DownloadFailed(hr, sError);
    if (!bWaitForFile)
        return true;
    // While the cache file is locked, opening it for reading is retried every 50 ms, at most 20
    // times in all, pumping messages in between; any other error fails at once. A quit from
    // ProcessMessages returns false without setting sError.
    for (int nTry = 0;; ++nTry) {
        CUniqueFile file(::CreateFileA(szFile, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        if (file)
            return true;
        DWORD dwError = ::GetLastError();
        bool bBusy = dwError == ERROR_SHARING_VIOLATION || dwError == ERROR_LOCK_VIOLATION;
        if (!bBusy || nTry + 1 >= 20) {
            sError = "Cannot open download file " + sLocalFile + ":\n" + ErrorText(dwError);
            return false;
        }
        if (!ProcessMessages())
            return false;
        ::Sleep(50);
    }
}

// --- starting programs ------------------------------------------------------------

bool TsRunExeFile(const char* pszProgram, const char* pszArgs, const char* pszFolder, bool bDetached,
                  PROCESS_INFORMATION& pi, CString& sError)
{
    TsTrace("RRE: '%s' '%s'\n", "$$$TsRunExeFile: run sExeName='%s' sArgs='%s'\n", pszProgram ? pszProgram : "",
            pszArgs ? pszArgs : "");
    // pi is zeroed before the start and again after a failed one, so callers never close leftover
    // handles.
    ZeroMemory(&pi, sizeof(pi));
    try {
        STARTUPINFOA si;
        ZeroMemory(&si, sizeof(si));
        si.cb = sizeof(si);
        // The program is quoted and the arguments follow a space: program 'C:\P\a.exe' with
        // arguments 'x /q' gives "C:\P\a.exe" x /q. CreateProcessA may write to the command line,
        // so it gets a writable copy.
        CString sCmd = CString("\"") + pszProgram + "\" " + pszArgs;
        std::vector<char> cmd(sCmd.c_str(), sCmd.c_str() + sCmd.GetLength() + 1);
        // Before version 6 the program is named in the command line only, as old systems expect.
        const char* pszApplication = OsMajor() >= 6 ? pszProgram : nullptr;
        // DETACHED_PROCESS starts the program without the caller's console.
        DWORD dwFlags = NORMAL_PRIORITY_CLASS | (bDetached ? DETACHED_PROCESS : 0);
        if (!::CreateProcessA(pszApplication, cmd.data(), nullptr, nullptr, FALSE, dwFlags, nullptr,
                              IsEmptyText(pszFolder) ? nullptr : pszFolder, &si, &pi)) {
            sError = CString("Failed to run ") + pszProgram + "\nReason: " + ErrorText(::GetLastError());
            ZeroMemory(&pi, sizeof(pi));
            return false;
        }
        return true;
    } catch (...) {
        // Any exception during the start, for example while building the strings, becomes a
        // failure with a message of its own.
        sError = CString("TsRunExeFile: crash while trying to run ") + pszProgram;
        TsTrace("!EX: %s\n", "!!!TsRunExeFile: %s\n", sError.c_str());
        return false;
    }
}

// Starts the program and closes both handles at once, so the caller can neither wait for it nor
// query it.
bool TsRunExe(const char* pszProgram, const char* pszArgs, const char* pszFolder, CString& sError)
{
    PROCESS_INFORMATION pi;
    if (!TsRunExeFile(pszProgram, pszArgs, IsEmptyText(pszFolder) ? nullptr : pszFolder, false, pi, sError))
        return false;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return true;
}

// Starts the program with no working folder of its own and waits up to dwLimitMs; the owners close
// both handles on every return. A program still running at the limit is left running, and false is
// returned.
bool TsRunExeFileAndWait(const char* pszProgram, const char* pszArgs, bool bDetached, bool bPumpMessages,
                         DWORD& dwExitCode, CString& sError, DWORD dwLimitMs)
{
    PROCESS_INFORMATION pi;
    if (!TsRunExeFile(pszProgram, pszArgs, nullptr, bDetached, pi, sError))
        return false;
    CUniqueHandle process(pi.hProcess);
    CUniqueHandle thread(pi.hThread);
    if (!WaitForProgram(process.Get(), pszProgram, bPumpMessages, "TsRunExeFileAndWait", dwLimitMs, sError))
        return false;
    if (!::GetExitCodeProcess(process.Get(), &dwExitCode)) {
        sError = CString("Cannot get the exit code of ") + pszProgram + "\nReason: " + LastErrorText();
        return false;
    }
    return true;
}

// Starts a file through the shell, with an optional verb such as the 'runas' that TsRunElevated
// passes. A process handle is asked for only with bWait, and the shell may still return none; the
// call then succeeds without waiting and leaves dwExitCode untouched.
bool TsShellExecute(const char* pszFile, const char* pszParameters, const char* pszFolder, const char* pszVerb,
                    bool bWait, bool bPumpMessages, DWORD& dwExitCode, CString& sError, DWORD dwLimitMs)
{
    SHELLEXECUTEINFOA sei;
    ZeroMemory(&sei, sizeof(sei));
    sei.cbSize = sizeof(sei);
    // No shell error box: the caller decides what the user sees.
    sei.fMask = SEE_MASK_FLAG_NO_UI | (bWait ? SEE_MASK_NOCLOSEPROCESS : 0);
    sei.lpVerb = IsEmptyText(pszVerb) ? nullptr : pszVerb;
    sei.lpFile = pszFile;
    sei.lpParameters = IsEmptyText(pszParameters) ? nullptr : pszParameters;
    sei.lpDirectory = IsEmptyText(pszFolder) ? nullptr : pszFolder;
    sei.nShow = SW_SHOWNORMAL;
    BOOL bOk;
    DWORD dwError = 0;
    try {
        ::SetLastError(0);
        bOk = ::ShellExecuteExA(&sei);
        dwError = ::GetLastError();
    } catch (...) {
        bOk = FALSE;
    }
    // The owner is set up before the failure check, so any handle returned is closed on every
    // path.
    CUniqueHandle process(sei.hProcess);
    if (!bOk) {
        sError = CString("Failed to run ") + pszFile;
        if (dwError)
            sError += "\nReason: " + ErrorText(dwError);
        return false;
    }
    // The exit code is read without a check, so dwExitCode keeps its old value if the query fails.
    if (bWait && process) {
        if (!WaitForProgram(process.Get(), pszFile, bPumpMessages, "TsShellExecute", dwLimitMs, sError))
            return false;
        ::GetExitCodeProcess(process.Get(), &dwExitCode);
    }
    return true;
}

bool IsProcessElevated(bool& bElevated)
{
    bElevated = false;
    CTsAdvApi& api = TsGetAdvApi();
    // The token calls come from TsGetAdvApi and may be missing. False then means unknown rather
    // than unelevated, and bElevated stays false.
    if (!api.pfnOpenProcessToken || !api.pfnGetTokenInformation)
        return false;
    HANDLE hToken = nullptr;
    if (!api.pfnOpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &hToken))
        return false;
    CUniqueHandle token(hToken);
    TOKEN_ELEVATION elevation = {};
    DWORD cb = 0;
    if (!api.pfnGetTokenInformation(token.Get(), TokenElevation, &elevation, sizeof(elevation), &cb))
        return false;
    bElevated = elevation.TokenIsElevated != 0;
    return true;
}

bool TsRunElevated(const char* pszProgram, const char* pszArgs, const char* pszFolder, CString& sError)
{
    bool bElevated = false;
    // Only a process known to run unelevated, on version 6 or later, goes through the runas verb,
    // which asks for elevation and does not wait. Older systems, an already elevated process or an
    // unknown state start the program directly.
    if (OsMajor() >= 6 && IsProcessElevated(bElevated) && !bElevated) {
        DWORD dwExitCode = 0;
        return TsShellExecute(pszProgram, pszArgs, pszFolder, "runas", false, false, dwExitCode, sError);
    }
    return TsRunExe(pszProgram, pszArgs, pszFolder, sError);
}

bool TsRunAsStandardUser(const char* pszProgram, const char* pszArgs, const char* pszFolder, CString& sError)
{
    bool bElevated = false;
    // Only an elevated process, on version 6 or later with UAC on, goes through the scheduler
    // task. True then means the task was registered, not that the program has run; in every other
    // case the program starts directly.
    if (OsMajor() >= 6 && TsIsUacEnabled() && IsProcessElevated(bElevated) && bElevated) {
        if (RegisterRunAsStdUserTask(kTsRunAsStdUserTaskName, pszProgram, pszArgs, pszFolder))
            return true;
        sError.Format("Can not run '%s' via TaskSheduler: '%s'", pszProgram ? pszProgram : "", LastErrorText().c_str());
        return false;
    }
    return TsRunExe(pszProgram, pszArgs, pszFolder, sError);
}

bool RegisterRunAsStdUserTask(const char* pszTaskName, const char* pszProgram, const char* pszArgs,
                              const char* pszFolder)
{
    // Creates the in-process scheduler service and hands it to the overload below; the owner
    // releases it on return. Before version 6 there is no such service, and false is returned.
    if (OsMajor() < 6)
        return false;
    ITaskService* pService = nullptr;
    HRESULT hr = ::CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                    reinterpret_cast<void**>(&pService));
    if (!StepOk("CoCreateInstance", SUCCEEDED(hr) && !pService ? E_POINTER : hr))
        return false;
    CComRef<ITaskService> service(pService);
    return RegisterRunAsStdUserTask(service.Get(), pszTaskName, pszProgram, pszArgs, pszFolder);
}

bool RegisterRunAsStdUserTask(ITaskService* pService, const char* pszTaskName, const char* pszProgram,
                              const char* pszArgs, const char* pszFolder)
{
    // Connects with empty variants, replaces any task of the same name in the root folder and
    // registers one filled by FillTaskDefinition. Registering with the interactive token fires the
    // task's registration trigger, which starts the program.
    if (!pService)
        return false;
    // Local machine, current user.
    if (!StepOk("Connect", pService->Connect(CVariant(), CVariant(), CVariant(), CVariant())))
        return false;

    CComRef<ITaskFolder> root;
    if (!Obtain("GetFolder", root, [&](ITaskFolder** pp) { return pService->GetFolder(CBstr("\\"), pp); }))
        return false;
    CBstr name(pszTaskName);
    root.Get()->DeleteTask(name, 0);   // a task left from an earlier start may or may not be there

    CComRef<ITaskDefinition> definition;
    if (!Obtain("NewTask", definition, [&](ITaskDefinition** pp) { return pService->NewTask(0, pp); }) ||
        !FillTaskDefinition(definition.Get(), pszProgram, pszArgs, pszFolder))
        return false;

    CComRef<IRegisteredTask> registered;
    return Obtain("RegisterTaskDefinition", registered, [&](IRegisteredTask** pp) {
        return root.Get()->RegisterTaskDefinition(name, definition.Get(), TASK_CREATE_OR_UPDATE, CVariant(),
                                                   CVariant(), TASK_LOGON_INTERACTIVE_TOKEN, CVariant(""), pp);
    });
}

// --- the program's own folder and version resources --------------------------------

bool GetModuleFolder(CString& sFolder, CString& sError)
{
    // In wide characters, so that a folder name outside the ANSI code page comes out as its
    // short form rather than as question marks or a look-alike of another folder.
    using GetLongPathWFn = DWORD(WINAPI*)(LPCWSTR, LPWSTR, DWORD);
    HMODULE hKernel = ::GetModuleHandleA("kernel32.dll");
    auto pfnLongW = hKernel ? reinterpret_cast<GetLongPathWFn>(
                                  reinterpret_cast<void*>(::GetProcAddress(hKernel, "GetLongPathNameW")))
                            : nullptr;
    wchar_t wszName[MAX_PATH] = L"";
    DWORD n = ::GetModuleFileNameW(nullptr, wszName, MAX_PATH);
    // Falls back to the ANSI path when GetLongPathNameW is missing or the wide module-name call
    // reports that it is not implemented.
    if (!pfnLongW || (n == 0 && ::GetLastError() == ERROR_CALL_NOT_IMPLEMENTED))
        return GetModuleFolderAnsi(sFolder, sError);
    if (n == 0 || n >= MAX_PATH) {
        sError = "Tessaly cannot get module file name";
        return false;
    }
    wchar_t wszLong[MAX_PATH] = L"";
    DWORD nLong = pfnLongW(wszName, wszLong, MAX_PATH);
    CString sLong;
    // A result of MAX_PATH or more is a required size rather than a length. A name that
    // TsExactAnsiPath rejects also fails, and the message shows the module name in UTF-8.
    if (nLong == 0 || nLong >= MAX_PATH || !TsExactAnsiPath(wszLong, sLong)) {
        sError = "Tessaly cannot get long path name from " + TsUtf8Of(wszName);
        return false;
    }
    int nLast = sLong.ReverseFind('\\');
    // No backslash, or one at index 0, gives no folder; for 'C:\app.exe' the folder is 'C:',
    // without a trailing backslash.
    if (nLast < 1) {
        sError = "Tessaly cannot get folder name from " + sLong;
        return false;
    }
    sFolder = sLong.Left(nLast);
    return true;
}

bool ReadFileVersionInfo(const char* pszPath, VS_FIXEDFILEINFO* pFixedInfo, CString* psProductName,
                         CString* psProductVersion, CString* psFileVersion)
{
    // Every requested output is cleared first, so a false return leaves them zeroed or empty, and
    // a true return may still leave some strings empty.
    if (pFixedInfo)
        ZeroMemory(pFixedInfo, sizeof(*pFixedInfo));
    if (psProductName)
        psProductName->Empty();
    if (psProductVersion)
        psProductVersion->Empty();
    if (psFileVersion)
        psFileVersion->Empty();

    DWORD dwHandle = 0;
    DWORD dwSize = ::GetFileVersionInfoSizeA(pszPath, &dwHandle);
    if (dwSize == 0)
        return false;
    SOFTASSERT(dwSize <= kMaxVersionResource);
    if (dwSize > kMaxVersionResource)
        return false;
    // The buffer always has the full maximum size, and GetFileVersionInfoA is told so; this holds
    // any resource that passed the size check.
    std::vector<char> data(kMaxVersionResource, '\0');
    if (!::GetFileVersionInfoA(pszPath, 0, kMaxVersionResource, data.data()))
        return false;

    void* pValue = nullptr;
    UINT nLength = 0;
    // The fixed block is copied only when it is at least the structure's size and carries the
    // expected signature; otherwise *pFixedInfo stays zeroed.
    if (pFixedInfo && ::VerQueryValueA(data.data(), "\\", &pValue, &nLength) && pValue &&
        nLength >= sizeof(VS_FIXEDFILEINFO)) {
        const auto* pFixed = static_cast<const VS_FIXEDFILEINFO*>(pValue);
        if (pFixed->dwSignature == 0xFEEF04BD)
            *pFixedInfo = *pFixed;
    }
    struct {
        CString* pOut;
        const char* pszKey;
    } const kStrings[] = {
        {psProductName, "\\StringFileInfo\\000004b0\\ProductName"},
        {psProductVersion, "\\StringFileInfo\\000004b0\\ProductVersion"},
        {psFileVersion, "\\StringFileInfo\\000004b0\\FileVersion"},
    };
    for (const auto& item : kStrings) {
        // Each string is filled only when its value exists in the one string table queried.
        // strnlen stops the copy at the first zero or at nLength characters, whichever comes
        // first.
        if (item.pOut && ::VerQueryValueA(data.data(), item.pszKey, &pValue, &nLength) && pValue && nLength > 0)
            *item.pOut = CString(static_cast<const char*>(pValue), static_cast<int>(strnlen(static_cast<const char*>(pValue), nLength)));
    }
    return true;
}

bool GetFileVersion(const char* pszPath, DWORD& dwMs, DWORD& dwLs)
{
    VS_FIXEDFILEINFO fixed;
    // ReadFileVersionInfo zeroes the block and copies it only when the signature matches, so this
    // test fails for a file with no usable fixed block, and dwMs and dwLs stay unchanged.
    if (!ReadFileVersionInfo(pszPath, &fixed, nullptr, nullptr, nullptr) || fixed.dwSignature != 0xFEEF04BD)
        return false;
    dwMs = fixed.dwFileVersionMS;
    dwLs = fixed.dwFileVersionLS;
    return true;
}

HMODULE TsLoadLibrary(const char* pszName)
{
    // The context is made on the first call and kept for the life of the process; a function-local
    // static is initialised only once, even when several threads call.
    static COwnActivationContext s_context;
    return s_context.Load(pszName);
}
