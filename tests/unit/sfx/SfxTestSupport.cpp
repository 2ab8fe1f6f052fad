/*
 * Gives the sfx tests packages built through the package builder, the box texts and log lines a
 * setup error should produce, the setup log read from a mark, folder listings that do not enter
 * links, and a second process that holds a file open. SfxTest::SetUp starts the log and records
 * its size, so LogLines and LogHas see only later lines; MarkLog moves that mark.
 * CFileHolderProcess starts this same executable suspended with kHoldEnv set, creates two named
 * events keyed by the child's process id, and resumes it; the child's global CFileHolderChild,
 * built before main, opens the file, sets the ready event and waits for release.
 */
#include "SfxTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Strings/TsLog.h"
#include "sfx/format/SfxPackageBuilder.h"

namespace {

// When this variable is present in a process's environment, that process becomes the file holder;
// its value is the path to hold.
const char kHoldEnv[] = "SFX_TEST_HOLD_FILE";

// In the child started by CFileHolderProcess: hold the file, say so, wait to be released.
// Runs before main, so the test program needs no main of its own.
struct CFileHolderChild {
    CFileHolderChild()
    {
        char szPath[MAX_PATH];
        if (!::GetEnvironmentVariableA(kHoldEnv, szPath, sizeof(szPath)))
            return;
        // Because only reading is shared, other opens for writing or deleting fail while the child
        // lives.
        HANDLE hFile = ::CreateFileA(szPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        char szName[64];
        // The names carry the child's own id, matching those the parent built from pi.dwProcessId
        // before resuming it.
        std::snprintf(szName, sizeof(szName), "sfxhold-ready-%lu", ::GetCurrentProcessId());
        HANDLE hReady = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, szName);
        std::snprintf(szName, sizeof(szName), "sfxhold-release-%lu", ::GetCurrentProcessId());
        HANDLE hRelease = ::OpenEventA(SYNCHRONIZE, FALSE, szName);
        // Ready is set only when the file opened; otherwise the parent's wait ends on the process
        // exit and Holding() stays false.
        if (hReady && hFile != INVALID_HANDLE_VALUE)
            ::SetEvent(hReady);
        if (hRelease)
            ::WaitForSingleObject(hRelease, 60000);
        ::ExitProcess(hFile != INVALID_HANDLE_VALUE ? 0 : 1);
    }
} g_fileHolderChild;

std::string ReadFrom(const std::string& sPath, DWORD dwOffset)
{
    std::string s;
    testutil::ReadFileBytes(sPath, s);
    // An offset at or past the end gives an empty string rather than an out-of-range substr.
    return dwOffset < s.size() ? s.substr(dwOffset) : std::string();
}

void TreeBelow(const std::string& sRoot, const std::string& sRel, std::vector<std::string>& out)
{
    WIN32_FIND_DATAA fd;
    std::string sFolder = sRel.empty() ? sRoot : sRoot + "\\" + sRel;
    HANDLE h = ::FindFirstFileA((sFolder + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return;
    do {
        std::string sName = fd.cFileName;
        if (sName == "." || sName == "..")
            continue;
        std::string sChild = sRel.empty() ? sName : sRel + "\\" + sName;
        // A folder that is a reparse point is listed like a file, without the trailing backslash,
        // and never entered, so a link's target never shows in the tree.
        if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            out.push_back(sChild + "\\");
            TreeBelow(sRoot, sChild, out);
        } else {
            out.push_back(sChild);
        }
    } while (::FindNextFileA(h, &fd));
    ::FindClose(h);
}

}  // namespace

std::string PackBytes(const std::vector<FilePackItem>& items)
{
    std::string sPack, sError;
    EXPECT_TRUE(EncodeFilePack(items, sPack, sError, false)) << sError;
    return sPack;
}

BlockSpec CompressedBlock(const std::string& sName, const std::string& sPackBytes)
{
    std::string sPayload, sError;
    EXPECT_TRUE(LzmaCompress(sPackBytes, LzmaOptions(), sPayload, sError)) << sError;
    // Stored raw, so the builder keeps these compressed bytes exactly as they are instead of
    // encoding a pack itself.
    return BlockSpec::Raw(sName, sPayload);
}

std::string BuildPackage(const std::vector<BlockSpec>& blocks, std::vector<uint32_t>* pOffsets)
{
    CSfxPackageBuilder builder;
    std::string sError, sOut;
    for (const BlockSpec& b : blocks) {
        bool bOk = b.bRaw ? builder.AddRawBlock(b.sName, b.sRaw, sError)
                          : builder.AddFilePackBlock(b.sName, b.files, LzmaOptions(), sError);
        EXPECT_TRUE(bOk) << sError;
    }
    EXPECT_TRUE(builder.Build(sOut, sError)) << sError;
    if (pOffsets)
        *pOffsets = builder.BlockOffsets();
    return sOut;
}

std::string SetupErrorText(const char* pszText, const char* pszDetail, DWORD dwCode)
{
    // A null text or detail becomes empty: ("Can't find ", "x", 0) gives "Can't find \nx\r\n".
    std::string s = std::string(pszText ? pszText : "") + "\n" + (pszDetail ? pszDetail : "");
    if (dwCode) {
        char szSystem[1024] = "";
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwCode,
                         MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), szSystem, sizeof(szSystem), nullptr);
        s += "\n";
        s += szSystem;
    }
    return s + "\r\n";
}

