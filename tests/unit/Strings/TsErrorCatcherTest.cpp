/*
 * Tests error reporting. It covers hard assertions and framework exceptions turned into reports,
 * the format of code addresses in stack frames, reading x64 unwind records checked against the
 * system's unwinder, and the path TsReportBadError takes through message boxes, the log and the
 * report endpoint. ErrorReportTest gives each test its own log folder and a local HTTP server.
 * CRealErrorReports points reports at an endpoint for as long as it lives, and CUiDriver is used
 * to see the boxes shown and to answer them. Reports are logged between fences in _ts.log and sent
 * as three requests: user, header and message first, then version and trace, then modules and
 * processes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

#include "ErrorReports.h"
#include "LocalHttpServer.h"
#include "Strings/ErrorReportText.h"
#include "Strings/TsErrorCatcher.h"
#include "Strings/TsLog.h"
#include "Strings/TsMaker.h"
#include "Strings/TsSharedData.h"
#include "Strings/TsWindowCommon.h"
#include "TestUtil.h"
#include "UiDriver.h"
#include "framework/Exceptions.h"

using testutil::CRealErrorReports;
using testutil::CTempDir;

namespace {

// The caption and the fixed start and end of the question box that asks whether to send a report.
const char kSystemErrorCaption[] = "Tessaly System Error";
const char kQuestionStart[] =
    "This is an internal error report. Please click Yes and it will be sent to Tessaly server.\n"
    "No personal information will be sent, only the technical data to help us fix this bug.\n"
    "If auto send fails, email file _ts.log from your temporary folder to support@norvaneworks.example.\n"
    "You can see where your temp folder is by typing %TEMP% into Address bar of IE browser.\n\n";
const char kQuestionEnd[] = "\nDo you want to send error report to www.norvaneworks.example?";
// The fence written before and after each report in the log.
const char kLogFence[] = "\r\n==================\r\n";

std::string Lines(int nCount, const char* pszText)
{
    std::string s;
    for (int i = 0; i < nCount; ++i)
        s += std::string(pszText) + std::to_string(i) + "\n";
    return s;
}

// The user as the report names it: nobody, whoever is registered.
const char kUserPart[] = "\nName:  Mail: \n";

// A registered user for the time of a test.
class CRegisteredUser {
public:
    // Writes the name and email values under the current user's key. If the key cannot be made,
    // nothing is written, and the later GetUserRegInfo check fails.
    CRegisteredUser()
    {
        HKEY hKey;
        if (::RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &hKey, nullptr) != 0)
            return;
        const char* values[][2] = {{"Name", "Erika Musterfrau"}, {"Email", "erika@mail.example"}};
        for (const auto& v : values)
            ::RegSetValueExA(hKey, v[0], 0, REG_SZ, reinterpret_cast<const BYTE*>(v[1]),
                             static_cast<DWORD>(std::strlen(v[1]) + 1));
        ::RegCloseKey(hKey);
    }
    // RegDeleteKeyA removes the key only because it has no subkeys.
    ~CRegisteredUser() { ::RegDeleteKeyA(HKEY_CURRENT_USER, kKey); }
private:
    static constexpr const char* kKey = "Software\\Norvane Works\\UserReg";
};

// Each test reports into a log of its own and to a server of its own.
class ErrorReportTest : public ::testing::Test {
protected:
    // The log is restarted with /temp= pointing at this test's folder, so _ts.log is written
    // there. The trace is cleared so that it holds only this test's entries.
    void SetUp() override
    {
        ASSERT_TRUE(m_server.Listening());
        TsLogReset();
        const std::string sCmd = "/temp=\"" + m_dir.Path() + "\"";
        TsLogStart(sCmd.c_str());
        ASSERT_TRUE(TsLogIsStarted());
        TsTraceReset();
    }
    void TearDown() override { TsLogReset(); }

    std::string Endpoint() const { return m_server.Url("/tserror"); }

    // The reports appended to the log, each without its fences.
    std::vector<std::string> LoggedReports() const
    {
        // A report lies between an opening fence and the next fence. The search goes on after that
        // closing fence, so a closing fence is never read as the opening of the next report. A
        // report that is never closed is left out.
        std::vector<std::string> reports;
        const std::string sLog = testutil::ReadFileOrEmpty(m_dir / "_ts.log");
        size_t nPos = 0;
        for (;;) {
            size_t nStart = sLog.find(kLogFence, nPos);
            if (nStart == std::string::npos)
                break;
            nStart += std::strlen(kLogFence);
            size_t nEnd = sLog.find(kLogFence, nStart);
            if (nEnd == std::string::npos)
                break;
            reports.push_back(sLog.substr(nStart, nEnd - nStart));
            nPos = nEnd + std::strlen(kLogFence);
        }
        return reports;
    }

    // The query part of each request the server got, already decoded.
    std::vector<std::string> Queries() const
    {
        std::vector<std::string> queries;
        for (const std::string& sTarget : m_server.Targets())
            queries.push_back(CLocalHttpServer::DecodedQuery(sTarget));
        return queries;
    }

    // The length of the whole address that was fetched.
    size_t UrlLength(const std::string& sTarget) const { return m_server.Url("").size() + sTarget.size(); }

    CTempDir m_dir;
    CLocalHttpServer m_server;
};

// Noinline keeps the function as a frame of its own in the reported stack. Volatile keeps the
// increment from being folded away, so the report shows c=7.
__attribute__((noinline)) void AssertInKnownFunction(volatile int* pnValue)
{
    *pnValue += 1;
    TsAssertFail("tests\\unit\\Strings\\TsErrorCatcherTest", 123, *pnValue, "known function");
}

struct FrameLine {
    unsigned nSection = 0;
    unsigned nOffset = 0;
    std::string sModule;
};

// The line must have 4 hex digits, a colon at index 4, 8 hex digits, a space at index 13 and then
// the module name, as in "0001:00000010 strings_tests.exe". sscanf alone would accept shorter
// fields, so the positions are checked too. An empty module still passes, because two fields are
// enough.
bool ParseFrameLine(const std::string& sLine, FrameLine& frame)
{
    char szModule[MAX_PATH] = "";
    if (std::sscanf(sLine.c_str(), "%4X:%8X %259[^\n]", &frame.nSection, &frame.nOffset, szModule) < 2)
        return false;
    frame.sModule = szModule;
    return sLine.size() > 14 && sLine[4] == ':' && sLine[13] == ' ';
}

// A trailing newline does not make an empty last line, but empty lines in the middle are kept.
std::vector<std::string> SplitLines(const std::string& s)
{
    std::vector<std::string> lines;
    size_t nPos = 0;
    while (nPos < s.size()) {
        size_t nEnd = s.find('\n', nPos);
        if (nEnd == std::string::npos)
            nEnd = s.size();
        lines.push_back(s.substr(nPos, nEnd - nPos));
        nPos = nEnd + 1;
    }
    return lines;
}

// Follows e_lfanew from the DOS header to the NT headers and returns the first section's RVA.
// Frame offsets are counted from the start of that section.
DWORD FirstSectionRva(HMODULE hModule)
{
    auto pBase = reinterpret_cast<const BYTE*>(hModule);
    auto pNt = reinterpret_cast<const IMAGE_NT_HEADERS*>(pBase + reinterpret_cast<const IMAGE_DOS_HEADER*>(pBase)->e_lfanew);
    return IMAGE_FIRST_SECTION(pNt)->VirtualAddress;
}

// An exception that offers no message text of its own.
class CNoMessageException : public CException {};

}  // namespace

// The shipped endpoint uses https. CRealErrorReports replaces it only while it is in scope.
TEST(ErrorCatcher, ShippedEndpointIsHttpsAndTestsCanReplaceIt)
{
    EXPECT_EQ(0, std::strncmp(kTsErrorReportEndpoint, "https://", 8)) << kTsErrorReportEndpoint;
    EXPECT_STREQ(kTsErrorReportEndpoint, TsGetErrorReportEndpoint());
    {
        CRealErrorReports real("http://127.0.0.1:1/x");
        EXPECT_STREQ("http://127.0.0.1:1/x", TsGetErrorReportEndpoint());
    }
    EXPECT_STREQ(kTsErrorReportEndpoint, TsGetErrorReportEndpoint());
}

TEST(ErrorCatcher, CodeAddressNamesModuleSectionAndOffset)
{
    // Sleep lies in some section of kernel32. The module name is compared without regard to case.
    HMODULE hKernel = ::GetModuleHandleA("kernel32.dll");
    const void* pSleep = reinterpret_cast<const void*>(::GetProcAddress(hKernel, "Sleep"));
    FrameLine frame;
    ASSERT_TRUE(ParseFrameLine(FormatCodeAddress(pSleep).c_str(), frame));
    EXPECT_GE(frame.nSection, 1u);
    EXPECT_EQ(0, lstrcmpiA("kernel32.dll", frame.sModule.c_str())) << frame.sModule;

    // The first byte of this program's first section.
    HMODULE hSelf = ::GetModuleHandleA(nullptr);
    // The first byte of section 1 is offset 0, and 16 bytes further on is offset 0x10.
    const BYTE* pText = reinterpret_cast<const BYTE*>(hSelf) + FirstSectionRva(hSelf);
    EXPECT_STREQ("0001:00000000 strings_tests.exe\n", FormatCodeAddress(pText));
    EXPECT_STREQ("0001:00000010 strings_tests.exe\n", FormatCodeAddress(pText + 16));

    // Memory of no module.
    std::vector<char> heap(64);
    // An address outside every module gives section 0, offset 0 and an empty module name.
    EXPECT_STREQ("0000:00000000 \n", FormatCodeAddress(heap.data()));
}

TEST(ErrorCatcher, HardAssertionReportsTheStackFromTheFailingFunction)
{
    testutil::ClearRecordedErrorReports();
    volatile int nValue = 6;
    // The assertion throws CUserException and records exactly one report.
    EXPECT_THROW(AssertInKnownFunction(&nValue), CUserException);
    auto reports = testutil::RecordedErrorReports();
    ASSERT_EQ(1u, reports.size());
    const std::string& sReport = reports[0].sMessage;
    ASSERT_EQ(0u, sReport.find("ASSERT\nAssertion failed: c=7 s=known function GetLastError=")) << sReport;
    const size_t nFrames = sReport.find("Line: 123\n");
    ASSERT_NE(std::string::npos, nFrames) << sReport;
    // The frame lines follow the 10 characters of "Line: 123\n".
    std::vector<std::string> lines = SplitLines(sReport.substr(nFrames + 10));
    ASSERT_GE(lines.size(), 3u) << sReport;
    // A report holds at least three and at most 66 frame lines, and it ends with a newline.
    EXPECT_LE(lines.size(), 66u);
    EXPECT_EQ('\n', sReport.back());

    FrameLine first;
    ASSERT_TRUE(ParseFrameLine(lines[0], first)) << lines[0];
    EXPECT_EQ("strings_tests.exe", first.sModule);
    EXPECT_EQ(1u, first.nSection);
    HMODULE hSelf = ::GetModuleHandleA(nullptr);
    const DWORD dwText = FirstSectionRva(hSelf);
#ifdef _WIN64
    // The offset lies within the function, as its unwind record bounds it.
    DWORD64 nImageBase = 0;
    // The function's unwind record gives its begin and end RVAs, which must lie in this program's
    // image.
    PRUNTIME_FUNCTION pFunction = ::RtlLookupFunctionEntry(
        reinterpret_cast<DWORD64>(reinterpret_cast<void*>(&AssertInKnownFunction)), &nImageBase, nullptr);
    ASSERT_NE(nullptr, pFunction);
    ASSERT_EQ(reinterpret_cast<DWORD64>(hSelf), nImageBase);
    const DWORD dwBegin = pFunction->BeginAddress;
    const DWORD dwEnd = pFunction->EndAddress;
#else
    // No unwind records on i686: the offset lies just after the function's start (it is a
    // handful of instructions).
    const DWORD dwBegin = static_cast<DWORD>(reinterpret_cast<const char*>(&AssertInKnownFunction) -
                                             reinterpret_cast<const char*>(hSelf));
    // On i686 a span of 128 bytes after the start stands in for the function's end.
    const DWORD dwEnd = dwBegin + 128;
#endif
    // Frame offsets count from the section, so the section's RVA is subtracted. The frame address
    // must lie past the function's first byte.
    EXPECT_GT(first.nOffset, dwBegin - dwText) << lines[0];
    EXPECT_LE(first.nOffset, dwEnd - dwText) << lines[0];

    // The next frame is this test, in the same module.
    FrameLine second;
    // The second frame is this test function, in the same module.
    ASSERT_TRUE(ParseFrameLine(lines[1], second)) << lines[1];
    EXPECT_EQ("strings_tests.exe", second.sModule);
    EXPECT_EQ(1u, second.nSection);
}

#if defined(__x86_64__)

namespace {

// One unwind code slot: its prolog offset, operation and operation info.
constexpr USHORT Op(BYTE nOffset, BYTE nOp, BYTE nInfo)
{
    // Packs one slot: prolog offset in bits 0-7, operation in bits 8-11, info in bits 12-15. For
    // example, Op(2, kPush, kRbx) is 2 | 0x000 | 0x3000, which is 0x3002.
    return static_cast<USHORT>(nOffset | nOp << 8 | nInfo << 12);
}

// Operation numbers and register numbers as the x64 unwind format encodes them.
enum : BYTE { kPush = 0, kAllocLarge = 1, kAllocSmall = 2, kSetFrame = 3, kSaveNonvol = 4, kSaveXmm = 8 };
enum : BYTE { kRbx = 3, kRbp = 5, kRsi = 6, kRdi = 7, kR12 = 12 };

// Besides the record's input, each case gives the expected frame size, the part of the frame above
// the frame base and the saved reach.
struct UnwindCase {
    const char* name;
    BYTE frameRegister;   // with its offset in 16-byte units
    BYTE frameOffset;
    std::vector<USHORT> codes;
    std::vector<USHORT> parentCodes;   // a chained record when not empty
    bool understood;
    ULONG_PTR frameSize;
    ULONG_PTR aboveFrameBase;
    ULONG_PTR savedReach;
};

// A module of one function in memory: its record, its unwind info (and a chained parent's)
// and code bytes that are no epilog.
class CFakeModule {
public:
    // One 0x400-byte image holds the function entry at 0, the unwind info at 0x40, the parent's
    // info at 0x100 and the code at 0x200. The code is int3 bytes, so the unwinder finds no epilog
    // at the body address.
    explicit CFakeModule(const UnwindCase& c) : m_image(0x400 / sizeof(DWORD))
    {
        BYTE* pBase = Bytes();
        std::memset(pBase + kCode, 0xCC, 0x100);
        Function()->BeginAddress = kCode;
        Function()->EndAddress = kCode + 0x100;
        Function()->UnwindData = kInfo;
        // The parent's function entry is written right after the child's code slots, where the
        // format puts chained info.
        BYTE* pNext = WriteInfo(pBase + kInfo, c.frameRegister, c.frameOffset, c.codes, !c.parentCodes.empty());
        if (!c.parentCodes.empty()) {
            auto pParent = reinterpret_cast<RUNTIME_FUNCTION*>(pNext);
            pParent->BeginAddress = kCode;
            pParent->EndAddress = kCode + 0x100;
            pParent->UnwindData = kParentInfo;
            WriteInfo(pBase + kParentInfo, 0, 0, c.parentCodes, false);
        }
    }
    DWORD64 Base() { return reinterpret_cast<DWORD64>(Bytes()); }
    RUNTIME_FUNCTION* Function() { return reinterpret_cast<RUNTIME_FUNCTION*>(Bytes()); }
    // An address in the function's body, past its prolog.
    DWORD64 BodyAddress() { return Base() + kCode + 0x80; }

private:
    static const DWORD kInfo = 0x40, kParentInfo = 0x100, kCode = 0x200;
    BYTE* Bytes() { return reinterpret_cast<BYTE*>(m_image.data()); }
    static BYTE* WriteInfo(BYTE* p, BYTE nFrameRegister, BYTE nFrameOffset, const std::vector<USHORT>& codes,
                           bool bChained)
    {
        // Version 1 in the low three bits, with the flags above them.
        p[0] = static_cast<BYTE>(1 | (bChained ? UNW_FLAG_CHAININFO : 0) << 3);
        p[1] = codes.empty() ? 0 : static_cast<BYTE>(codes[0] & 0xFF);   // the last code ends the prolog
        p[2] = static_cast<BYTE>(codes.size());
        p[3] = static_cast<BYTE>(nFrameRegister | nFrameOffset << 4);
        std::memcpy(p + 4, codes.data(), codes.size() * sizeof(USHORT));
        // The code array is padded to an even slot count, so 3 codes take 4 slots and the next
        // entry starts at p + 12.
        return p + 4 + ((codes.size() + 1) & ~size_t(1)) * sizeof(USHORT);
    }
    std::vector<DWORD> m_image;
};

}  // namespace

// Hand-made records of the usual prologs, as the stack walk reads them and as the system's
// unwinder then takes the frame apart on a stack whose every word tells its own offset: the
// caller's stack pointer and return address are where the record says, and every word the
// unwinder read lies below the end that the walk lets it read up to.
TEST(ErrorCatcher, UnwindRecordsGiveTheFrameTheSystemUnwinds)
{
    // Worked sizes: small alloc info 4 means (4+1)*8 = 0x28, plus one push makes 0x30. Large alloc
    // info 0 takes the next slot times 8, and info 1 takes the next two slots as a 32-bit count,
    // 0x10010. Saving rsi at slot 0x48/8 reaches 0x48 + 8 = 0x50. Saving xmm6 at 0x20 reaches
    // 0x30. A chain adds the parent's two pushes to the child's 0x20. A large alloc missing its
    // second slot, or a frame register with no set-frame code, is refused.
    static const UnwindCase kCases[] = {
        {"push rbp; push rbx", 0, 0, {Op(2, kPush, kRbx), Op(1, kPush, kRbp)}, {}, true, 16, 16, 0},
        {"push rsi; sub rsp,28h", 0, 0, {Op(5, kAllocSmall, 4), Op(1, kPush, kRsi)}, {}, true, 0x30, 0x30, 0},
        {"sub rsp,1000h", 0, 0, {Op(7, kAllocLarge, 0), 0x1000 / 8}, {}, true, 0x1000, 0x1000, 0},
        {"sub rsp,10010h", 0, 0, {Op(7, kAllocLarge, 1), 0x0010, 0x0001}, {}, true, 0x10010, 0x10010, 0},
        // The frame set before the allocation: the unwinder goes on from the frame register,
        // so the allocation lies below the frame base.
        {"push rbp; mov rbp,rsp; sub rsp,40h", kRbp, 0,
         {Op(8, kAllocSmall, 7), Op(4, kSetFrame, 0), Op(1, kPush, kRbp)}, {}, true, 0x48, 8, 0},
        {"push rbx; sub rsp,20h; lea rbp,[rsp+20h]", kRbp, 2,
         {Op(10, kSetFrame, 0), Op(5, kAllocSmall, 3), Op(1, kPush, kRbx)}, {}, true, 0x28, 0x28, 0},
        // Saved into the frame, and into the caller's home area above the return address.
        {"push rbp; sub rsp,30h; mov [rsp+28h],rbx; mov [rsp+48h],rsi", 0, 0,
         {Op(14, kSaveNonvol, kRsi), 0x48 / 8, Op(10, kSaveNonvol, kRbx), 0x28 / 8, Op(5, kAllocSmall, 5),
          Op(1, kPush, kRbp)},
         {}, true, 0x38, 0x38, 0x50},
        {"sub rsp,38h; movaps [rsp+20h],xmm6", 0, 0, {Op(9, kSaveXmm, 6), 0x20 / 16, Op(4, kAllocSmall, 6)}, {},
         true, 0x38, 0x38, 0x30},
        {"chained: push rdi; push r12 | sub rsp,20h", 0, 0, {Op(4, kAllocSmall, 3)},
         {Op(3, kPush, kR12), Op(1, kPush, kRdi)}, true, 0x30, 0x30, 0},
        {"large allocation cut short", 0, 0, {Op(7, kAllocLarge, 1), 0x0010}, {}, false, 0, 0, 0},
        {"frame register that no code sets", kRbp, 0, {Op(1, kPush, kRbp)}, {}, false, 0, 0, 0},
    };
    const DWORD64 kTag = 0x5A5A000000000000ull;   // a stack word holds kTag + its offset from the base
    for (const UnwindCase& c : kCases) {
        SCOPED_TRACE(c.name);
        CFakeModule module(c);
        TsUnwindFrame frame;
        // When TsReadUnwindFrame does not understand a record, it returns false, and that case
        // stops there.
        ASSERT_EQ(c.understood, TsReadUnwindFrame(module.Base(), module.Function(), frame));
        if (!c.understood)
            continue;
        EXPECT_EQ(c.frameRegister, frame.nFrameRegister);
        EXPECT_EQ(c.frameOffset * 16u, frame.nFrameOffset);
        EXPECT_EQ(c.codes[0] & 0xFFu, frame.dwPrologSize);
        EXPECT_EQ(c.frameSize, frame.nFrameSize);
        EXPECT_EQ(c.aboveFrameBase, frame.nFrameSizeAboveFrameBase);
        EXPECT_EQ(c.savedReach, frame.nSavedReach);

        // The stack: 256 bytes below the base (what a function with a frame register may
        // allocate at run time), then the frame and room above it.
        const size_t nBelow = 0x100;
        // 256 bytes below the base, the frame itself and 256 bytes above it, counted in 8-byte
        // words.
        std::vector<DWORD64> stack((nBelow + c.frameSize + 0x100) / 8);
        const DWORD64 nBase = reinterpret_cast<DWORD64>(stack.data()) + nBelow;
        // Each word holds kTag plus its offset from the base, so the word at base + 0x30 holds
        // kTag + 0x30. The words below the base wrap to large offsets.
        for (size_t i = 0; i < stack.size(); ++i)
            stack[i] = kTag + (i * 8 - nBelow);
        CONTEXT ctx = {};
        ctx.ContextFlags = CONTEXT_FULL;
        ctx.Rip = module.BodyAddress();
        // With a frame register, rsp starts 256 bytes below the base and that register points at
        // base + offset * 16. Without one, rsp is the base.
        ctx.Rsp = c.frameRegister ? nBase - nBelow : nBase;
        if (c.frameRegister)
            (&ctx.Rax)[c.frameRegister] = nBase + c.frameOffset * 16u;
        // The bytes above the base the unwinder may read: up to the return address past the frame,
        // or further where a register was saved higher.
        const ULONG_PTR nReach = c.frameRegister ? std::max(frame.nFrameSizeAboveFrameBase + 8, frame.nSavedReach)
                                                 : std::max(frame.nFrameSize + 8, frame.nSavedReach);
        const CONTEXT before = ctx;
        PVOID pHandlerData = nullptr;
        DWORD64 nEstablisher = 0;
        ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, module.Base(), ctx.Rip, module.Function(), &ctx, &pHandlerData,
                           &nEstablisher, nullptr);
        // The caller's rsp is just past the return address, and the restored rip is the tag word
        // found there.
        EXPECT_EQ(nBase + frame.nFrameSizeAboveFrameBase + 8, ctx.Rsp);
        EXPECT_EQ(kTag + frame.nFrameSizeAboveFrameBase, ctx.Rip);
        // Every register the unwinder restored came from a word below the reach.
        for (int r = 0; r < 16; ++r) {
            const DWORD64 nValue = (&ctx.Rax)[r];
            // Rsp and registers the unwind left untouched are skipped.
            if (r == 4 || nValue == (&before.Rax)[r])
                continue;
            SCOPED_TRACE(r);
            ASSERT_EQ(kTag, nValue & 0xFFFF000000000000ull);
            // The tag gives the word's offset, and the whole 8-byte word must end within the
            // reach.
            EXPECT_LE(static_cast<ULONG_PTR>(nValue - kTag) + 8, nReach);
        }
        // Only the xmm6 case saves an XMM register. Its 16 bytes at 0x20 must lie within the
        // reach.
        if (((c.codes[0] >> 8) & 0x0F) == kSaveXmm) {
            EXPECT_EQ(kTag + 0x20, ctx.Xmm6.Low);
            EXPECT_LE(0x20u + 16, nReach);
        }
    }
}

#endif

// A CUserException is not reported. A memory exception gives "Out of memory." with the memory flag
// set. An exception without a message reports the last error in hex, so 0x57 shows as 57.
TEST(ErrorCatcher, FrameworkExceptionsAreReportedUnlessTheUserWasTold)
{
    struct Case {
        const char* name;
        const CException* exception;
        const char* expected;   // null: nothing reported
        bool memory;
    };
    const CUserException user;
    const CMemoryException memory;
    const CNoMessageException noMessage;
    const Case kCases[] = {
        {"user", &user, nullptr, false},
        {"memory", &memory, "Out of memory.", true},
        {"no message", &noMessage, "Unknown error: LastError=57", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        testutil::ClearRecordedErrorReports();
        ::SetLastError(0x57);
        ReportFrameworkException(*c.exception);
        auto reports = testutil::RecordedErrorReports();
        if (!c.expected) {
            EXPECT_TRUE(reports.empty());
            continue;
        }
        ASSERT_EQ(1u, reports.size());
        EXPECT_EQ(c.expected, reports[0].sMessage);
        EXPECT_EQ(c.memory, reports[0].bMemoryFull);
        EXPECT_TRUE(reports[0].bShowDuplicates);
        EXPECT_FALSE(reports[0].bDontAsk);
    }
}

// After TsResetLastReport, the same message shown twice gets a second box only when duplicates are
// allowed. The log holds 3 reports, one box per report, so the suppressed repeat is not logged.
TEST_F(ErrorReportTest, SameMessageIsShownOnceUnlessDuplicatesAreAsked)
{
    struct Case {
        bool showDuplicates;
        size_t boxes;
    };
    static const Case kCases[] = {{false, 1}, {true, 2}};
    CRealErrorReports real(Endpoint());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.showDuplicates);
        TsResetLastReport();
        // Every box is answered No, so nothing is sent.
        CUiDriver ui(CUiDriver::Press(IDNO));
        TsReportBadError("The same message", false, c.showDuplicates, false);
        TsReportBadError("The same message", false, c.showDuplicates, false);
        EXPECT_EQ(c.boxes, ui.Boxes().size());
    }
    EXPECT_TRUE(m_server.Targets().empty()) << "the user said no";
    EXPECT_EQ(3u, LoggedReports().size());
}

TEST_F(ErrorReportTest, MemoryExhaustedShowsOnlyTheMemoryTextAndLogsTheReport)
{
    CRealErrorReports real(Endpoint());
    bool bCreated = false;
    DWORD dwError = 0;
    // The counter checks run only when the shared data could be joined.
    const bool bConnected = TsConnectSharedData(bCreated, dwError);
    if (bConnected)
        g_pTsSharedData->dwOutOfMemory = 0;

    CUiDriver ui;
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    TsReportBadError("Allocation failed", false, false, false);

    auto boxes = ui.Boxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ("Out of Resources/Memory", boxes[0].caption);
    EXPECT_EQ(kTsOutOfMemoryTrouble.pszText, boxes[0].Text());
    EXPECT_TRUE(m_server.Targets().empty());
    auto logged = LoggedReports();
    ASSERT_EQ(1u, logged.size());
    EXPECT_NE(std::string::npos, logged[0].find("\nOUT OF MEMORY\nAllocation failed\n")) << logged[0];
    EXPECT_NE(std::string::npos, logged[0].find("*Processes*: ")) << logged[0];
    if (bConnected) {
        EXPECT_EQ(1u, g_pTsSharedData->dwOutOfMemory);
        g_pTsSharedData->dwOutOfMemory = 0;
        TsDisconnectShared();
    }
}

// The same small DLL is loaded under two file names. The first name gives a caption blaming other
// software and its own text, while the second leaves the usual question. Both names appear in the
// logged module list, followed by a space.
TEST_F(ErrorReportTest, KnownModulesAreMatchedInExactCase)
{
    struct Case {
        const char* fileName;
        const char* caption;
        const char* textStart;
    };
    static const Case kCases[] = {
        {"shw95dll.dll", "Exception in Tessaly caused by Others", "You have Kensington Mouse Works software\n"},
        {"GDIWXP.DLL", kSystemErrorCaption, kQuestionStart},
    };
    CRealErrorReports real(Endpoint());
    const std::string sLibrary = testutil::ModuleFolder() + "\\tsver_small.dll";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.fileName);
        const std::string sCopy = m_dir / c.fileName;
        ASSERT_TRUE(::CopyFileA(sLibrary.c_str(), sCopy.c_str(), FALSE));
        HMODULE hModule = ::LoadLibraryA(sCopy.c_str());
        ASSERT_NE(nullptr, hModule);
        CUiDriver ui(CUiDriver::Press(IDNO));
        TsTraceReset();   // the trace must not name the module of an earlier case
        TsReportBadError("A report with a module loaded", false, true, false);
        ::FreeLibrary(hModule);
        auto boxes = ui.Boxes();
        ASSERT_EQ(1u, boxes.size());
        EXPECT_EQ(c.caption, boxes[0].caption);
        EXPECT_EQ(0u, boxes[0].Text().find(c.textStart)) << boxes[0].Text();
        auto logged = LoggedReports();
        ASSERT_FALSE(logged.empty());
        EXPECT_NE(std::string::npos, logged.back().find(std::string(c.fileName) + " ")) << "in the module list";
    }
    EXPECT_TRUE(m_server.Targets().empty());
}

// The box shows the logged report in its shortened form between the fixed question texts. The
// 200-character line appears as 80 characters, and answering Yes sends the three requests.
TEST_F(ErrorReportTest, QuestionShowsTheShortenedReportAndYesSendsIt)
{
    CRealErrorReports real(Endpoint());
    const std::string sMessage = std::string(200, 'w') + "\n" + Lines(40, "line ");
    CUiDriver ui(CUiDriver::Press(IDYES));
    TsReportBadError(sMessage.c_str(), false, false, false);

    auto logged = LoggedReports();
    ASSERT_EQ(1u, logged.size());
    auto boxes = ui.Boxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(kSystemErrorCaption, boxes[0].caption);
    EXPECT_EQ(kQuestionStart + ShortenReportForDisplay(logged[0]) + kQuestionEnd, boxes[0].Text());
    EXPECT_NE(std::string::npos, boxes[0].Text().find("\n" + std::string(80, 'w') + "\nline 0\n"));
    EXPECT_EQ(3u, m_server.Targets().size());
}

TEST_F(ErrorReportTest, DontAskSendsTheThreeRequestsWithoutAQuestion)
{
    CRegisteredUser registered;
    TsUserRegInfo user;
    // The registered values can be read back, so the later checks show that they exist and are
    // still never sent.
    ASSERT_TRUE(GetUserRegInfo(user));
    ASSERT_STREQ("Erika Musterfrau", user.sName.c_str());
    CRealErrorReports real(Endpoint());
    CUiDriver ui;
    // A trace entry to look for in the second request.
    TsTrace("MARK\n", "marker\n");
    TsReportBadError("Short message (with parentheses)", false, false, true);
    EXPECT_TRUE(ui.Boxes().empty());

    auto queries = Queries();
    ASSERT_EQ(3u, queries.size());
    auto logged = LoggedReports();
    ASSERT_EQ(1u, logged.size());
    // Each request starts with the encoded user part, "%0AName:%20", right after the endpoint
    // path.
    for (const std::string& sTarget : m_server.Targets())
        EXPECT_EQ(0u, sTarget.find("/tserror?%0AName:%20")) << sTarget;

    // No request names the registered user, and none stays in the URL cache.
    for (const std::string& sQuery : queries) {
        EXPECT_EQ(std::string::npos, sQuery.find("Musterfrau")) << sQuery;
        EXPECT_EQ(std::string::npos, sQuery.find("erika@")) << sQuery;
    }
    EXPECT_EQ(std::vector<std::string>{}, testutil::CachedUrlsWith(Endpoint()));

    // First: the (empty) user, then the report's header and the message.
    const std::string sUser = kUserPart;
    ASSERT_EQ(0u, queries[0].find(sUser)) << queries[0];
    const std::string sHeaderAndMessage = queries[0].substr(sUser.size());
    EXPECT_EQ(0u, logged[0].find(sHeaderAndMessage));
    // The header starts with the date stamp.
    EXPECT_EQ(0u, sHeaderAndMessage.find(GetDateStamp().c_str()));
    EXPECT_EQ("\nShort message (with parentheses)",
              sHeaderAndMessage.substr(sHeaderAndMessage.size() - 33));

    // Second: the version and the trace, newest text last.
    const std::string sVersion = sUser + "V 6.10.2 \n";
    ASSERT_EQ(0u, queries[1].find(sVersion + "*MiniTr:*\n")) << queries[1];
    EXPECT_NE(std::string::npos, queries[1].find("MARK\n"));
    // The trace entry holds the start of the message, here its first 20 characters, followed by
    // '|'.
    EXPECT_NE(std::string::npos, queries[1].find("BADE: mf=0 sd=0 msg=Short message (with |\n"));
    // The trace ends with "BADR: 1 1", the first request and its result 1. The second request is
    // built after the first one was answered.
    EXPECT_EQ("BADR: 1 1\n", queries[1].substr(queries[1].size() - 10));

    // Third: the processes and modules.
    ASSERT_EQ(0u, queries[2].find(sVersion + "*Modules*: ")) << queries[2];
    EXPECT_NE(std::string::npos, queries[2].find("strings_tests.exe ")) << queries[2];
    EXPECT_NE(std::string::npos, queries[2].find("\n*Processes*: ")) << queries[2];

    CString sTrace;
    TsGetTraceText(sTrace);
    // After the third request succeeds, BAD- follows it in the trace.
    EXPECT_NE(-1, sTrace.Find("BADR: 3 1\n")) << sTrace.c_str();
    EXPECT_NE(-1, sTrace.Find("BAD-\n", sTrace.Find("BADR: 3 1\n"))) << sTrace.c_str();
}

TEST_F(ErrorReportTest, RequestsKeepToTheLimitAndTheTraceKeepsItsNewestPart)
{
    CRealErrorReports real(Endpoint());
    for (int i = 0; i < 100; ++i)
        TsTrace("TRC %04d\n", "trace line %04d\n", i);
    // 100 trace lines and a 3000-character message are more than the requests can hold.
    TsReportBadError(std::string(3000, 'm').c_str(), false, false, true);

    auto targets = m_server.Targets();
    ASSERT_EQ(3u, targets.size());
    // The first two requests are filled to exactly kTsReportRequestLimit, counting the whole URL.
    EXPECT_EQ(kTsReportRequestLimit, UrlLength(targets[0]));
    EXPECT_EQ(kTsReportRequestLimit, UrlLength(targets[1]));
    const std::string sSecond = CLocalHttpServer::DecodedQuery(targets[1]);
    EXPECT_EQ("BADR: 1 1\n", sSecond.substr(sSecond.size() - 10));
    EXPECT_NE(std::string::npos, sSecond.find("TRC 0099\n"));
    // The trace request keeps the newest lines and drops the oldest.
    EXPECT_EQ(std::string::npos, sSecond.find("TRC 0010\n")) << "the oldest part is left out";
    EXPECT_LE(UrlLength(targets[2]), kTsReportRequestLimit);
}

TEST_F(ErrorReportTest, FailedFirstRequestTellsTheUserAndTheOthersAreStillTried)
{
    // Nothing listens on the unused port, so every request fails.
    const std::string sEndpoint =
        "http://127.0.0.1:" + std::to_string(CLocalHttpServer::UnusedPort()) + "/tserror";
    CRealErrorReports real(sEndpoint);
    CUiDriver ui;
    TsReportBadError("Nobody listens", false, false, true);

    auto boxes = ui.Boxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(kSystemErrorCaption, boxes[0].caption);
    const std::string sText = boxes[0].Text();
    // A failed first request shows one box with the connection error and the endpoint's address.
    EXPECT_EQ(0u, sText.find("Cannot connect to " + sEndpoint + ":\nCannot connect to server: ")) << sText;
    const std::string sEnd = "\nPlease report this to support@norvaneworks.example";
    EXPECT_EQ(sEnd, sText.substr(sText.size() - sEnd.size()));

    CString sTrace;
    TsGetTraceText(sTrace);
    // All three requests are still tried, each with result 0.
    EXPECT_NE(-1, sTrace.Find("BADR: 1 0\n")) << sTrace.c_str();
    EXPECT_NE(-1, sTrace.Find("BADR: 2 0\n")) << sTrace.c_str();
    EXPECT_NE(-1, sTrace.Find("BADR: 3 0\n")) << sTrace.c_str();
}
