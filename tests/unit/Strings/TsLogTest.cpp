/*
 * Exercises the process-wide setup log and the helpers around it: stamped line formatting, a log
 * that starts once in the folder named by a "/temp=" command-line value and then appends through
 * the handle it opened, removal of stale logs, command-line value parsing, path and search
 * helpers, the in-memory trace ring, soft and hard assertions, and error and time text. The log
 * keeps its state between tests, so each test that starts it calls TsLogReset before starting and
 * again when done, which releases the file.
 */
#include <gtest/gtest.h>

#include "Strings/TsLog.h"
#include "ErrorReports.h"
#include "TestUtil.h"
#include "framework/Exceptions.h"

#include <string>

using testutil::CTempDir;

TEST(TsLog, StampedLineFormat)
{
    // Zero every field so that only the fields set below can affect the stamp.
    SYSTEMTIME st = {};
    st.wYear = 2009; st.wMonth = 12; st.wDay = 6;
    st.wHour = 14; st.wMinute = 3; st.wSecond = 27; st.wMilliseconds = 512;
    // The stamp is day, month and two-digit year, then the time to the millisecond, then the code
    // in hex in brackets. The two texts are joined by one space, so the trailing blank of "Unpack
    // " gives two spaces before "file.dll". The line ends in CRLF.
    EXPECT_STREQ("06-12-09 14:03:27.512 [2F] Unpack  file.dll\r\n", TsLogFormatLine(st, "Unpack ", "file.dll", 0x2F));
    st.wYear = 1999;
    // Null texts print as empty and code 0 prints as "[0]", so the line ends in two spaces and a
    // line end. Only the last two digits of the year appear.
    EXPECT_STREQ("06-12-99 14:03:27.512 [0]  \r\n", TsLogFormatLine(st, nullptr, nullptr, 0));
    // A line longer than the buffer is cut at 4096 characters and loses its line end.
    std::string sLong(5000, 'x');
    // 5000 characters of text overflow the buffer. The result is cut to exactly 4096, and the last
    // kept character is still text, so no CRLF is squeezed in.
    CString s = TsLogFormatLine(st, sLong.c_str(), "", 1);
    EXPECT_EQ(4096, s.GetLength());
    EXPECT_EQ('x', s[4095]);
}

// The log is process-wide and starts once, so one test covers the whole life of it.
TEST(TsLog, StartsOnceInTheTempOptionFolderAndAppends)
{
    // A log started by an earlier test would make the start below a no-op.
    TsLogReset();
    CTempDir dir;
    // "/tempdir=x" comes before the real option, and "/temp" is a prefix of it.
    std::string cmd = "/tempdir=x /temp=\"" + dir.Path() + "\\\" /other";
    // The first occurrence of "/temp" is "/tempdir", which has no "=" right after it.
    char szValue[256];
    // The search does not move past that first match to the real "/temp=" later on, so the lookup
    // fails as a whole.
    EXPECT_FALSE(GetCmdLineValue(cmd.c_str(), "/temp", szValue, sizeof(szValue)));

    // The quoted value ends in a backslash. The log path checked below still has a single
    // separator before "_ts.log".
    cmd = "/temp=\"" + dir.Path() + "\\\" kill";
    TsLogStart(cmd.c_str());
    // A second start is ignored: the path stays in the first folder, and the header is written
    // only once.
    TsLogStart("/temp=c:\\elsewhere");
    // TRUE writes a stamped line. FALSE writes only the first text, with no stamp and no line end,
    // and drops the second text and the code, as the expected "raw text|end" shows.
    TsLogWrite("Step ", "detail", 0x10, TRUE);
    TsLogWrite("raw text", "ignored", 5, FALSE);
    TsLogWriteRaw("|end");

    const std::string sLog = dir / "_ts.log";
    EXPECT_STREQ(sLog.c_str(), TsLogGetPath());
    std::string text = testutil::ReadFileOrEmpty(sLog);
    // The header, two line ends and three stars, sits at the very start of the file.
    ASSERT_EQ(0u, text.find("\n\n***\n"));
    EXPECT_EQ(std::string::npos, text.find("***", 6)) << "the header is written once";
    EXPECT_NE(std::string::npos, text.find("[0] TsSetup started from "));
    // The command line is logged exactly as passed, quotes and all.
    EXPECT_NE(std::string::npos, text.find("[0] TsSetup command line " + cmd + "\r\n"));
    EXPECT_NE(std::string::npos, text.find("[10] Step  detail\r\nraw text|end"));
    // The log is held, but others may still delete it meanwhile.
    EXPECT_TRUE(::DeleteFileA(sLog.c_str()));
    // Releases the log handle so later tests can start it again.
    TsLogReset();
}

