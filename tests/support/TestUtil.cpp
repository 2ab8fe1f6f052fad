/*
 * Gives tests helpers for temporary folders, whole-file reads and writes, running processes with a
 * timeout, a memory page followed by an inaccessible one, and links and small volumes. Whether a
 * Unix side is reachable is decided by looking up wine_get_unix_file_name in kernel32. When it is
 * found, paths are converted with it and Unix programs are run through Z:\bin. Because Wine does
 * not wait for those programs, each such helper polls for its result: a mark file, the link's
 * attributes, or the link's disappearance. Without it, the Windows ways are taken: mklink through
 * cmd, and RemoveDirectoryA for links.
 */
#include "TestUtil.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <wininet.h>

namespace testutil {

namespace {
// The position of the last backslash or slash, walked by characters: in a double-byte code
// page the second byte of a character may be 0x5C.
size_t LastSeparator(const std::string& s)
{
    size_t nFound = std::string::npos;
    // CharNextA steps by whole characters of the ANSI code page, so a trailing 0x5C byte of a
    // double-byte character is never taken for a separator.
    for (const char* p = s.c_str(); *p; p = ::CharNextA(p)) {
        if (*p == '\\' || *p == '/')
            nFound = static_cast<size_t>(p - s.c_str());
    }
    return nFound;
}
}  // namespace

CTempDir::CTempDir()
{
    char szTemp[MAX_PATH];
    ::GetTempPathA(MAX_PATH, szTemp);
    // The interlocked counter keeps names distinct when two folders are made in the same process
    // within one tick, even from different threads.
    static LONG s_n = 0;
    char szName[MAX_PATH];
    // GetTempPathA's result ends with a backslash, so the name is a child of the temporary folder:
    // temp path, "wft", process id, counter and tick.
    wsprintfA(szName, "%swft%lu_%ld_%lu", szTemp, ::GetCurrentProcessId(), ::InterlockedIncrement(&s_n),
              ::GetTickCount());
    m_path = szName;
    CreateFolders(m_path);
}

CTempDir::~CTempDir()
{
    RemoveTree(m_path);
}

bool CodePage932Expected()
{
    char szExpected[8] = "";
    ::GetEnvironmentVariableA("WAYFARER_EXPECT_ACP", szExpected, sizeof(szExpected));
    // An unset variable leaves the buffer empty, which compares unequal to "932".
    return std::string(szExpected) == "932";
}

bool CreateFolders(const std::string& path)
{
    if (path.empty() || FolderExists(path))
        return true;
    size_t pos = LastSeparator(path);
    // Parents are made first, recursively. The pos > 2 check stops before a drive root: for
    // "C:\a\b", pos 4 recurses to "C:\a", whose pos 2 ends the recursion, then "C:\a" and "C:\a\b"
    // are created. A parent's failure is not checked here; the final CreateDirectoryA reports it.
    if (pos != std::string::npos && pos > 2)
        CreateFolders(path.substr(0, pos));
    return ::CreateDirectoryA(path.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

bool WriteFileBytes(const std::string& path, const std::string& bytes)
{
    size_t pos = LastSeparator(path);
    if (pos != std::string::npos)
        CreateFolders(path.substr(0, pos));
    // CREATE_ALWAYS replaces any existing file, and share mode 0 keeps others out while it is
    // written.
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD n = 0;
    BOOL ok = ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    ::CloseHandle(h);
    // True only when every byte was written.
    return ok && n == bytes.size();
}

bool ReadFileBytes(const std::string& path, std::string& bytes)
{
    // Cleared first, so a failed open leaves bytes empty; ReadFileOrEmpty relies on this.
    bytes.clear();
    // The wide share mode lets files that other handles hold open for writing or deleting still be
    // read.
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    char buf[65536];
    DWORD n = 0;
    // Ends at end of file (0 bytes read) or at the first failing read; true is returned once the
    // open succeeded, with whatever was read up to then.
    while (::ReadFile(h, buf, sizeof(buf), &n, nullptr) && n > 0)
        bytes.append(buf, n);
    ::CloseHandle(h);
    return true;
}

std::string ReadFileOrEmpty(const std::string& path)
{
    std::string s;
    ReadFileBytes(path, s);
    return s;
}

bool FileExists(const std::string& path)
{
    DWORD a = ::GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool FolderExists(const std::string& path)
{
    DWORD a = ::GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

int CountEntries(const std::string& sFolder)
{
    WIN32_FIND_DATAA fd;
    HANDLE h = ::FindFirstFileA((sFolder + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    int n = 0;
    do
        ++n;
    while (::FindNextFileA(h, &fd));
    ::FindClose(h);
    // The listing of "folder\*" includes "." and "..", hence the minus two; an empty folder gives
    // 0.
    return n - 2;
}

std::string NumberedFileName(int i)
{
    char sz[16];
    std::snprintf(sz, sizeof(sz), "f%04d.dll", i);
    return sz;
}

void RemoveTree(const std::string& path)
{
    DWORD a = ::GetFileAttributesA(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES)
        return;
    // Only real folders are descended into. A folder that is a reparse point is removed with
    // RemoveDirectoryA alone, so the folder it points to keeps its contents.
    if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAA fd;
        HANDLE h = ::FindFirstFileA((path + "\\*").c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                std::string name = fd.cFileName;
                if (name != "." && name != "..")
                    RemoveTree(path + "\\" + name);
            } while (::FindNextFileA(h, &fd));
            ::FindClose(h);
        }
        ::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::RemoveDirectoryA(path.c_str());
    } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
        ::RemoveDirectoryA(path.c_str());
    } else {
        ::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileA(path.c_str());
    }
}

std::string ModuleFolder()
{
    char sz[MAX_PATH];
    DWORD n = ::GetModuleFileNameA(nullptr, sz, MAX_PATH);
    std::string s(sz, n);
    // Cuts before the last separator, so the program's own name and the trailing separator are
    // dropped.
    return s.substr(0, LastSeparator(s));
}

DWORD WindowsMajor()
{
    // The low byte of the low word of GetVersion holds the major version.
    return LOBYTE(LOWORD(::GetVersion()));
}

int RunAndWait(const std::string& cmdLine, DWORD dwTimeoutMs, const char* pszCurrentDir)
{
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    // CreateProcessA may write into its command line, so it gets a writable, null-terminated copy.
    std::vector<char> cmd(cmdLine.begin(), cmdLine.end());
    cmd.push_back(0);
    if (!::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, pszCurrentDir, &si, &pi))
        return -1;
    ::CloseHandle(pi.hThread);
    int rc;
    if (::WaitForSingleObject(pi.hProcess, dwTimeoutMs) != WAIT_OBJECT_0) {
        ::TerminateProcess(pi.hProcess, 1);
        // On timeout the process is killed with exit code 1, and -2 tells the caller it was not
        // waited for to its end.
        rc = -2;
    } else {
        DWORD code = 0;
        ::GetExitCodeProcess(pi.hProcess, &code);
        rc = static_cast<int>(code);
    }
    ::CloseHandle(pi.hProcess);
    return rc;
}

CGuardedPage::CGuardedPage()
{
    SYSTEM_INFO si;
    ::GetSystemInfo(&si);
    // Two pages are committed read-write; the second is then made inaccessible.
    m_pBase = static_cast<char*>(::VirtualAlloc(nullptr, 2 * si.dwPageSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    DWORD dwOld;
    // m_pEnd is set only when both calls succeed, so Valid() is false on any failure; it points at
    // the start of the second page.
    if (m_pBase && ::VirtualProtect(m_pBase + si.dwPageSize, si.dwPageSize, PAGE_NOACCESS, &dwOld))
        m_pEnd = m_pBase + si.dwPageSize;
}

CGuardedPage::~CGuardedPage()
{
    if (m_pBase)
        ::VirtualFree(m_pBase, 0, MEM_RELEASE);
}

namespace {

using UnixNameFn = char*(CDECL*)(const WCHAR*);

UnixNameFn WineUnixName()
{
    // Null outside Wine; every Wine-only branch below tests this.
    return reinterpret_cast<UnixNameFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
}

// The Unix path of a Windows path whose last part need not exist.
std::string UnixPath(const std::string& s)
{
    size_t nSlash = LastSeparator(s);
    WCHAR wsz[MAX_PATH];
    ::MultiByteToWideChar(CP_ACP, 0, s.substr(0, nSlash).c_str(), -1, wsz, MAX_PATH);
    char* p = WineUnixName()(wsz);
    std::string r = p ? p : "";
    ::HeapFree(::GetProcessHeap(), 0, p);
    return r + "/" + s.substr(nSlash + 1);
}

}  // namespace

std::string UnixPathOf(const std::string& sPath)
{
    return WineUnixName() ? UnixPath(sPath) : std::string();
}

int RunUnixCommand(const std::string& sCommand)
{
    if (!WineUnixName())
        return -1;
    // Wine does not wait for a Unix program it starts: the command leaves a mark when done.
    char szTemp[MAX_PATH];
    ::GetTempPathA(MAX_PATH, szTemp);
    static int s_nRun = 0;
    // The process id and a run counter keep the mark files of separate runs apart.
    std::string sMark = std::string(szTemp) + "unixrun-" + std::to_string(::GetCurrentProcessId()) + "-" +
                        std::to_string(++s_nRun);
    std::string sUnixMark = UnixPath(sMark);
    RunAndWait("Z:\\bin\\sh -c \"" + sCommand + "; echo $? > '" + sUnixMark + "'\"");
    for (int i = 0; i < 1000; ++i) {
        std::string sCode;
        // The trailing newline written by echo shows the mark is complete. For example, "0\n"
        // gives 0. After 1000 tries of 20 ms, about 20 s, -1 is returned.
        if (ReadFileBytes(sMark, sCode) && !sCode.empty() && sCode.back() == '\n') {
            ::DeleteFileA(sMark.c_str());
            return std::atoi(sCode.c_str());
        }
        ::Sleep(20);
    }
    return -1;
}

CSmallVolume::CSmallVolume(const std::string& sFolder, const char* pszSize)
{
    std::string sUnix = UnixPathOf(sFolder);
    // m_sUnix is set only when the mount succeeded, so Mounted() and the destructor's umount
    // depend on it.
    if (!sUnix.empty() && RunUnixCommand("mount -t tmpfs -o size=" + std::string(pszSize) + " tmpfs '" + sUnix + "'") == 0)
        m_sUnix = sUnix;
}

CSmallVolume::~CSmallVolume()
{
    if (Mounted())
        RunUnixCommand("umount '" + m_sUnix + "'");
}

bool CSmallVolume::Fill(const std::string& sFile) const
{
    // dd ends with an error when the volume is full: that is the point.
    return Mounted() && RunUnixCommand("dd if=/dev/zero of='" + m_sUnix + "/" + sFile + "' bs=4k 2>/dev/null; df '" +
                                       m_sUnix + "' | tail -1 | awk '{ exit $4 != 0 }'") == 0;
}

namespace {

bool MakeLink(const std::string& sLink, const std::string& sTarget, const char* pszWindowsOption, bool bShownAsLink)
{
    // On Windows the option chooses the link kind: "/J " for a junction, empty for a file symbolic
    // link.
    if (!WineUnixName())
        return RunAndWait("cmd /c mklink " + std::string(pszWindowsOption) + "\"" + sLink + "\" \"" + sTarget +
                          "\"") == 0;
    // Wine runs a Unix program named by its path; its process handle does not wait for the
    // program, so the link is awaited.
    RunAndWait("Z:\\bin\\ln -s \"" + UnixPath(sTarget) + "\" \"" + UnixPath(sLink) + "\"");
    // Up to 250 tries of 20 ms, about 5 s. When bShownAsLink is set, the link must also show the
    // reparse-point attribute.
    for (int i = 0; i < 250; ++i) {
        DWORD dwAttr = ::GetFileAttributesA(sLink.c_str());
        if (dwAttr != INVALID_FILE_ATTRIBUTES && (!bShownAsLink || (dwAttr & FILE_ATTRIBUTE_REPARSE_POINT)))
            return true;
        ::Sleep(20);
    }
    return false;
}

}  // namespace

bool MakeFolderLink(const std::string& sLink, const std::string& sTarget)
{
    return MakeLink(sLink, sTarget, "/J ", true);
}

bool MakeFileLink(const std::string& sLink, const std::string& sTarget)
{
    // Under Wine a file link shows as its target and not as a reparse point, so only its existence
    // is awaited there.
    return MakeLink(sLink, sTarget, "", !WineUnixName());
}

CLinkSwapper::CLinkSwapper(const std::string& sFolder, int nLeft, const std::string& sAside,
                           const std::string& sTarget)
{
    // The strings are captured by value, because the thread outlives the constructor's arguments.
    m_thread = std::thread([this, sFolder, nLeft, sAside, sTarget] {
        int n;
        // Sleep(0) only yields, so the count is checked again almost at once. The loop ends when
        // Stop() is asked, when the folder cannot be listed, or once it holds nLeft entries or
        // fewer.
        while (!m_bStop && (n = CountEntries(sFolder)) >= 0 && n > nLeft)
            ::Sleep(0);
        if (::MoveFileA(sFolder.c_str(), sAside.c_str()))
            m_bSwapped = MakeFolderLink(sFolder, sTarget);
    });
}

void CLinkSwapper::Stop()
{
    m_bStop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void RemoveFolderLink(const std::string& sLink)
{
    if (!WineUnixName()) {
        ::RemoveDirectoryA(sLink.c_str());
        return;
    }
    RunAndWait("Z:\\bin\\rm -f \"" + UnixPath(sLink) + "\"");
    // Waits up to about 5 s for the link to vanish, because Wine does not wait for rm.
    for (int i = 0; i < 250 && ::GetFileAttributesA(sLink.c_str()) != INVALID_FILE_ATTRIBUTES; ++i)
        ::Sleep(20);
}

std::vector<std::string> CachedUrlsWith(const std::string& sPart)
{
    using FindFirstFn = HANDLE(WINAPI*)(LPCSTR, LPINTERNET_CACHE_ENTRY_INFOA, LPDWORD);
    using FindNextFn = BOOL(WINAPI*)(HANDLE, LPINTERNET_CACHE_ENTRY_INFOA, LPDWORD);
    using FindCloseFn = BOOL(WINAPI*)(HANDLE);
    std::vector<std::string> urls;
    HMODULE hWininet = ::LoadLibraryA("wininet.dll");
    // A single marker entry, rather than an empty list, tells the caller that wininet could not be
    // loaded.
    if (!hWininet)
        return {"(no wininet)"};
    auto lookUp = [hWininet](const char* pszName) {
        return reinterpret_cast<void*>(::GetProcAddress(hWininet, pszName));
    };
    auto pfnFirst = reinterpret_cast<FindFirstFn>(lookUp("FindFirstUrlCacheEntryA"));
    auto pfnNext = reinterpret_cast<FindNextFn>(lookUp("FindNextUrlCacheEntryA"));
    auto pfnClose = reinterpret_cast<FindCloseFn>(lookUp("FindCloseUrlCache"));
    std::vector<char> buffer(64 * 1024);
    auto* pEntry = reinterpret_cast<LPINTERNET_CACHE_ENTRY_INFOA>(buffer.data());
    DWORD dwSize = static_cast<DWORD>(buffer.size());
    HANDLE hFind = pfnFirst(nullptr, pEntry, &dwSize);
    // A null find handle means no entry was found; every call gets the 64 KiB buffer for one
    // entry.
    for (BOOL bFound = hFind != nullptr; bFound; bFound = pfnNext(hFind, pEntry, &dwSize)) {
        const std::string sUrl = pEntry->lpszSourceUrlName ? pEntry->lpszSourceUrlName : "";
        if (sUrl.find(sPart) != std::string::npos) {
            urls.push_back(sUrl.substr(0, 80));
            const char* pszFile = pEntry->lpszLocalFileName;
            if (pszFile && ::GetFileAttributesA(pszFile) != INVALID_FILE_ATTRIBUTES)
                urls.push_back(std::string("file ") + pszFile);
        }
        // Each call overwrites dwSize with the size it used or needed, so it is reset to the full
        // buffer before the next one.
        dwSize = static_cast<DWORD>(buffer.size());
    }
    if (hFind)
        pfnClose(hFind);
    ::FreeLibrary(hWininet);
    return urls;
}

}  // namespace testutil
