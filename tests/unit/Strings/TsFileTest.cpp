/*
 * Unit tests for the TsFile helpers. They cover path splitting, folder creation, copying, moving
 * and deleting, exclusive-open probes and lock waits, sleeping while pumping messages, starting
 * programs and waiting for them, elevated and standard-user starts, the module folder, version
 * resources, library loading and downloads to the cache. The process tests drive tsproc.exe, which
 * sits next to the test module, with commands such as "exit N", "sleep N", "record path ..." and
 * "comctl". They check results through exit codes, the files it writes and the trace text. Trace
 * checks keep a fixed order: TsTraceReset, then the call, then TraceText. Expected error messages
 * are built with ErrorText, so they match the system text for each code.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <taskschd.h>

#include <string>
#include <thread>

#include "Strings/TsFile.h"
#include "Strings/TsLog.h"
#include "Strings/TsSafeFs.h"
#include "TestUtil.h"

using testutil::CTempDir;
using testutil::WriteFileBytes;

namespace {

// Turns a Win32 error code into the text the library puts into its messages. Tests assemble
// expected error strings from it instead of hard-coding the system wording.
std::string ErrorText(DWORD dwCode)
{
    CString s;
    GetErrorText(s, dwCode);
    return s.c_str();
}

// The helper program that the process tests start is looked for in the folder of the test module.
std::string ProcPath()
{
    return testutil::ModuleFolder() + "\\tsproc.exe";
}

// Returns what the trace has gathered since the last TsTraceReset. Tests search it for a marker
// rather than comparing it whole, since other lines may be there too.
std::string TraceText()
{
    CString s;
    TsGetTraceText(s);
    return s.c_str();
}

bool WaitForFile(const std::string& path, DWORD dwTimeoutMs = 20000)
{
    // Polls every 50 ms until the file exists and is not empty, so a file the helper has created
    // but not yet written is not read too early. The unsigned tick difference stays correct when
    // GetTickCount wraps.
    for (DWORD dwStart = ::GetTickCount(); ::GetTickCount() - dwStart < dwTimeoutMs; ::Sleep(50)) {
        if (testutil::FileExists(path) && !testutil::ReadFileOrEmpty(path).empty())
            return true;
    }
    return false;
}

// Starts the task scheduler service and waits until it runs. A fresh Wine prefix starts it
// on first use with a one-second allowance, which a busy machine can miss.
bool EnsureTaskServiceRunning()
{
    // Only a connect right is asked for on the manager. The start and query rights are requested
    // on the service itself.
    SC_HANDLE hScm = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!hScm)
        return false;
    SC_HANDLE hService = ::OpenServiceA(hScm, "Schedule", SERVICE_START | SERVICE_QUERY_STATUS);
    bool bRunning = false;
    if (hService) {
        ::StartServiceA(hService, 0, nullptr);
        // The result of StartServiceA is ignored: it fails when the service already runs, and this
        // loop then sees SERVICE_RUNNING anyway. The wait lasts up to 60 seconds in 100 ms steps,
        // and a failing status query ends it with false.
        for (DWORD dwStart = ::GetTickCount(); ::GetTickCount() - dwStart < 60000; ::Sleep(100)) {
            SERVICE_STATUS status;
            if (!::QueryServiceStatus(hService, &status))
                break;
            if (status.dwCurrentState == SERVICE_RUNNING) {
                bRunning = true;
                break;
            }
        }
        ::CloseServiceHandle(hService);
    }
    ::CloseServiceHandle(hScm);
    return bRunning;
}

// COM for the tests that talk to the task service.
class CComScope {
public:
    // The init result is kept so the destructor uninitializes only after a successful init.
    // S_FALSE, meaning the thread was already initialized, counts as success and is balanced as
    // well.
    CComScope() : m_hr(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~CComScope()
    {
        if (SUCCEEDED(m_hr))
            ::CoUninitialize();
    }
private:
    HRESULT m_hr;
};

// Whether the scheduler's root folder holds a task of that name.
bool TaskExists(const char* pszName)
{
    // Every failure along the way returns false, the same answer as a missing task.
    ITaskService* pService = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                  reinterpret_cast<void**>(&pService))))
        return false;
    // An empty VARIANT for each Connect argument connects to the local machine as the current
    // user.
    VARIANT empty;
    ::VariantInit(&empty);
    bool bExists = false;
    ITaskFolder* pFolder = nullptr;
    BSTR root = ::SysAllocString(L"\\");
    // Widens each char to a wchar_t, which keeps the ASCII task names used here intact.
    std::wstring wName(pszName, pszName + strlen(pszName));
    BSTR name = ::SysAllocString(wName.c_str());
    if (SUCCEEDED(pService->Connect(empty, empty, empty, empty)) && SUCCEEDED(pService->GetFolder(root, &pFolder))) {
        IRegisteredTask* pTask = nullptr;
        // A task counts as found only if GetTask succeeds and returns a non-null pointer.
        bExists = SUCCEEDED(pFolder->GetTask(name, &pTask)) && pTask;
        if (pTask)
            pTask->Release();
        pFolder->Release();
    }
    ::SysFreeString(root);
    ::SysFreeString(name);
    pService->Release();
    return bExists;
}

}  // namespace

// --- files and folders -------------------------------------------------------------

TEST(TsFile, FolderOfPath)
{
    // With false the trailing backslash is dropped and with true it is kept: "C:\a\b.txt" gives
    // "C:\a" or "C:\a\".
    EXPECT_STREQ("C:\\a", GetFolderOfPath("C:\\a\\b.txt", false));
    EXPECT_STREQ("C:\\a\\", GetFolderOfPath("C:\\a\\b.txt", true));

    // A bare name with no backslash gives an empty string and leaves an assertion marker from
    // TsFile.cpp in the trace.
    TsTraceReset();
    EXPECT_STREQ("", GetFolderOfPath("b.txt", true));
    EXPECT_NE(std::string::npos, TraceText().find("!!!SA Strings/TsFile.cpp")) << TraceText();
    TsTraceReset();
    // For the root-relative "\b.txt", keeping the backslash gives "\" and dropping it gives "". At
    // least one of the two calls leaves an assertion marker, which the check after them looks for.
    EXPECT_STREQ("\\", GetFolderOfPath("\\b.txt", true));
    EXPECT_STREQ("", GetFolderOfPath("\\b.txt", false));
    EXPECT_NE(std::string::npos, TraceText().find("!!!SA ")) << TraceText();
}

TEST(TsFile, CreateFolderMakesEveryMissingLevel)
{
    CTempDir dir;
    CString sError;
    // Only "a" exists beforehand, so both "b" and "c" must be made by CreateFolder.
    ASSERT_TRUE(testutil::CreateFolders(dir / "a"));
    EXPECT_TRUE(CreateFolder((dir / "a\\b\\c").c_str(), sError)) << sError.c_str();
    EXPECT_TRUE(testutil::FolderExists(dir / "a\\b\\c"));

    // A trailing backslash is an empty last component: the walk ends there.
    EXPECT_TRUE(CreateFolder((dir / "d\\e\\").c_str(), sError));
    EXPECT_TRUE(testutil::FolderExists(dir / "d\\e"));
    // An empty component in the middle ends the walk too.
    EXPECT_TRUE(CreateFolder((dir / "f\\\\g").c_str(), sError));
    EXPECT_TRUE(testutil::FolderExists(dir / "f"));
    EXPECT_FALSE(testutil::FolderExists(dir / "f\\g"));
    // A server name alone has nothing to create.
    EXPECT_TRUE(CreateFolder("\\\\server", sError));

    // A plain file stands where a folder is expected. The walk fails at that level, and the
    // message names "file", not the full requested path, with ERROR_ALREADY_EXISTS.
    ASSERT_TRUE(WriteFileBytes(dir / "file", "x"));
    // Cleared so the check shows this call wrote the message.
    sError.Empty();
    EXPECT_FALSE(CreateFolder((dir / "file\\sub").c_str(), sError));
    EXPECT_EQ("Can not create folder " + (dir / "file") + ": " + ErrorText(ERROR_ALREADY_EXISTS), sError.c_str());
}

TEST(TsFile, CopyAndMove)
{
    CTempDir dir;
    const std::string src = dir / "src.txt", dst = dir / "dst.txt";
    ASSERT_TRUE(WriteFileBytes(src, "source"));
    CString sError;
    // As the calls below show, the third flag moves instead of copying and the fifth makes missing
    // target folders. With the fourth flag true, an existing target is an error.
    EXPECT_TRUE(TsCopyFile(src.c_str(), dst.c_str(), false, true, false, false, sError)) << sError.c_str();
    EXPECT_EQ("source", testutil::ReadFileOrEmpty(dst));

    ASSERT_TRUE(WriteFileBytes(src, "second"));
    // The target exists and fail-if-exists is set, so dst keeps "source" and the error is
    // ERROR_FILE_EXISTS in the "Cannot copy file 'src' to 'dst': " form.
    EXPECT_FALSE(TsCopyFile(src.c_str(), dst.c_str(), false, true, false, false, sError));
    EXPECT_EQ("Cannot copy file '" + src + "' to '" + dst + "': " + ErrorText(ERROR_FILE_EXISTS), sError.c_str());
    EXPECT_EQ("source", testutil::ReadFileOrEmpty(dst));
    EXPECT_TRUE(TsCopyFile(src.c_str(), dst.c_str(), false, false, false, true, sError));
    EXPECT_EQ("second", testutil::ReadFileOrEmpty(dst));

    const std::string deep = dir / "new\\folder\\copy.txt";
    // Without the folder flag the missing "new\folder" gives ERROR_PATH_NOT_FOUND. The next call
    // sets the flag and the folders are made.
    EXPECT_FALSE(TsCopyFile(src.c_str(), deep.c_str(), false, false, false, false, sError));
    EXPECT_EQ("Cannot copy file '" + src + "' to '" + deep + "': " + ErrorText(ERROR_PATH_NOT_FOUND), sError.c_str());
    EXPECT_TRUE(TsCopyFile(src.c_str(), deep.c_str(), false, false, true, false, sError)) << sError.c_str();
    EXPECT_EQ("second", testutil::ReadFileOrEmpty(deep));

    // Moving replaces the target unless asked not to.
    const std::string moved = dir / "moved.txt";
    ASSERT_TRUE(WriteFileBytes(moved, "old"));
    // A move reports an existing target as ERROR_ALREADY_EXISTS, while a copy reports
    // ERROR_FILE_EXISTS.
    EXPECT_FALSE(TsCopyFile(src.c_str(), moved.c_str(), true, true, false, false, sError));
    EXPECT_EQ("Cannot copy file '" + src + "' to '" + moved + "': " + ErrorText(ERROR_ALREADY_EXISTS), sError.c_str());
    EXPECT_TRUE(TsCopyFile(src.c_str(), moved.c_str(), true, false, false, false, sError)) << sError.c_str();
    EXPECT_EQ("second", testutil::ReadFileOrEmpty(moved));
    // The successful move removed src, so the last copy in this test fails with
    // ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(testutil::FileExists(src));

    EXPECT_FALSE(TsCopyFile(src.c_str(), dst.c_str(), false, false, false, false, sError));
    EXPECT_EQ("Cannot copy file '" + src + "' to '" + dst + "': " + ErrorText(ERROR_FILE_NOT_FOUND), sError.c_str());
}

// A copy into a held folder: read whole first, then made anew through the folder, so that
// a target that is a hard link to a file outside leaves that file alone, and a source that
// cannot be read leaves the target as it was.
TEST(TsFile, CopyIntoAHeldFolderNeverWritesThroughTheTarget)
{
    CTempDir dir;
    CTempDir outside;
    const std::string src = dir / "src.ini", victim = outside / "victim.ini";
    ASSERT_TRUE(WriteFileBytes(src, "[Path]\r\n"));
    ASSERT_TRUE(WriteFileBytes(victim, "somebody else's"));
    ASSERT_TRUE(testutil::CreateFolders(dir / "host"));
    // host\Portable.ini is a hard link to victim in another folder, so any write through the
    // existing target would change victim.
    ASSERT_TRUE(::CreateHardLinkA((dir / "host\\Portable.ini").c_str(), victim.c_str(), nullptr));
    CSafeFolder host;
    CString sError;
    // The folder is opened once into host. TsCopyFileInto then names the target only relative to
    // it and caps the source size in bytes.
    ASSERT_TRUE(TsOpenFolderChain((dir / "host").c_str(), host, sError)) << sError.c_str();
    EXPECT_TRUE(TsCopyFileInto(src.c_str(), host, "Portable.ini", 1024, sError)) << sError.c_str();
    EXPECT_EQ("[Path]\r\n", testutil::ReadFileOrEmpty(dir / "host\\Portable.ini"));
    EXPECT_EQ("somebody else's", testutil::ReadFileOrEmpty(victim));

    struct Row {
        std::string sSource;
        DWORD dwMaxSize;
        DWORD dwError;
    };
    // Both rows must fail without touching the target. The first is a missing source. The second
    // is the 8-byte src ("[Path]\r\n") against a 4-byte cap, which gives ERROR_FILE_TOO_LARGE.
    // Either way, the message names the target by its full path.
    const Row kRows[] = {
        {dir / "missing.ini", 1024, ERROR_FILE_NOT_FOUND},
        {src, 4, ERROR_FILE_TOO_LARGE},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.sSource);
        // Rewritten before each row, so a change made while checking one row cannot be hidden by
        // the next.
        ASSERT_TRUE(WriteFileBytes(dir / "host\\Portable.ini", "before"));
        EXPECT_FALSE(TsCopyFileInto(r.sSource.c_str(), host, "Portable.ini", r.dwMaxSize, sError));
        EXPECT_EQ("Cannot copy file '" + r.sSource + "' to '" + (dir / "host\\Portable.ini") +
                      "': " + ErrorText(r.dwError),
                  sError.c_str());
        EXPECT_EQ("before", testutil::ReadFileOrEmpty(dir / "host\\Portable.ini"));
    }
}

TEST(TsFile, DeleteFile)
{
    CTempDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "a.txt", "x"));
    CString sError;
    EXPECT_TRUE(TsDeleteFile((dir / "a.txt").c_str(), sError));
    EXPECT_FALSE(testutil::FileExists(dir / "a.txt"));
    EXPECT_FALSE(TsDeleteFile((dir / "a.txt").c_str(), sError));
    // Delete errors use their own form: "Can not delete file <path>", then a newline, then the
    // system text.
    EXPECT_EQ("Can not delete file " + (dir / "a.txt") + "\n" + ErrorText(ERROR_FILE_NOT_FOUND), sError.c_str());
}

TEST(TsFile, ExclusiveOpenProbe)
{
    CTempDir dir;
    const std::string probe = dir / "_xxx.xxx";
    // With true the probe file is removed afterwards. With false it is left behind, empty.
    EXPECT_TRUE(TryOpenFileExclusive(probe.c_str(), true));
    EXPECT_FALSE(testutil::FileExists(probe));
    EXPECT_TRUE(TryOpenFileExclusive(probe.c_str(), false));
    EXPECT_TRUE(testutil::FileExists(probe));   // left behind, empty
    EXPECT_EQ("", testutil::ReadFileOrEmpty(probe));

    const std::string held = dir / "held.dat";
    ASSERT_TRUE(WriteFileBytes(held, "content"));
    EXPECT_TRUE(TryOpenFileExclusive(held.c_str(), false));
    EXPECT_EQ("content", testutil::ReadFileOrEmpty(held));   // opening changes nothing
    // A read handle that shares only reading blocks any exclusive open, whichever flag is passed.
    HANDLE h = ::CreateFileA(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_FALSE(TryOpenFileExclusive(held.c_str(), false));
    EXPECT_FALSE(TryOpenFileExclusive(held.c_str(), true));
    ::CloseHandle(h);
    // A missing parent folder also gives false, so false means the file could not be opened, not
    // only that it is held.
    EXPECT_FALSE(TryOpenFileExclusive((dir / "missing\\x").c_str(), true));
}

TEST(TsFile, WaitForFileUnlocked)
{
    CTempDir dir;
    const std::string file = dir / "locked.dat";
    // Starting at -1 shows the count is written even when no waiting happens.
    int nTries = -1;
    // A missing file counts as unlocked at once with zero tries. A folder also reports true.
    EXPECT_TRUE(WaitForFileUnlocked(file.c_str(), nTries, 5, 10));   // missing
    EXPECT_EQ(0, nTries);
    EXPECT_TRUE(WaitForFileUnlocked(dir.Path().c_str(), nTries, 5, 10));   // a folder
    ASSERT_TRUE(WriteFileBytes(file, "x"));
    // With zero tries allowed the result is false, even though nothing holds the file.
    EXPECT_FALSE(WaitForFileUnlocked(file.c_str(), nTries, 0, 10));

    HANDLE h = ::CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    // Five tries 40 ms apart span about 200 ms. The 180 ms lower bound leaves room for the coarse
    // tick count.
    DWORD dwStart = ::GetTickCount();
    EXPECT_FALSE(WaitForFileUnlocked(file.c_str(), nTries, 5, 40));
    EXPECT_EQ(5, nTries);
    EXPECT_GE(::GetTickCount() - dwStart, 180u);

    // Freed by another thread while waiting.
    std::thread releaser([h] {
        ::Sleep(150);
        ::CloseHandle(h);
    });
    // The other thread closes the handle after about 150 ms. With 20 ms steps that succeeds
    // partway through the allowed 200 tries, so only a count strictly between 0 and 200 is
    // required.
    EXPECT_TRUE(WaitForFileUnlocked(file.c_str(), nTries, 200, 20));
    releaser.join();
    EXPECT_GT(nTries, 0);
    EXPECT_LT(nTries, 200);
}

namespace {

// Only WM_USER + 7 is counted, so other messages sent to the window do not disturb the number.
int g_nPumped = 0;
LRESULT CALLBACK CountingProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_USER + 7)
        ++g_nPumped;
    return ::DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

}  // namespace

TEST(TsFile, SleepPumpingDispatchesAndStopsAtQuit)
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = CountingProc;
    wc.hInstance = ::GetModuleHandleA(nullptr);
    wc.lpszClassName = "TsFileTestCounter";
    ::RegisterClassA(&wc);
    // HWND_MESSAGE makes a message-only window, which is never shown and needs no desktop.
    HWND hWnd = ::CreateWindowA(wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(nullptr, hWnd);

    g_nPumped = 0;
    ::PostMessageA(hWnd, WM_USER + 7, 0, 0);
    // With the third argument false, the posted message stays queued and nothing is dispatched.
    // The next call passes true and dispatches it exactly once.
    EXPECT_TRUE(SleepPumping(1, 2, false));
    EXPECT_EQ(0, g_nPumped);
    EXPECT_TRUE(SleepPumping(1, 2, true));
    EXPECT_EQ(1, g_nPumped);

    ::PostQuitMessage(5);
    DWORD dwStart = ::GetTickCount();
    // A pending WM_QUIT ends the sleep early with false. The two-second bound checks that it did
    // not keep sleeping.
    EXPECT_FALSE(SleepPumping(500, 10, true));
    EXPECT_LT(::GetTickCount() - dwStart, 2000u);
    MSG msg;
    ASSERT_TRUE(::PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));   // posted again for the caller
    EXPECT_EQ(5u, msg.wParam);
    ::DestroyWindow(hWnd);
}

// --- starting programs ------------------------------------------------------------

TEST(TsFile, RunAndWaitForExitCode)
{
    // Both the plain wait and the pumping wait must return the helper's exit code.
    for (bool bPump : {false, true}) {
        SCOPED_TRACE(bPump ? "pumping" : "plain wait");
        DWORD dwExit = 0;
        CString sError;
        EXPECT_TRUE(TsRunExeFileAndWait(ProcPath().c_str(), "exit 3", false, bPump, dwExit, sError)) << sError.c_str();
        EXPECT_EQ(3u, dwExit);
    }
    CTempDir dir;
    const std::string missing = dir / "missing.exe";
    DWORD dwExit = 77;
    CString sError;
    EXPECT_FALSE(TsRunExeFileAndWait(missing.c_str(), "", false, true, dwExit, sError));
    // Start failures read "Failed to run <path>", then "\nReason: " and the system text.
    EXPECT_EQ("Failed to run " + missing + "\nReason: " + ErrorText(ERROR_FILE_NOT_FOUND), sError.c_str());
}

TEST(TsFile, WaitingEndsAtAQuitMessage)
{
    ::PostQuitMessage(4);
    DWORD dwExit = 0;
    CString sError;
    DWORD dwStart = ::GetTickCount();
    // The quit posted beforehand ends the pumping wait long before the helper's 5-second sleep is
    // over. The call then fails with the "this program is closing" message.
    EXPECT_FALSE(TsRunExeFileAndWait(ProcPath().c_str(), "sleep 5000", false, true, dwExit, sError));
    EXPECT_LT(::GetTickCount() - dwStart, 4000u);
    EXPECT_EQ("Stopped waiting for " + ProcPath() + ": this program is closing", sError.c_str());
    MSG msg;
    ASSERT_TRUE(::PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));   // left for the caller's loop
    EXPECT_EQ(4u, msg.wParam);
}

TEST(TsFile, AProgramThatDoesNotEndIsWaitedForUpToTheLimit)
{
    for (bool bPump : {false, true}) {
        SCOPED_TRACE(bPump ? "pumping" : "plain wait");
        DWORD dwExit = 0;
        CString sError;
        // The last argument is the wait limit in milliseconds. The message states it in whole
        // seconds, so 1000 ms appears as "1 seconds".
        EXPECT_FALSE(TsRunExeFileAndWait(ProcPath().c_str(), "sleep 5000", false, bPump, dwExit, sError, 1000));
        EXPECT_EQ("Stopped waiting for " + ProcPath() + ": it did not end within 1 seconds", sError.c_str());
    }
}

TEST(TsFile, RunInAFolderWithArguments)
{
    CTempDir dir;
    const std::string rec = dir / "rec.txt";
    CString sError;
    // The helper's record command writes its whole command line and its current folder, one per
    // line. The expected text shows that TsRunExe quotes the program path, passes the arguments
    // unchanged and starts in dir.
    ASSERT_TRUE(TsRunExe(ProcPath().c_str(), ("record " + rec + " two words").c_str(), dir.Path().c_str(), sError))
        << sError.c_str();
    // TsRunExe does not wait for the program, so the file is polled for.
    ASSERT_TRUE(WaitForFile(rec));
    EXPECT_EQ("\"" + ProcPath() + "\" record " + rec + " two words\n" + dir.Path() + "\n", testutil::ReadFileOrEmpty(rec));

    PROCESS_INFORMATION pi;
    // The handles returned in pi belong to the caller, which waits on the process and closes both
    // handles below.
    ASSERT_TRUE(TsRunExeFile(ProcPath().c_str(), "exit 9", nullptr, true, pi, sError));
    ASSERT_NE(nullptr, pi.hProcess);
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(pi.hProcess, 20000));
    DWORD dwExit = 0;
    ::GetExitCodeProcess(pi.hProcess, &dwExit);
    EXPECT_EQ(9u, dwExit);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);

    EXPECT_FALSE(TsRunExeFile((dir / "none.exe").c_str(), "", nullptr, false, pi, sError));
    // On failure pi.hProcess is null, so callers can test it before using it.
    EXPECT_EQ(nullptr, pi.hProcess);
}

TEST(TsFile, ShellExecuteWaitsForTheExitCode)
{
    DWORD dwExit = 0;
    CString sError;
    // Started through the shell with the "open" verb, the helper's exit code comes back just as it
    // does with TsRunExeFileAndWait.
    EXPECT_TRUE(TsShellExecute(ProcPath().c_str(), "exit 7", nullptr, "open", true, true, dwExit, sError))
        << sError.c_str();
    EXPECT_EQ(7u, dwExit);

    CTempDir dir;
    const std::string missing = dir / "missing.exe";
    // With a null verb, a missing program still gives the same "Failed to run ... Reason:" form as
    // a direct start.
    EXPECT_FALSE(TsShellExecute(missing.c_str(), "", nullptr, nullptr, true, false, dwExit, sError));
    EXPECT_EQ("Failed to run " + missing + "\nReason: " + ErrorText(ERROR_FILE_NOT_FOUND), sError.c_str());
}

TEST(TsFile, ElevatedAndStandardUserStartsGoDirectlyHere)
{
    // Wine runs every process elevated with user account control off: both start the program
    // directly, and no scheduler task is made.
    CComScope com;
    CTempDir dir;
    const std::string recElevated = dir / "elevated.txt", recStandard = dir / "standard.txt";
    CString sError;
    EXPECT_TRUE(TsRunElevated(ProcPath().c_str(), ("record " + recElevated).c_str(), dir.Path().c_str(), sError))
        << sError.c_str();
    // Each start is checked through the file the helper records, since neither call returns the
    // process.
    EXPECT_TRUE(WaitForFile(recElevated));
    EXPECT_TRUE(TsRunAsStandardUser(ProcPath().c_str(), ("record " + recStandard).c_str(), dir.Path().c_str(), sError))
        << sError.c_str();
    EXPECT_TRUE(WaitForFile(recStandard));
    // The library's own task name must be absent, which shows the standard-user start did not go
    // through the scheduler.
    EXPECT_FALSE(TaskExists(kTsRunAsStdUserTaskName));
}

TEST(TsFile, TaskServiceRefusesTheDefinitionCleanly)
{
    // Wine's scheduler answers E_NOTIMPL to the principal's logon type: the registration
    // must fail there and leave no task behind. Before version 6 there is no Task
    // Scheduler 2.0: the registration fails without asking for it.
    const bool bVista = testutil::WindowsMajor() >= 6;
    // From version 6 on, the service must be running first, so that the failure comes from the
    // definition and not from an absent service.
    ASSERT_TRUE(!bVista || EnsureTaskServiceRunning());
    CComScope com;
    const char kName[] = "Tessaly Test Task";
    // Reset so that the "RSUT" search sees only this registration's trace.
    TsTraceReset();
    EXPECT_FALSE(RegisterRunAsStdUserTask(kName, ProcPath().c_str(), "exit 0", testutil::ModuleFolder().c_str()));
    if (bVista)
        EXPECT_NE(std::string::npos, TraceText().find("RSUT: put_LogonType 80004001")) << TraceText();
    else
        EXPECT_EQ(std::string::npos, TraceText().find("RSUT")) << TraceText();
    // The refused registration must leave no task under this name in the root folder.
    EXPECT_FALSE(TaskExists(kName));
}

// --- the program's own folder and version resources --------------------------------

TEST(TsFile, ModuleFolder)
{
    CString sFolder, sError;
    // GetModuleFolder gives the long form of the path. The expected folder is expanded with
    // GetLongPathNameA, so short 8.3 names cannot cause a mismatch.
    ASSERT_TRUE(GetModuleFolder(sFolder, sError)) << sError.c_str();
    char szLong[MAX_PATH];
    ASSERT_NE(0u, ::GetLongPathNameA(testutil::ModuleFolder().c_str(), szLong, MAX_PATH));
    EXPECT_STREQ(szLong, sFolder);
}

TEST(TsFile, VersionResources)
{
    const std::string wfstart = testutil::ModuleFolder() + "\\..\\starter\\wfstart.exe";
    VS_FIXEDFILEINFO fixed;
    // Seeded with "stale" so the test can see which strings the call overwrote. For wfstart, the
    // name comes back empty.
    CString sName("stale"), sProduct("stale"), sFile("stale");
    ASSERT_TRUE(ReadFileVersionInfo(wfstart.c_str(), &fixed, &sName, &sProduct, &sFile));
    // The fixed block carries the standard signature. Each DWORD packs two 16-bit parts, so
    // 0x0006000A and 0x00020000 read as 6.10.2.0.
    EXPECT_EQ(0xFEEF04BDu, fixed.dwSignature);
    EXPECT_EQ(0x0006000Au, fixed.dwFileVersionMS);
    EXPECT_EQ(0x00020000u, fixed.dwFileVersionLS);
    EXPECT_STREQ("", sName);   // our programs' strings are in the 040904b0 table, not read here
    DWORD dwMs = 0, dwLs = 0;
    EXPECT_TRUE(GetFileVersion(wfstart.c_str(), dwMs, dwLs));
    EXPECT_EQ(0x0006000Au, dwMs);
    EXPECT_EQ(0x00020000u, dwLs);

    const std::string small = testutil::ModuleFolder() + "\\tsver_small.dll";
    ASSERT_TRUE(ReadFileVersionInfo(small.c_str(), &fixed, &sName, &sProduct, &sFile));
    EXPECT_EQ(0x00010002u, fixed.dwFileVersionMS);
    EXPECT_EQ(0x00030004u, fixed.dwFileVersionLS);
    EXPECT_STREQ("Version Test", sName);
    EXPECT_STREQ("1.2", sProduct);
    EXPECT_STREQ("1.2.3.4", sFile);
    // Null pointers skip those outputs. Only the product string is filled.
    EXPECT_TRUE(ReadFileVersionInfo(small.c_str(), nullptr, nullptr, &sProduct, nullptr));
    EXPECT_STREQ("1.2", sProduct);

    const std::string big = testutil::ModuleFolder() + "\\tsver_big.dll";
    DWORD dwHandle = 0;
    // This version block is larger than 4096 bytes. ReadFileVersionInfo refuses it, empties the
    // name, zeroes the signature and leaves an assertion marker in the trace. GetFileVersion fails
    // on it as well.
    ASSERT_GT(::GetFileVersionInfoSizeA(big.c_str(), &dwHandle), 4096u);
    TsTraceReset();
    EXPECT_FALSE(ReadFileVersionInfo(big.c_str(), &fixed, &sName, &sProduct, &sFile));
    EXPECT_STREQ("", sName);
    EXPECT_EQ(0u, fixed.dwSignature);
    EXPECT_NE(std::string::npos, TraceText().find("!!!SA Strings/TsFile.cpp")) << TraceText();
    EXPECT_FALSE(GetFileVersion(big.c_str(), dwMs, dwLs));

    // A missing file fails even with every output null. The test program itself gives
    // GetFileVersion nothing to return.
    EXPECT_FALSE(ReadFileVersionInfo((testutil::ModuleFolder() + "\\none.dll").c_str(), nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(GetFileVersion((testutil::ModuleFolder() + "\\framework_tests.exe").c_str(), dwMs, dwLs));
}

TEST(TsFile, LibrariesLoadInTheProgramsManifestContext)
{
    // The helper carries its manifest as an isolation-aware resource: only TsLoadLibrary
    // gets the side-by-side common controls, a plain load does not.
    EXPECT_EQ(10, testutil::RunAndWait("\"" + ProcPath() + "\" comctl"));
}

// --- downloads ----------------------------------------------------------------------

TEST(TsFile, DownloadToCache)
{
    CTempDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "report.txt", "report body"));
    // A file: URL to a local file lets the download run without any network.
    std::string url = "file:///" + dir.Path() + "\\report.txt";
    for (bool bWait : {false, true}) {
        SCOPED_TRACE(bWait ? "waiting for the file" : "not waiting");
        CString sLocal, sError;
        // sLocal receives the path of the cached copy. It must hold the whole body whether or not
        // the call waits for the file.
        ASSERT_TRUE(DownloadToCache(url.c_str(), nullptr, sLocal, bWait, sError)) << sError.c_str();
        EXPECT_EQ("report body", testutil::ReadFileOrEmpty(sLocal.c_str()));
    }

    // Nothing listens on the discard port of this host.
    CString sLocal, sError;
    // Connection failures read "Cannot connect to server: " followed by the library's text. When
    // there is none, they read "Error (hex)".
    EXPECT_FALSE(DownloadToCache("http://127.0.0.1:9/report?x=1", nullptr, sLocal, false, sError));
    // Wine's URL library answers E_FAIL and has no text of its own for it.
    EXPECT_STREQ("Cannot connect to server: Error (80004005)", sError);
}