// Lines go through the handle the start opened: a log replaced by a hard link to another
// file after the start is not written through.
TEST(TsLog, LaterLinesNeverLookThePathUpAgain)
{
    // Two separate temp folders, so that the hard link crosses from the log's folder to a file the
    // log must not touch.
    CTempDir dir;
    CTempDir outside;
    const std::string sOther = outside / "other.txt", sLog = dir / "_ts.log";
    ASSERT_TRUE(testutil::WriteFileBytes(sOther, "somebody else's"));
    TsLogReset();
    TsLogStart(("/temp=\"" + dir.Path() + "\"").c_str());
    ASSERT_STREQ(sLog.c_str(), TsLogGetPath());
    // The rename succeeds while the log is open, so the log's handle allows others to delete or
    // rename it.
    ASSERT_TRUE(::MoveFileA(sLog.c_str(), (sLog + ".old").c_str()));
    // A new name "_ts.log" now points at the other file. A writer that opened by path again would
    // write into it.
    ASSERT_TRUE(::CreateHardLinkA(sLog.c_str(), sOther.c_str(), nullptr));
    TsLogWrite("Step ", "after the swap", 0, TRUE);
    // The other file is untouched, and the line went to the renamed original, which the open
    // handle still refers to.
    EXPECT_EQ("somebody else's", testutil::ReadFileOrEmpty(sOther));
    EXPECT_NE(std::string::npos, testutil::ReadFileOrEmpty(sLog + ".old").find("[0] Step  after the swap"));
    TsLogReset();
    ::DeleteFileA(sLog.c_str());
    ::DeleteFileA((sLog + ".old").c_str());
}

// A log left in the folder as a hard link to another file, or a log folder reached through
// a link: the other file is never written.
TEST(TsLog, NeverWritesThroughALink)
{
    CTempDir dir;
    CTempDir outside;
    const std::string sOther = outside / "other.txt";
    ASSERT_TRUE(testutil::WriteFileBytes(sOther, "somebody else's"));
    // The log's name in the folder already exists as a second name of a file outside.
    ASSERT_TRUE(::CreateHardLinkA((dir / "_ts.log").c_str(), sOther.c_str(), nullptr));
    // "linked" is a folder link into the outside folder.
    ASSERT_TRUE(testutil::MakeFolderLink(dir / "linked", outside.Path()));
    TsLogReset();
    TsLogStart(("/temp=\"" + dir / "linked" + "\"").c_str());
    // The start refuses the linked folder and settles elsewhere, so the path does not lie under
    // it.
    EXPECT_EQ(std::string::npos, std::string(TsLogGetPath().c_str()).find(dir / "linked")) << "the next place";
    TsLogWrite("Step ", "detail", 0, TRUE);
    // Lists the outside folder without the dot entries. Exactly "other.txt" means the start
    // created no log behind the link.
    EXPECT_EQ((std::vector<std::string>{"other.txt"}), [&] {
        std::vector<std::string> v;
        WIN32_FIND_DATAA fd;
        HANDLE h = ::FindFirstFileA((outside / "*").c_str(), &fd);
        do
            if (fd.cFileName[0] != '.')
                v.push_back(fd.cFileName);
        while (h != INVALID_HANDLE_VALUE && ::FindNextFileA(h, &fd));
        ::FindClose(h);
        return v;
    }()) << "nothing made behind the link";
    TsLogReset();
    // The plain folder, but its "_ts.log" is the hard link made above.
    TsLogStart(("/temp=\"" + dir.Path() + "\"").c_str());
    TsLogWrite("Step ", "detail", 0, TRUE);
    // The outside file keeps its bytes while "_ts.log" holds the new line, so the start replaced
    // the link name with a file of its own instead of writing into it.
    EXPECT_EQ("somebody else's", testutil::ReadFileOrEmpty(sOther));
    EXPECT_NE(std::string::npos, testutil::ReadFileOrEmpty(dir / "_ts.log").find("[0] Step  detail"));
    TsLogReset();
    ::DeleteFileA((dir / "_ts.log").c_str());
    testutil::RemoveFolderLink(dir / "linked");
}