void SfxTest::SetUp()
{
    TsLogStart("");
    MarkLog();
    m_pUi = new CUiDriver();
}

void SfxTest::MarkLog()
{
    std::string sLog;
    testutil::ReadFileBytes(TsLogGetPath().c_str(), sLog);
    // The mark is the log's byte size at this moment; LogLines reads from that offset on.
    m_dwLogMark = static_cast<DWORD>(sLog.size());
}

void SfxTest::TearDown()
{
    delete m_pUi;
    m_pUi = nullptr;
}

std::vector<std::string> SfxTest::LogLines() const
{
    std::string s = ReadFrom(TsLogGetPath().c_str(), m_dwLogMark);
    std::vector<std::string> lines;
    size_t nPos = 0;
    while (nPos < s.size()) {
        size_t nEnd = s.find("\r\n", nPos);
        if (nEnd == std::string::npos)
            nEnd = s.size();
        std::string sLine = s.substr(nPos, nEnd - nPos);
        // "dd-mm-yy hh:mm:ss.mmm " comes first on a stamped line.
        size_t nCode = sLine.find(" [");
        // The stamp "dd-mm-yy hh:mm:ss.mmm" is 21 characters, so a stamped line has its first " ["
        // at 21 and substr(22) keeps "[code] ..."; any other line is kept whole.
        lines.push_back(nCode != std::string::npos && nCode == 21 ? sLine.substr(22) : sLine);
        nPos = nEnd + 2;
    }
    return lines;
}

bool SfxTest::LogHas(const std::string& sLine) const
{
    std::vector<std::string> lines = LogLines();
    return std::find(lines.begin(), lines.end(), sLine) != lines.end();
}

std::vector<UiBox> SfxTest::Boxes(size_t nExpected) const
{
    if (nExpected)
        m_pUi->WaitForBoxes(nExpected, 5000);
    std::vector<UiBox> boxes;
    for (const UiBox& b : m_pUi->Boxes())
        if (b.caption != "Tessaly Setup")
            boxes.push_back(b);
    return boxes;
}

std::vector<std::string> SfxTest::BoxTexts(size_t nExpected) const
{
    std::vector<std::string> out;
    for (const UiBox& b : Boxes(nExpected))
        out.push_back(b.caption + "|" + b.Text());
    return out;
}

