#pragma once
// Small helpers for tests that touch real files, folders and processes under Wine.
#include <windows.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

// A fresh folder below the temporary folder, removed with everything in it on destruction.
class CTempDir {
public:
    CTempDir();
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& rel) const { return m_path + "\\" + rel; }
private:
    std::string m_path;
};

// A readable page followed by one that cannot be read: bytes placed so that they end at
// End() make any read beyond them fault. Released on destruction.
class CGuardedPage {
public:
    CGuardedPage();
    ~CGuardedPage();
    CGuardedPage(const CGuardedPage&) = delete;
    CGuardedPage& operator=(const CGuardedPage&) = delete;
    bool Valid() const { return m_pEnd != nullptr; }
    char* End() const { return m_pEnd; }   // the first byte that cannot be read
private:
    char* m_pBase = nullptr;
    char* m_pEnd = nullptr;
};

// Cases named "...CodePage932" are about a double-byte ANSI code page: in code page 932 the
// second byte of 表 (0x95 0x5C) and of ソ (0x83 0x5C) is the byte of a backslash. They run
// where the ANSI code page is 932; ctest runs them so (Wine takes the code page from
// LANG=ja_JP.UTF-8) and sets WAYFARER_EXPECT_ACP=932, which fails them under any other code
// page. Elsewhere they are skipped.
bool CodePage932Expected();
#define TS_ONLY_UNDER_CODE_PAGE_932()                                                          \
    do {                                                                                       \
        if (::GetACP() != 932) {                                                               \
            ASSERT_FALSE(testutil::CodePage932Expected()) << "the run asked for code page 932"; \
            GTEST_SKIP() << "the ANSI code page is not 932";                                   \
        }                                                                                      \
    } while (0)

bool WriteFileBytes(const std::string& path, const std::string& bytes);  // creates parent folders
bool ReadFileBytes(const std::string& path, std::string& bytes);
std::string ReadFileOrEmpty(const std::string& path);
bool FileExists(const std::string& path);
bool FolderExists(const std::string& path);
void RemoveTree(const std::string& path);     // never follows reparse points
bool CreateFolders(const std::string& path);
// The entries of a folder but "." and "..", or -1 when it cannot be listed.
int CountEntries(const std::string& sFolder);
// "f0007.dll": names for folders of many files.
std::string NumberedFileName(int i);

// A folder link (a Unix symbolic link under Wine, a junction on Windows); waits until the
// system shows it as a reparse point.
bool MakeFolderLink(const std::string& sLink, const std::string& sTarget);
// Removes such a link without touching its target (Wine's own calls would follow it).
void RemoveFolderLink(const std::string& sLink);
// A link to a file (a Unix symbolic link under Wine, a symbolic link on Windows); waits
// until it is there. Windows shows it as a reparse point; Wine 8 shows it as its target,
// with the target's attributes and file id, like a second hard link.
bool MakeFileLink(const std::string& sLink, const std::string& sTarget);

// A second thread that waits until the folder sFolder holds nLeft entries or fewer (another
// thread's removal at work), then moves it to sAside and puts a link to sTarget in its place;
// it gives up when Stop() comes first. Stop(), also on destruction, waits for the thread.
class CLinkSwapper {
public:
    CLinkSwapper(const std::string& sFolder, int nLeft, const std::string& sAside, const std::string& sTarget);
    ~CLinkSwapper() { Stop(); }
    CLinkSwapper(const CLinkSwapper&) = delete;
    CLinkSwapper& operator=(const CLinkSwapper&) = delete;
    void Stop();
    bool Swapped() const { return m_bSwapped; }
private:
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bSwapped{false};
    std::thread m_thread;
};

// Runs a Unix command line (Wine only), waiting until it ended; its exit code, or -1.
int RunUnixCommand(const std::string& sCommand);
// The Unix path of a Windows path whose last part need not exist (Wine only, else empty).
std::string UnixPathOf(const std::string& sPath);

// A small file system (a tmpfs of the given size, "256k") mounted on an empty folder for the
// time of a test: a volume that fills up. Not mounted where that cannot be done.
class CSmallVolume {
public:
    CSmallVolume(const std::string& sFolder, const char* pszSize);
    ~CSmallVolume();
    CSmallVolume(const CSmallVolume&) = delete;
    CSmallVolume& operator=(const CSmallVolume&) = delete;
    bool Mounted() const { return !m_sUnix.empty(); }
    // Takes the room left with a file of that name, so that the next write finds none.
    bool Fill(const std::string& sFile) const;
private:
    std::string m_sUnix;
};

// The addresses in the system's URL cache that contain sPart (each cut to 80 characters),
// each followed by "file " and its downloaded file when that file is still there.
std::vector<std::string> CachedUrlsWith(const std::string& sPart);

// Folder of the running test program.
std::string ModuleFolder();

// The Windows major version this program is told (winecfg -v sets it for a whole prefix):
// tests of roads that differ by version check what each version asks for.
DWORD WindowsMajor();

// Starts a command line and waits; returns the exit code, or -1 when it could not start
// and -2 on timeout (the process is then killed).
int RunAndWait(const std::string& cmdLine, DWORD dwTimeoutMs = 60000, const char* pszCurrentDir = nullptr);

}  // namespace testutil