// TsLogDeleteOld looks at "_ts.log" in the user's temp folder, so the test writes there and sets
// the file's times by hand.
TEST(TsLog, DeleteOldKeepsADayOldTemporaryLog)
{
    char szTemp[MAX_PATH];
    ::GetTempPathA(MAX_PATH, szTemp);
    const std::string sLog = std::string(szTemp) + "_ts.log";

    // Writes a fresh log, then backdates its creation and access times by hoursCreate and its
    // last-write time by hoursWrite.
    auto writeWithAge = [&](double hoursCreate, double hoursWrite) {
        ASSERT_TRUE(testutil::WriteFileBytes(sLog, "old"));
        FILETIME now;
        ::GetSystemTimeAsFileTime(&now);
        auto ago = [&](double hours) {
            ULARGE_INTEGER u;
            u.LowPart = now.dwLowDateTime;
            u.HighPart = now.dwHighDateTime;
            // FILETIME counts 100-nanosecond ticks, 10^7 per second, so one hour is 3600 * 10^7 =
            // 36,000,000,000 ticks. For example, 23 hours is 828,000,000,000 ticks.
            u.QuadPart -= static_cast<ULONGLONG>(hours * 36000000000.0);
            FILETIME ft;
            ft.dwLowDateTime = u.LowPart;
            ft.dwHighDateTime = u.HighPart;
            return ft;
        };
        FILETIME c = ago(hoursCreate), w = ago(hoursWrite);
        HANDLE h = ::CreateFileA(sLog.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        // The arguments are creation, last access and last write, so the access time goes back as
        // far as the creation time.
        ASSERT_TRUE(::SetFileTime(h, &c, &c, &w));
        ::CloseHandle(h);
    };

    // Created 30 hours ago but written 23 hours ago. One time is inside a day, and that is enough
    // to keep the file.
    writeWithAge(30, 23);
    TsLogDeleteOld();
    EXPECT_TRUE(testutil::FileExists(sLog)) << "written 23 hours ago: kept";

    // Every time is now more than 24 hours back.
    writeWithAge(30, 25);
    TsLogDeleteOld();
    EXPECT_FALSE(testutil::FileExists(sLog)) << "all three times older than a day: deleted";
}

// The old logs are deleted where they lie, never through a link: a shared C:\_ts that another
// user made a link to a folder of theirs keeps that folder's _ts.log.
TEST(TsLog, DeleteOldNeverDeletesThroughALink)
{
    char szWin[MAX_PATH];
    // More than two characters means the first two are the drive letter and its colon.
    ASSERT_GT(::GetWindowsDirectoryA(szWin, MAX_PATH), 2u);
    // The "_ts" folder at the root of the system drive.
    const std::string sShared = std::string(szWin, 2) + "\\_ts";
    // The test would make and then remove a link at that name, so it never runs over a folder that
    // is already there.
    if (::GetFileAttributesA(sShared.c_str()) != INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << sShared << " is there already";
    CTempDir theirs;
    ASSERT_TRUE(testutil::WriteFileBytes(theirs / "_ts.log", "theirs"));
    ASSERT_TRUE(testutil::MakeFolderLink(sShared, theirs.Path()));
    // The old-log sweep runs while "_ts" is a link to a folder of the test's own.
    TsLogDeleteOld();
    testutil::RemoveFolderLink(sShared);
    // The log behind the link still holds its bytes, so the sweep did not delete through the link.
    EXPECT_EQ("theirs", testutil::ReadFileOrEmpty(theirs / "_ts.log"));
}

TEST(TsLog, WritableTempFolderHasNoTrailingBackslash)
{
    CString s;
    // GetWritableTempFolder fills the string and reports success.
    ASSERT_TRUE(GetWritableTempFolder(s));
    ASSERT_FALSE(s.IsEmpty());
    EXPECT_NE('\\', s[s.GetLength() - 1]);
    EXPECT_TRUE(IsFolderWritable(s));
    // A folder that does not exist is reported as not writable, with no error raised.
    EXPECT_FALSE(IsFolderWritable("c:\\no\\such\\folder"));
}

// One lookup case. size is the buffer size passed, so the value is cut to size - 1 characters.
// rest is the offset just past the value in the command line. It stays -1 when nothing is found,
// because the test preloads -1.
struct CmdValueCase {
    const char* cmdLine;
    const char* key;
    int size;
    bool found;
    const char* value;
    int rest;
};
// Rest offsets, worked out: "/temp=" is 6 characters, so "c:\\x" ends at 10. The quoted value
// starts at 7 and is 13 characters long, so its closing quote is at 20 and rest is 21. A value cut
// to "abc" by size 4 still gives rest 12, the end of the whole value. An unquoted-to-end value
// gives 19, the string length. The key matches without regard to case, and a key with no "=" after
// it does not count.
static const CmdValueCase kCmdValueCases[] = {
    {"/temp=c:\\x kill", "/temp", 256, true, "c:\\x", 10},
    {"/TEMP=\"c:\\my folder\\\" next", "/temp", 256, true, "c:\\my folder\\", 21},
    {"/temp=abcdef", "/temp", 4, true, "abc", 12},
    {"/temp", "/temp", 256, false, "", -1},
    {"/temp c:\\x", "/temp", 256, false, "", -1},
    {"/temp=\"unterminated", "/temp", 256, true, "unterminated", 19},
    {"nothing here", "/temp", 256, false, "", -1},
};

TEST(TsLog, GetCmdLineValue)
{
    for (const CmdValueCase& c : kCmdValueCases) {
        SCOPED_TRACE(c.cmdLine);
        char szValue[256] = "";
        int nRest = -1;
        EXPECT_EQ(c.found, GetCmdLineValue(c.cmdLine, c.key, szValue, c.size, nullptr, &nRest));
        EXPECT_STREQ(c.value, szValue);
        EXPECT_EQ(c.rest, nRest);
    }
    char sz[8];
    // A null command line, or a null output buffer, fails instead of being read.
    EXPECT_FALSE(GetCmdLineValue(nullptr, "/temp", sz, sizeof(sz)));
    EXPECT_FALSE(GetCmdLineValue("/temp=x", "/temp", nullptr, 8));
}

TEST(TsLog, FindNoCaseAndAbsolutePaths)
{
    // The result is the index of the first match, ignoring case, or -1.
    EXPECT_EQ(4, FindNoCase("abc SILENT", "silent"));
    // A needle longer than the text finds nothing.
    EXPECT_EQ(-1, FindNoCase("ab", "abc"));
    EXPECT_EQ(0, FindNoCase("abc", "ABC"));
    // "ab" matches at the start, but the third character differs, and no later match exists.
    EXPECT_EQ(-1, FindNoCase("abcab", "abd"));

    // Absolute means two leading slashes of either kind, as in a share, or a drive letter with a
    // colon and a slash. Drive-relative "c:x", a bare "c:" and a root-relative "\\x" are not
    // absolute.
    struct { const char* path; bool absolute; } cases[] = {
        {"\\\\server\\share", true}, {"//server", true}, {"\\/mixed", true}, {"c:\\x", true}, {"c:/x", true},
        {"c:x", false}, {"c:", false}, {"\\x", false}, {"x\\y", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.absolute, IsAbsolutePath(c.path));
    }
    char szPath[] = "c:\\dir\\";
    // One trailing backslash is removed in place.
    StripTrailingBackslash(szPath);
    EXPECT_STREQ("c:\\dir", szPath);
    char szEmpty[] = "";
    // An empty string stays empty.
    StripTrailingBackslash(szEmpty);
    EXPECT_STREQ("", szEmpty);
}

TEST(TsTrace, RingKeepsTheNewestTextInPlainOrder)
{
    // Clears the ring so only this test's texts are in it.
    TsTraceReset();
    CString sEmpty;
    TsGetTraceText(sEmpty);
    EXPECT_TRUE(sEmpty.IsEmpty());

    // The check below matches the first format filled in with the argument.
    TsTrace("first %d\n", "the first trace %d\n", 1);
    // A text with no line end leaves the line open. The next text continues it with no new prefix,
    // which gives ": no line end continued".
    TsTrace("no line end ", "long");
    TsTrace("continued\n", "long");
    CString s;
    TsGetTraceText(s);
    // Only texts that begin a line get the time and thread prefix.
    char szPrefix[64];
    // The prefix ends in the current thread id, in hex, after "t=".
    wsprintfA(szPrefix, ": t=%lx: first 1\n", ::GetCurrentThreadId());
    EXPECT_NE(-1, s.Find(szPrefix)) << s.c_str();
    EXPECT_NE(-1, s.Find(": no line end continued\n")) << s.c_str();

    // More than the ring holds: only the newest bytes remain, oldest first.
    for (int i = 0; i < 200; ++i)
        TsTrace("line %03d\n", "line %03d\n", i);
    CString sAll;
    TsGetTraceText(sAll);
    // The ring holds at most 1811 characters.
    EXPECT_LE(sAll.GetLength(), 1811);
    // 200 lines of 9 characters each, plus their prefixes, are far more than the ring holds, so
    // the first text is gone.
    EXPECT_EQ(-1, sAll.Find("first 1"));
    EXPECT_EQ(sAll.GetLength() - 9, sAll.Find("line 199\n"));
    EXPECT_LT(sAll.Find("line 190\n"), sAll.Find("line 191\n"));
}

TEST(TsTrace, LongTextIsCutAndEndsTheLine)
{
    TsTraceReset();
    std::string sLong(400, 'y');
    // 400 characters are more than one trace text may hold.
    TsTrace("%s", "%s", sLong.c_str());
    TsTrace("after\n", "after\n");
    CString s;
    TsGetTraceText(s);
    int nBar = s.Find("|\n");
    ASSERT_NE(-1, nBar);
    // The cut text ends in a bar and a line end, with the bar at offset 252, counting the prefix.
    EXPECT_EQ(252, nBar);
    // The text after the cut gets its own prefix, because the cut already closed the line.
    EXPECT_NE(-1, (s.Find(": t=", 254))) << "the next text starts a new line with its prefix";
    EXPECT_NE(-1, s.Find("after\n"));
}

TEST(TsTrace, SoftAssertRecordsSourceAndLine)
{
    TsTraceReset();
    // A failed soft assertion records the source file and its line in the trace and does not stop
    // the test.
    SOFTASSERT(1 + 1 == 3);
    // The line of the SOFTASSERT just above.
    const int nLine = __LINE__ - 1;
    // A condition that holds records nothing.
    SOFTASSERT(true);
    CString s;
    TsGetTraceText(s);
    CString sExpected;
    sExpected.Format("!!!SA tests/unit/Strings/TsLogTest.cpp: %d\n", nLine);
    EXPECT_NE(-1, s.Find(sExpected)) << s.c_str();
    // A second search, starting after the first hit, finds no other record.
    EXPECT_EQ(-1, s.Find("!!!SA", s.Find("!!!SA") + 1)) << "only the failed one is recorded";
}

TEST(TsAssert, HardAssertionReportsAndThrowsUserException)
{
    testutil::ClearRecordedErrorReports();
    ::SetLastError(0x57);
    EXPECT_THROW(TsAssertFail("Strings\\TsTls", 42, 7, nullptr), CUserException);
    auto reports = testutil::RecordedErrorReports();
    ASSERT_EQ(1u, reports.size());
    // The code prints as "c=7", and the null text as "-null-".
    EXPECT_EQ(0u, reports[0].sMessage.find("ASSERT\nAssertion failed: c=7 s=-null- GetLastError=57\n"
                                           "File: Strings\\TsTls, Line: 42\n"))
        << reports[0].sMessage;
    // The report may be shown again, and duplicates are not shown.
    EXPECT_FALSE(reports[0].bDontAsk);
    EXPECT_FALSE(reports[0].bShowDuplicates);
}

TEST(TsLog, ErrorText)
{
    CString s;
    // A code the system has no text for becomes "Error" followed by the code in upper-case hex in
    // brackets.
    GetErrorText(s, 0x2AF3B0C1);
    EXPECT_STREQ("Error (2AF3B0C1)", s);
    GetErrorText(s, ERROR_FILE_NOT_FOUND);
    EXPECT_STREQ(" (2)", s.Right(4));
    // For a code the system knows, its text comes first instead of "Error", and the code still
    // follows in brackets.
    EXPECT_NE(0, s.Find("Error")) << "the system has a text for code 2: " << s.c_str();

    CString sTime = GetTimeStamp();
    // The time stamp is 10 characters long with a dot at index 6. The date stamp is 10 characters
    // long with a slash at index 4.
    EXPECT_EQ(10, sTime.GetLength());
    EXPECT_EQ('.', sTime[6]);
    CString sDate = GetDateStamp();
    EXPECT_EQ(10, sDate.GetLength());
    EXPECT_EQ('/', sDate[4]);
}