std::vector<std::string> SetupErrorLogLines(const char* pszText, const char* pszDetail, DWORD dwCode)
{
    char szCode[16];
    // The code is printed in upper-case hex: ERROR_TOO_MANY_LINKS (1142) gives "[476] ".
    std::snprintf(szCode, sizeof(szCode), "[%lX] ", static_cast<unsigned long>(dwCode));
    // The space after the final "\r\n" becomes a last line of its own: code 0 yields {"[0]
    // text\ndetail", " "}.
    std::string s = szCode + SetupErrorText(pszText, pszDetail, dwCode) + " ";
    std::vector<std::string> lines;
    size_t nPos = 0;
    for (size_t nEnd; (nEnd = s.find("\r\n", nPos)) != std::string::npos; nPos = nEnd + 2)
        lines.push_back(s.substr(nPos, nEnd - nPos));
    lines.push_back(s.substr(nPos));
    return lines;
}

std::string SfxTest::WritePackage(const std::string& sName, const std::vector<BlockSpec>& blocks)
{
    std::string sPath = m_dir / sName;
    EXPECT_TRUE(testutil::WriteFileBytes(sPath, BuildPackage(blocks)));
    return sPath;
}

std::vector<std::string> SfxTest::Tree(const std::string& sFolder)
{
    std::vector<std::string> out;
    TreeBelow(sFolder, "", out);
    std::sort(out.begin(), out.end());
    return out;
}

bool TruncateFromOutside(const std::string& sPath, DWORD dwSize)
{
    const std::string sUnix = UnixPathOf(sPath);
    // Without a Unix path, as outside Wine, nothing runs and the result is false; the path is
    // single-quoted for the shell.
    return !sUnix.empty() && RunUnixCommand("truncate -s " + std::to_string(dwSize) + " '" + sUnix + "'") == 0;
}

CFileHolderProcess::CFileHolderProcess(const std::string& sPath)
{
    // The child is this same test program, so its CFileHolderChild sees kHoldEnv; the variable is
    // set only around CreateProcessA, so the child inherits it and later processes do not.
    char szExe[MAX_PATH];
    ::GetModuleFileNameA(nullptr, szExe, MAX_PATH);
    ::SetEnvironmentVariableA(kHoldEnv, sPath.c_str());
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    std::string sCmd = std::string("\"") + szExe + "\"";
    // The child starts suspended, so both events exist before its constructor tries to open them.
    BOOL bStarted = ::CreateProcessA(nullptr, &sCmd[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                                     &si, &pi);
    ::SetEnvironmentVariableA(kHoldEnv, nullptr);
    // On failure no handle is kept and Holding() stays false; the destructor then does nothing.
    if (!bStarted)
        return;
    char szName[64];
    std::snprintf(szName, sizeof(szName), "sfxhold-ready-%lu", pi.dwProcessId);
    HANDLE hReady = ::CreateEventA(nullptr, TRUE, FALSE, szName);
    std::snprintf(szName, sizeof(szName), "sfxhold-release-%lu", pi.dwProcessId);
    m_hRelease = ::CreateEventA(nullptr, TRUE, FALSE, szName);
    m_hProcess = pi.hProcess;
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);
    HANDLE waits[2] = {hReady, m_hProcess};
    // Only the ready event counts; the child exiting first (WAIT_OBJECT_0 + 1) or 20 seconds
    // passing leaves m_bHolding false.
    m_bHolding = ::WaitForMultipleObjects(2, waits, FALSE, 20000) == WAIT_OBJECT_0;
    ::CloseHandle(hReady);
}

CFileHolderProcess::~CFileHolderProcess()
{
    // Setting release ends the child's wait, so it exits and its file handle closes.
    if (m_hRelease)
        ::SetEvent(m_hRelease);
    if (m_hProcess) {
        if (::WaitForSingleObject(m_hProcess, 10000) != WAIT_OBJECT_0)
            ::TerminateProcess(m_hProcess, 1);
        ::CloseHandle(m_hProcess);
    }
    if (m_hRelease)
        ::CloseHandle(m_hRelease);
}
