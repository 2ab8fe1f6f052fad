/*
 * Tests how options and settings files are read and written. CTsOptions parses a sectioned
 * name=value file, saves it through a ".tmp" copy that then replaces the file, and keeps a ".bak"
 * of a corrupt file. It recovers or defers to the copy left by an interrupted save, and refuses to
 * save over a file it could not read or that lies behind a link. TsTextFile reads lines, and
 * CTsProfileSection reads and edits INI keys, its reads checked against GetPrivateProfileStringA.
 * Failures are injected by copying kTsOptionsSystemFileCalls, replacing one call, and installing
 * the table with CFileCallsSeam for one block; leaving the block restores the system calls.
 */
#include <gtest/gtest.h>

#include "Strings/TsLog.h"
#include "Strings/TsOptions.h"
#include "Strings/TsPortable.h"
#include "Strings/TsSafeFs.h"
#include "FileCallsSeam.h"
#include "TestUtil.h"
#include "WineDrive.h"

using testutil::CTempDir;

namespace {

// One load's outcome: Load's return value, the error text it filled in, and the state afterwards.
struct Loaded {
    bool ok;
    CString error;
    CTsOptions::LoadState state;
};

// Writes the text as "options.tso" in the folder, points the object at that folder (SetPath adds
// the file name) and loads it. The write's result is not checked.
Loaded LoadText(CTsOptions& opt, const CTempDir& dir, const std::string& text)
{
    testutil::WriteFileBytes(dir / "options.tso", text);
    opt.SetPath(dir.Path().c_str());
    Loaded r;
    r.ok = opt.Load(r.error);
    r.state = opt.GetLoadState();
    return r;
}

// Turns a failed lookup into its error text in angle brackets, so one string comparison covers
// both outcomes.
CString GetOr(const CTsOptions& opt, const char* section, const char* name)
{
    CString v, e;
    return opt.Get(v, section, name, e) ? v : CString("<") + e + ">";
}

}  // namespace

TEST(TsOptions, ParsesValuesAndLayout)
{
    CTempDir dir;
    CTsOptions opt;
    // Lines starting with '*' and blank lines are skipped. Headers and name=value pairs are
    // trimmed of blanks and stray CRs. A repeated section adds to the first, and a later value for
    // the same name wins. The last line needs no line end.
    Loaded r = LoadText(opt, dir,
        "* comment\n"
        "\n"
        "  [LANGUAGE]  \r\r\n"
        "   LocalizationFile  =  de-German   \n"
        "a=b=c\n"
        "empty=\n"
        "[Other]\n"
        "x=1\n"
        "[LANGUAGE]\n"
        "a=later\n"
        "last=no line end");
    ASSERT_TRUE(r.ok) << r.error.c_str();
    EXPECT_EQ(CTsOptions::Loaded, r.state);
    EXPECT_STREQ("de-German", GetOr(opt, "[LANGUAGE]", "LocalizationFile"));
    EXPECT_STREQ("later", GetOr(opt, "[LANGUAGE]", "a"));
    EXPECT_STREQ("", GetOr(opt, "[LANGUAGE]", "empty"));
    EXPECT_STREQ("no line end", GetOr(opt, "[LANGUAGE]", "last"));
    EXPECT_STREQ("1", GetOr(opt, "[Other]", "x"));
    // Section names keep their brackets and match case-sensitively, so a lower-case name is a
    // missing section.
    EXPECT_STREQ("<section '[language]' is not found>", GetOr(opt, "[language]", "a"));
    EXPECT_STREQ("<value '[Other].y' is not found>", GetOr(opt, "[Other]", "y"));
}

struct FormatErrorCase {
    const char* text;
    const char* error;
};
// Line numbers count every line, comments and blanks included. Each text fails on its first bad
// line: a header shorter than a bracketed name, an unclosed header, a value before any section, a
// line without '=', or an empty name.
static const FormatErrorCase kFormatErrors[] = {
    {"[]\n", "Wrong format (line 1): section name is too short"},
    {"* c\n\n[LANGUAGE\n", "Wrong format (line 3): section name without closing bracket"},
    {"\n* first\n\nname=value\n", "Wrong format (line 4): value definition is before section definition"},
    {"[S]\nnovalue\n", "Wrong format (line 2): there is no '=' symbol"},
    {"[S]\na=1\n=x\n", "Wrong format (line 3): value name is empty"},
};

TEST(TsOptions, FormatErrorsStopAtTheFirstBadLine)
{
    for (const FormatErrorCase& c : kFormatErrors) {
        SCOPED_TRACE(c.text);
        CTempDir dir;
        CTsOptions opt;
        Loaded r = LoadText(opt, dir, c.text);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(CTsOptions::Corrupt, r.state);
        EXPECT_STREQ(c.error, r.error);
        // Even the sections read before the bad line are dropped, so a failed load leaves nothing
        // readable.
        EXPECT_STREQ("<section '[S]' is not found>", GetOr(opt, "[S]", "a")) << "nothing read is kept";
    }
}

TEST(TsOptions, CommentsOnlyAndMissingFile)
{
    CTempDir dir;
    CTsOptions opt;
    // Only comments and blank lines is a valid, empty set.
    Loaded r = LoadText(opt, dir, "* only\r\n\r\n   \r\n");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(CTsOptions::Loaded, r.state);

    CTsOptions none;
    none.SetPath((dir / "absent").c_str());
    CString sError;
    // A missing file is a successful load in state NoFile. The error text is still filled in with
    // the reason.
    EXPECT_TRUE(none.Load(sError));
    EXPECT_EQ(CTsOptions::NoFile, none.GetLoadState());
    EXPECT_NE(-1, sError.Find("Cannot open file '")) << sError.c_str();

    CTsOptions empty;
    // With no path set, Load fails and the state stays NotLoaded.
    EXPECT_FALSE(empty.Load(sError));
    EXPECT_EQ(CTsOptions::NotLoaded, empty.GetLoadState());
}

TEST(TsOptions, SetPath)
{
    CTsOptions opt;
    // The folder gets a backslash and the default name "options.tso".
    opt.SetPath("c:\\data");
    EXPECT_STREQ("c:\\data\\options.tso", opt.GetPath());
    // A folder that already ends in a backslash does not get a second one, and the second argument
    // replaces the file name.
    opt.SetPath("c:\\data\\", "x.txt");
    EXPECT_STREQ("c:\\data\\x.txt", opt.GetPath());
    // An empty folder leaves the bare file name.
    opt.SetPath("");
    EXPECT_STREQ("options.tso", opt.GetPath());
    // A null folder leaves the path empty, which Save later rejects.
    opt.SetPath(nullptr);
    EXPECT_STREQ("", opt.GetPath());
}

TEST(TsOptions, SaveWritesEverySectionAndRoundTrips)
{
    CTempDir dir;
    CTsOptions opt;
    opt.SetPath(dir.Path().c_str());
    TsTraceReset();
    // Marks the set as changed so the test can see Save clear the flag.
    opt.m_bModified = true;
    opt.Set("de-German", "[LANGUAGE]", "LocalizationFile");
    opt.Set("v", "[Second]", "k");
    CString sError;
    // Save goes ahead on an object that was never loaded when no file or copy exists, and traces
    // that it was not loaded.
    ASSERT_TRUE(opt.Save(sError)) << sError.c_str();
    EXPECT_FALSE(opt.m_bModified);
    CString sTrace;
    TsGetTraceText(sTrace);
    EXPECT_NE(-1, sTrace.Find("OSF: options was not loaded\n")) << "saved although never loaded, with a trace";

    std::string text = testutil::ReadFileOrEmpty(dir / "options.tso");
    // Each section is written as its header and then name=value lines, each ending in CRLF.
    EXPECT_NE(std::string::npos, text.find("[LANGUAGE]\r\nLocalizationFile=de-German\r\n"));
    EXPECT_NE(std::string::npos, text.find("[Second]\r\nk=v\r\n"));
    // No blank line is written between sections.
    EXPECT_EQ(std::string::npos, text.find("\r\n\r\n"));

    // A fresh object reads back what was saved.
    CTsOptions again;
    again.SetPath(dir.Path().c_str());
    ASSERT_TRUE(again.Load(sError));
    EXPECT_STREQ("de-German", GetOr(again, "[LANGUAGE]", "LocalizationFile"));
    EXPECT_STREQ("v", GetOr(again, "[Second]", "k"));
}

TEST(TsOptions, SaveOrderFollowsTheHashBuckets)
{
    // "[A]" hashes to bucket 0 ((91*33+65)*33+93 = 101337 = 17 * 5961) and "[B]" to bucket 16,
    // so "[A]" is written first whatever the order of setting. Within a bucket the newest
    // key comes first: "a" and "r" share bucket 97 % 17 = 114 % 17 = 12.
    CTsOptions opt;
    opt.Set("2", "[B]", "y");
    opt.Set("1", "[A]", "a");
    opt.Set("3", "[A]", "r");
    CString sText, sError;
    // BuildText produces the save text in memory, without touching a file.
    ASSERT_TRUE(opt.BuildText(sText, sError));
    EXPECT_STREQ("[A]\r\nr=3\r\na=1\r\n[B]\r\ny=2\r\n", sText);
}

TEST(TsOptions, CorruptHiddenFileIsReplacedAndALockedOneReported)
{
    CTempDir dir;
    CTsOptions opt;
    // A line with no '=' before any section makes the load fail as corrupt.
    Loaded r = LoadText(opt, dir, "garbage line\n");
    ASSERT_FALSE(r.ok);
    const std::string sPath = dir / "options.tso";
    ASSERT_TRUE(::SetFileAttributesA(sPath.c_str(), FILE_ATTRIBUTE_HIDDEN));
    opt.Set("en-English", "[LANGUAGE]", "LocalizationFile");
    CString sError;
    // A hidden corrupt file is still replaced, and the new file holds only the value set since the
    // failed load.
    ASSERT_TRUE(opt.Save(sError)) << sError.c_str();
    EXPECT_EQ("[LANGUAGE]\r\nLocalizationFile=en-English\r\n", testutil::ReadFileOrEmpty(sPath));

    // Held without sharing by someone else: both attempts fail and the reason is given.
    HANDLE h = ::CreateFileA(sPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    opt.Set("de-German", "[LANGUAGE]", "LocalizationFile");
    EXPECT_FALSE(opt.Save(sError));
    // The message names the target file and gives the system's reason after "Reason: ".
    EXPECT_EQ(0, sError.Find(("Cannot replace file '" + sPath + "'\nReason: ").c_str())) << sError.c_str();
    ::CloseHandle(h);
    EXPECT_EQ("[LANGUAGE]\r\nLocalizationFile=en-English\r\n", testutil::ReadFileOrEmpty(sPath));
    // The copy written for the failed replace is removed, not left beside the file.
    EXPECT_FALSE(testutil::FileExists(sPath + ".tmp")) << "the new text is not left behind";
}

namespace {

// The system's reason text as GetErrorText formats it, so the expectations follow the system's own
// wording for each code.
CString ReasonOf(DWORD dwCode)
{
    CString s;
    GetErrorText(s, dwCode);
    return s;
}

}  // namespace

// Whatever step fails, Save says so, and the file keeps what it held.
TEST(TsOptions, AFailingWriteCloseOrReplaceKeepsTheOldFile)
{
    TsOptionsFileCalls closeFails = kTsOptionsSystemFileCalls;
    closeFails.pfnCloseHandle = CloseFailsDiskFull;
    TsOptionsFileCalls writeFails = kTsOptionsSystemFileCalls;
    writeFails.pfnWriteFile = WriteFailsDeviceGone;
    TsOptionsFileCalls replaceFails = kTsOptionsSystemFileCalls;
    replaceFails.pfnRenameEntry = ReplaceFailsDeviceGone;
    struct Row {
        const char* name;
        const TsOptionsFileCalls* calls;
        const char* error;   // before the path
        // ".tmp" for failures while writing the copy, so the message names the copy. A failed
        // replace names the target itself.
        const char* pathSuffix;
        DWORD code;
    };
    // The close and write failures produce the same message and differ only in their reason.
    const Row kRows[] = {
        {"close", &closeFails, "File cannot be written: '", ".tmp", ERROR_DISK_FULL},
        {"write", &writeFails, "File cannot be written: '", ".tmp", ERROR_DEVICE_REMOVED},
        {"replace", &replaceFails, "Cannot replace file '", "", ERROR_DEVICE_REMOVED},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        CTempDir dir;
        const std::string sPath = dir / "options.tso";
        const std::string sOld = "[LANGUAGE]\r\nLocalizationFile=de-German\r\n[Other]\r\nx=1\r\n";
        CTsOptions opt;
        ASSERT_TRUE(LoadText(opt, dir, sOld).ok);
        opt.Set("fr-French", "[LANGUAGE]", "LocalizationFile");
        CString sError;
        {
            // The failing calls apply only inside this block.
            CFileCallsSeam seam(*r.calls);
            EXPECT_FALSE(opt.Save(sError));
        }
        EXPECT_EQ(std::string(r.error) + sPath + r.pathSuffix + "'\nReason: " + ReasonOf(r.code).c_str(),
                  sError.c_str());
        // The file keeps its old bytes, and the copy is removed.
        EXPECT_EQ(sOld, testutil::ReadFileOrEmpty(sPath));
        EXPECT_FALSE(testutil::FileExists(sPath + ".tmp"));
        // The same object saves once the drive is back.
        ASSERT_TRUE(opt.Save(sError)) << sError.c_str();
        CTsOptions again;
        again.SetPath(dir.Path().c_str());
        ASSERT_TRUE(again.Load(sError));
        EXPECT_STREQ("fr-French", GetOr(again, "[LANGUAGE]", "LocalizationFile"));
        EXPECT_STREQ("1", GetOr(again, "[Other]", "x"));
    }
}

// A file that is there but could not be read holds what nobody knows: it is never
// overwritten by the few values set since.
TEST(TsOptions, AFileThatCouldNotBeReadIsNeverOverwritten)
{
    CTempDir dir;
    const std::string sPath = dir / "options.tso";
    const std::string sOld = "[LANGUAGE]\r\nLocalizationFile=de-German\r\n[Keys]\r\nk=v\r\n";
    ASSERT_TRUE(testutil::WriteFileBytes(sPath, sOld));
    // A handle with no sharing makes the read fail, not the file's absence.
    HANDLE h = ::CreateFileA(sPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    CTsOptions opt;
    opt.SetPath(dir.Path().c_str());
    CString sError;
    EXPECT_FALSE(opt.Load(sError));
    ::CloseHandle(h);
    // A file that is there but unreadable leaves the object NotLoaded, not NoFile.
    ASSERT_EQ(CTsOptions::NotLoaded, opt.GetLoadState());

    opt.Set("fr-French", "[LANGUAGE]", "LocalizationFile");
    // Save refuses, because the few values set since the failed load would replace contents it
    // never saw.
    EXPECT_FALSE(opt.Save(sError));
    EXPECT_EQ("The options file '" + sPath + "' could not be read; it is not overwritten", std::string(sError.c_str()));
    EXPECT_EQ(sOld, testutil::ReadFileOrEmpty(sPath));
    EXPECT_FALSE(testutil::FileExists(sPath + ".tmp"));
}

// Saving over a corrupt file keeps the original bytes beside it first.
TEST(TsOptions, ACorruptFileIsKeptAsBackupBeforeItIsReplaced)
{
    CTempDir dir;
    const std::string sPath = dir / "options.tso";
    const std::string sCorrupt = "[LANGUAGE]\r\nLocalizationFile=de-German\r\nbroken line\r\n[Keys]\r\nk=v\r\n";
    CTsOptions opt;
    // The "broken line" makes the load fail with state Corrupt.
    ASSERT_FALSE(LoadText(opt, dir, sCorrupt).ok);
    ASSERT_EQ(CTsOptions::Corrupt, opt.GetLoadState());
    opt.Set("fr-French", "[LANGUAGE]", "LocalizationFile");
    CString sError;
    ASSERT_TRUE(opt.Save(sError)) << sError.c_str();
    // The corrupt bytes are copied byte for byte to ".bak" before the file is replaced.
    EXPECT_EQ(sCorrupt, testutil::ReadFileOrEmpty(sPath + ".bak"));
    // Nothing from the corrupt file is carried over, only the value set since.
    EXPECT_EQ("[LANGUAGE]\r\nLocalizationFile=fr-French\r\n", testutil::ReadFileOrEmpty(sPath));

    // Without room for the copy nothing is replaced.
    ASSERT_TRUE(testutil::WriteFileBytes(sPath, sCorrupt));
    // Restores the corrupt file and loads it again, so the object is back in state Corrupt.
    ASSERT_FALSE(LoadText(opt, dir, sCorrupt).ok);
    ::DeleteFileA((sPath + ".bak").c_str());
    // A folder at the ".bak" name makes the backup copy fail.
    ASSERT_TRUE(::CreateDirectoryA((sPath + ".bak").c_str(), nullptr));   // a folder where the copy belongs
    opt.Set("fr-French", "[LANGUAGE]", "LocalizationFile");
    // Without the backup, Save stops before replacing anything.
    EXPECT_FALSE(opt.Save(sError));
    EXPECT_EQ(0, sError.Find(("Cannot keep a copy of the corrupt options file '" + sPath + "'\nReason: ").c_str()))
        << sError.c_str();
    EXPECT_EQ(sCorrupt, testutil::ReadFileOrEmpty(sPath));
}

TEST(TsOptions, SaveFailsOnAMissingFolderWithTheReason)
{
    CTempDir dir;
    CTsOptions opt;
    // The folder does not exist, so the copy cannot be created.
    opt.SetPath((dir / "no\\such").c_str());
    opt.Set("x", "[S]", "a");
    CString sError;
    EXPECT_FALSE(opt.Save(sError));
    // The message starts with "Cannot open file" and the path.
    EXPECT_EQ(0, sError.Find("Cannot open file '")) << sError.c_str();
    CTsOptions noPath;
    // An object with no path fails before any file call.
    EXPECT_FALSE(noPath.Save(sError));
    EXPECT_STREQ("CTsOptions::Save: empty file name", sError);
}

TEST(TsTextFile, LinesAndErrors)
{
    CTempDir dir;
    testutil::WriteFileBytes(dir / "t.txt", "one\r\r\ntwo\n\nlast");
    TsTextFile f;
    CString sError, sLine;
    // Before Open, ReadLine returns false and Write fails with a message.
    EXPECT_FALSE(f.ReadLine(sLine));
    EXPECT_FALSE(f.Write("x", 1, sError));
    EXPECT_STREQ("file is not open", sError);
    ASSERT_TRUE(f.Open((dir / "t.txt").c_str(), "rb", sError));
    // A second Open on an open object fails, and the first file stays open, because the reads
    // below still work.
    EXPECT_FALSE(f.Open((dir / "t.txt").c_str(), "rb", sError));
    EXPECT_STREQ("Opening file on description that is already open", sError);
    // CR CR LF ends one line with both CRs dropped. A blank line gives an empty string, and the
    // last line needs no line end.
    const char* expected[] = {"one", "two", "", "last"};
    for (const char* e : expected) {
        ASSERT_TRUE(f.ReadLine(sLine));
        EXPECT_STREQ(e, sLine);
    }
    // After the last line, ReadLine returns false.
    EXPECT_FALSE(f.ReadLine(sLine));
}

TEST(TsProfileSection, ReadsAndWritesThroughTheSystem)
{
    CTempDir dir;
    const std::string sIni = dir / "Portable.ini";
    testutil::WriteFileBytes(sIni, "[Path]\r\nShowSplash=true\r\nUnpackTo=AppData\r\nOther=FALSE\r\n");
    CTsProfileSection path("Path", sIni.c_str());
    CString s;
    // GetString fills the string with the value, or with the given default.
    path.GetString("UnpackTo", s, "");
    EXPECT_STREQ("AppData", s);
    path.GetString("missing", s, "\\Tessaly");
    EXPECT_STREQ("\\Tessaly", s);
    // GetBool accepts only the exact "TRUE" and "FALSE". Anything else, here "true", gives the
    // default.
    EXPECT_FALSE(path.GetBool("ShowSplash", false)) << "\"true\" is not \"TRUE\": the default";
    EXPECT_TRUE(path.GetBool("ShowSplash", true));
    EXPECT_FALSE(path.GetBool("Other", true));

    CTsProfileSection greeting("Greeting", sIni.c_str());
    CString sError;
    // WriteBool stores "TRUE" or "FALSE" and adds the section when it is missing.
    ASSERT_TRUE(greeting.WriteBool("license_approved", true, sError)) << sError.c_str();
    EXPECT_TRUE(greeting.GetBool("license_approved", false));
    EXPECT_NE(std::string::npos, testutil::ReadFileOrEmpty(sIni).find("license_approved=TRUE"));

    // An empty file name reads as the defaults.
    CTsProfileSection noFile("Path", "");
    noFile.GetString("DataPath", s, "dflt");
    EXPECT_STREQ("dflt", s);
    EXPECT_TRUE(noFile.WriteString("DataPath", "x", sError));  // does nothing, and must not write a file anywhere
    CTsProfileSection noKey("Path", sIni.c_str());
    // An empty key name also gives the default.
    noKey.GetString("", s, "d2");
    EXPECT_STREQ("d2", s);

    std::string sLong(2000, 'v');
    ASSERT_TRUE(path.WriteString("Long", sLong.c_str(), sError));
    path.GetString("Long", s, "");
    // Values are read back at most 1023 characters long, like the system's profile read into a
    // 1024-byte buffer.
    EXPECT_EQ(1023, s.GetLength());
}

namespace {

// The whole trace ring as one string, for the searches below.
CString TraceText()
{
    CString s;
    TsGetTraceText(s);
    return s;
}

}  // namespace

// A save cut off between the delete and the rename of its replace (FAT) leaves only the new
// copy: it is the options file.
TEST(TsOptions, TheCopyOfAnInterruptedSaveIsTheFileWhenTheFileIsMissing)
{
    const std::string sText = "[LANGUAGE]\r\nLocalizationFile=de-German\r\n[Other]\r\nx=1\r\n";
    CTempDir dir;
    const std::string sPath = dir / "options.tso";
    // Only the copy exists, as after a save stopped between removing the file and renaming the
    // copy.
    ASSERT_TRUE(testutil::WriteFileBytes(sPath + ".tmp", sText));
    CTsOptions opt;
    opt.SetPath(dir.Path().c_str());
    CString sError;
    TsTraceReset();
    // Load renames the copy into the file's place, reads it, and traces that it did so.
    ASSERT_TRUE(opt.Load(sError)) << sError.c_str();
    EXPECT_EQ(CTsOptions::Loaded, opt.GetLoadState());
    EXPECT_STREQ("1", GetOr(opt, "[Other]", "x"));
    EXPECT_EQ(sText, testutil::ReadFileOrEmpty(sPath)) << "put in place at once";
    EXPECT_FALSE(testutil::FileExists(sPath + ".tmp"));
    EXPECT_NE(-1, TraceText().Find(("LNOT: File missing; the copy of an interrupted replace was put in its place: " +
                                    sPath + "\n").c_str()));

    // A stick that takes no rename: the copy is read where it is, and never written over.
    ASSERT_TRUE(::MoveFileA(sPath.c_str(), (sPath + ".tmp").c_str()));
    TsOptionsFileCalls noRename = kTsOptionsSystemFileCalls;
    // Renames now fail as on write-protected media.
    noRename.pfnRenameEntry = MoveFailsWriteProtected;
    {
        CFileCallsSeam seam(noRename);
        TsTraceReset();
        // The load still succeeds: it reads the copy where it lies and traces that the next save
        // will put it in place.
        ASSERT_TRUE(opt.Load(sError)) << sError.c_str();
        EXPECT_NE(-1, TraceText().Find(("LNOT: Options file missing; read from the copy of an interrupted save, to be "
                                        "put in place by the next save: " + sPath + ".tmp\n").c_str()));
        EXPECT_STREQ("de-German", GetOr(opt, "[LANGUAGE]", "LocalizationFile"));
        opt.Set("fr-French", "[LANGUAGE]", "LocalizationFile");
        // The replace fails with the write-protect reason. The copy keeps its bytes, and the file
        // is not created.
        EXPECT_FALSE(opt.Save(sError));
        EXPECT_EQ("Cannot replace file '" + sPath + "'\nReason: " + ReasonOf(ERROR_WRITE_PROTECT).c_str(),
                  sError.c_str());
        EXPECT_EQ(sText, testutil::ReadFileOrEmpty(sPath + ".tmp"));
        EXPECT_FALSE(testutil::FileExists(sPath));
    }
    // Once the stick takes it, the copy goes in place and the new set over it.
    ASSERT_TRUE(opt.Save(sError)) << sError.c_str();
    EXPECT_FALSE(testutil::FileExists(sPath + ".tmp"));
    CTsOptions again;
    again.SetPath(dir.Path().c_str());
    ASSERT_TRUE(again.Load(sError));
    EXPECT_STREQ("fr-French", GetOr(again, "[LANGUAGE]", "LocalizationFile"));
    // The "[Other]" value read from the copy survives next to the new value, so the copy's
    // contents were kept.
    EXPECT_STREQ("1", GetOr(again, "[Other]", "x"));
}

// With both there, the file that was replaced in full wins; the copy (perhaps cut off while
// it was written) stays until a save has replaced both.
TEST(TsOptions, WithBothTheFileWinsAndTheCopyGoesWithTheNextSave)
{
    CTempDir dir;
    const std::string sPath = dir / "options.tso";
    // A copy cut off in the middle of a line.
    const std::string sCopy = "[LANGUAGE]\r\nLocalizationFile=it-Ita";
    ASSERT_TRUE(testutil::WriteFileBytes(sPath + ".tmp", sCopy));
    CTsOptions opt;
    TsTraceReset();
    const std::string sOld = "[LANGUAGE]\r\nLocalizationFile=de-German\r\n[Other]\r\nx=1\r\n";
    // When both the file and a copy exist, the file is read, and the trace says the copy stays.
    ASSERT_TRUE(LoadText(opt, dir, sOld).ok);
    EXPECT_STREQ("de-German", GetOr(opt, "[LANGUAGE]", "LocalizationFile"));
    EXPECT_NE(-1, TraceText().Find(("LNOT: Options file read; the copy of an interrupted save stays until the next "
                                    "save: " + sPath + ".tmp\n").c_str()));
    // Loading leaves the copy as it was.
    EXPECT_EQ(sCopy, testutil::ReadFileOrEmpty(sPath + ".tmp"));

    // A failed save leaves the file as it was.
    TsOptionsFileCalls writeFails = kTsOptionsSystemFileCalls;
    writeFails.pfnWriteFile = WriteFailsDeviceGone;
    opt.Set("fr-French", "[LANGUAGE]", "LocalizationFile");
    CString sError;
    {
        CFileCallsSeam seam(writeFails);
        EXPECT_FALSE(opt.Save(sError));
    }
    // The failed write leaves the file's old bytes.
    EXPECT_EQ(sOld, testutil::ReadFileOrEmpty(sPath));
    // After the failed save no ".tmp" is there at all, not even the old copy.
    EXPECT_FALSE(testutil::FileExists(sPath + ".tmp")) << "nothing half-written is left";
    ASSERT_TRUE(opt.Save(sError)) << sError.c_str();
    EXPECT_FALSE(testutil::FileExists(sPath + ".tmp"));
    // The later save writes the new value and keeps the section that was already in the file.
    EXPECT_NE(std::string::npos, testutil::ReadFileOrEmpty(sPath).find("LocalizationFile=fr-French\r\n"));
    EXPECT_NE(std::string::npos, testutil::ReadFileOrEmpty(sPath).find("[Other]\r\nx=1\r\n"));
}

// A read that fails before the end of the file, or a drive that is not ready, is no empty
// options set: nothing is written over the file, not even once the drive answers again.
TEST(TsOptions, AFailedReadOrADriveNotReadyWritesNothing)
{
    TsOptionsFileCalls readFails = kTsOptionsSystemFileCalls;
    readFails.pfnReadFile = ReadFailsAfterTenBytes;
    TsOptionsFileCalls readEnds = kTsOptionsSystemFileCalls;
    readEnds.pfnReadFile = ReadEndsAfterTenBytes;
    TsOptionsFileCalls notReady = kTsOptionsSystemFileCalls;
    notReady.pfnOpenEntry = OpenFailsNotReady;
    struct Row {
        const char* name;
        const TsOptionsFileCalls* calls;
        const char* error;
        DWORD code;
        // In the last row only the ".tmp" copy exists, so the failed read is the copy's.
        bool bOnlyTheCopy;   // the file is missing, its copy is there
    };
    const Row kRows[] = {
        {"read fails part-way", &readFails, "Cannot read file '", ERROR_CRC, false},
        {"file ends before its size", &readEnds, "Cannot read file '", ERROR_HANDLE_EOF, false},
        {"drive not ready", &notReady, "Cannot open file '", ERROR_NOT_READY, false},
        {"the copy's read fails part-way", &readFails, "Cannot read file '", ERROR_CRC, true},
    };
    const std::string sOld = "[LANGUAGE]\r\nLocalizationFile=de-German\r\n[Keys]\r\nk=v\r\n";
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        CTempDir dir;
        const std::string sPath = dir / "options.tso";
        // The file the load reads: the copy when the file is missing, or the file itself
        // otherwise.
        const std::string sRead = r.bOnlyTheCopy ? sPath + ".tmp" : sPath;
        ASSERT_TRUE(testutil::WriteFileBytes(sRead, sOld));
        CTsOptions opt;
        opt.SetPath(dir.Path().c_str());
        CString sError;
        TsTraceReset();
        {
            CFileCallsSeam seam(*r.calls);
            EXPECT_FALSE(opt.Load(sError));
        }
        // The error names the file actually read and gives the injected code's reason.
        const std::string sWhy = r.error + sRead + "'\nReason: " + ReasonOf(r.code).c_str();
        EXPECT_EQ(sWhy, sError.c_str());
        EXPECT_EQ(CTsOptions::NotLoaded, opt.GetLoadState());
        // The trace records the same reason, marked as not to be saved over.
        EXPECT_NE(-1, TraceText().Find(("LNOT: Options file not read, and not to be saved over: " + sWhy).c_str()));
        // Even a set flagged as changed does not unlock the save.
        opt.m_bModified = true;
        opt.Set("fr-French", "[LANGUAGE]", "LocalizationFile");
        EXPECT_FALSE(opt.Save(sError));
        // After a failed read, Save refuses with the path of the options file, whichever of the
        // two was read.
        EXPECT_EQ("The options file '" + sPath + "' could not be read; it is not overwritten",
                  std::string(sError.c_str()));
        EXPECT_EQ(sOld, testutil::ReadFileOrEmpty(sRead));
        // With only the copy there, the file is still missing afterwards, and ReadFileOrEmpty
        // gives an empty string.
        EXPECT_EQ(r.bOnlyTheCopy ? "" : sOld, testutil::ReadFileOrEmpty(sPath));
        if (!r.bOnlyTheCopy) {
            EXPECT_FALSE(testutil::FileExists(sPath + ".tmp"));
        }
    }
}

// A folder or drive that is gone is no file; an object never loaded writes only where
// neither the file nor the copy of an interrupted save is.
TEST(TsOptions, OnlyAMissingFileIsNoFile)
{
    CTempDir dir;
    CTsOptions opt;
    opt.SetPath((dir / "no\\such").c_str());
    CString sError;
    // A missing folder loads the same as a missing file: a successful load in state NoFile.
    EXPECT_TRUE(opt.Load(sError));
    EXPECT_EQ(CTsOptions::NoFile, opt.GetLoadState());

    const std::string sPath = dir / "options.tso";
    // Leaves a copy from an interrupted save beside a missing file.
    ASSERT_TRUE(testutil::WriteFileBytes(sPath + ".tmp", "[Only]\r\ncopy=1\r\n"));
    CTsOptions neverLoaded;
    neverLoaded.SetPath(dir.Path().c_str());
    neverLoaded.Set("x", "[S]", "a");
    // An object that was never loaded refuses to save when a copy is there, because the copy may
    // hold the user's settings.
    EXPECT_FALSE(neverLoaded.Save(sError));
    EXPECT_EQ("The options file '" + sPath + "' could not be read; it is not overwritten", std::string(sError.c_str()));
    // The copy is left as it was.
    EXPECT_EQ("[Only]\r\ncopy=1\r\n", testutil::ReadFileOrEmpty(sPath + ".tmp"));
}

namespace {

// One edit case: the file before, and the exact bytes expected after setting license_approved to
// TRUE in the "Greeting" section.
struct IniEditCase {
    const char* name;
    const char* before;
    const char* after;   // with license_approved set to TRUE in section "Greeting"
};
// In the first case the section and key match regardless of case and surrounding blanks. The
// commented line is skipped, and the matching line keeps everything up to its '=' while the value
// is replaced. The same key in "[Other]" is left alone. A new key goes after the section's last
// non-blank line. A new section follows the file's own line-end style and first ends an
// unterminated last line. A bare key gains "=TRUE", and an empty file gets the section and key.
const IniEditCase kIniEdits[] = {
    {"value replaced, names in other case, blanks and comments kept",
     "; the drive's settings\r\n[Path]\r\nDataPath = Data  \r\n\r\n [greeting] \r\n;license_approved=FALSE\r\n"
     "  License_Approved = FALSE  \r\nshow_greeting=FALSE\r\n[Other]\r\nlicense_approved=FALSE\r\n",
     "; the drive's settings\r\n[Path]\r\nDataPath = Data  \r\n\r\n [greeting] \r\n;license_approved=FALSE\r\n"
     "  License_Approved =TRUE\r\nshow_greeting=FALSE\r\n[Other]\r\nlicense_approved=FALSE\r\n"},
    {"new key after the section's last line",
     "[Greeting]\r\nshow_greeting=FALSE\r\n\r\n[Path]\r\nBinPath=\\Tessaly\r\n",
     "[Greeting]\r\nshow_greeting=FALSE\r\nlicense_approved=TRUE\r\n\r\n[Path]\r\nBinPath=\\Tessaly\r\n"},
    {"new section, LF line ends, no line end at the end",
     "[Path]\nBinPath=\\Tessaly",
     "[Path]\nBinPath=\\Tessaly\n[Greeting]\nlicense_approved=TRUE\n"},
    {"a key without '='",
     "[Greeting]\r\nlicense_approved\r\n",
     "[Greeting]\r\nlicense_approved=TRUE\r\n"},
    {"an empty file", "", "[Greeting]\r\nlicense_approved=TRUE\r\n"},
};

}  // namespace

// Setting a key changes that key alone: every other byte of the file stays, and the system
// reads what was written.
TEST(TsProfileSection, WritingAKeyKeepsTheRestOfTheFileByteForByte)
{
    for (const IniEditCase& c : kIniEdits) {
        SCOPED_TRACE(c.name);
        CTempDir dir;
        const std::string sIni = dir / "Portable.ini";
        ASSERT_TRUE(testutil::WriteFileBytes(sIni, c.before));
        CTsProfileSection greeting("Greeting", sIni.c_str());
        CString sError;
        ASSERT_TRUE(greeting.WriteBool("license_approved", true, sError)) << sError.c_str();
        EXPECT_EQ(c.after, testutil::ReadFileOrEmpty(sIni));
        // The value just written reads back through GetBool.
        EXPECT_TRUE(greeting.GetBool("license_approved", false));
        // The copy used for the write does not remain.
        EXPECT_FALSE(testutil::FileExists(sIni + ".tmp"));
    }
    // A hidden file stays hidden; a missing one is created.
    CTempDir dir;
    const std::string sIni = dir / "Portable.ini";
    ASSERT_TRUE(testutil::WriteFileBytes(sIni, "[Greeting]\r\n"));
    ASSERT_TRUE(::SetFileAttributesA(sIni.c_str(), FILE_ATTRIBUTE_HIDDEN));
    CString sError;
    // Writing to a hidden file succeeds.
    ASSERT_TRUE(CTsProfileSection("Greeting", sIni.c_str()).WriteBool("show_greeting", false, sError));
    // The replaced file is still hidden.
    EXPECT_NE(0u, ::GetFileAttributesA(sIni.c_str()) & FILE_ATTRIBUTE_HIDDEN);
    const std::string sNew = dir / "New.ini";
    ASSERT_TRUE(CTsProfileSection("Greeting", sNew.c_str()).WriteBool("show_greeting", false, sError));
    // A missing file is created, holding just the section and key.
    EXPECT_EQ("[Greeting]\r\nshow_greeting=FALSE\r\n", testutil::ReadFileOrEmpty(sNew));
}

// A write the drive does not take is a failure with the system's reason, logged; the file
// keeps what it held and nothing is left beside it.
TEST(TsProfileSection, AWriteTheDriveDoesNotTakeIsReportedAndChangesNothing)
{
    const std::string sOld = "[Path]\r\nDataPath=Data\r\n[Greeting]\r\nlicense_approved=FALSE\r\n";
    CString sError;
    {
        SCOPED_TRACE("read-only");
        CTempDir dir;
        const std::string sIni = dir / "Portable.ini";
        ASSERT_TRUE(testutil::WriteFileBytes(sIni, sOld));
        // A read-only file makes the replace fail with access denied.
        ASSERT_TRUE(::SetFileAttributesA(sIni.c_str(), FILE_ATTRIBUTE_READONLY));
        TsTraceReset();
        EXPECT_FALSE(CTsProfileSection("Greeting", sIni.c_str()).WriteBool("license_approved", true, sError));
        // The message is "Cannot write", the path, a colon and the system's reason. The trace gets
        // the same text after "LNOT: ".
        const std::string sWhy = "Cannot write " + sIni + ": " + ReasonOf(ERROR_ACCESS_DENIED).c_str();
        EXPECT_EQ(sWhy, sError.c_str());
        EXPECT_NE(-1, TraceText().Find(("LNOT: " + sWhy + "\n").c_str()));
        EXPECT_EQ(sOld, testutil::ReadFileOrEmpty(sIni));
        EXPECT_FALSE(testutil::FileExists(sIni + ".tmp"));
        ::SetFileAttributesA(sIni.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    {
        SCOPED_TRACE("a read failing part-way");
        CTempDir dir;
        const std::string sIni = dir / "Portable.ini";
        ASSERT_TRUE(testutil::WriteFileBytes(sIni, sOld));
        TsOptionsFileCalls readFails = kTsOptionsSystemFileCalls;
        // A read failing part-way through the file stops the write before anything is replaced.
        readFails.pfnReadFile = ReadFailsAfterTenBytes;
        CFileCallsSeam seam(readFails);
        EXPECT_FALSE(CTsProfileSection("Greeting", sIni.c_str()).WriteBool("license_approved", true, sError));
        EXPECT_EQ("Cannot write " + sIni + ": " + ReasonOf(ERROR_CRC).c_str(), sError.c_str());
        EXPECT_EQ(sOld, testutil::ReadFileOrEmpty(sIni));
        EXPECT_FALSE(testutil::FileExists(sIni + ".tmp"));
    }
    {
        SCOPED_TRACE("full volume");
        CTempDir dir;
        const std::string sSmall = dir / "small";
        ASSERT_TRUE(testutil::CreateFolders(sSmall));
        // A 256 KB file system mounted at the folder. Hosts that cannot mount one skip the test.
        testutil::CSmallVolume volume(sSmall, "256k");
        if (!volume.Mounted())
            GTEST_SKIP() << "cannot mount a small file system here";
        // The stick is a volume of its own, reached from its root.
        CWineDrive stick('s', sSmall, DRIVE_REMOVABLE);
        // The small file system is reached as drive 's:', so the write goes through that drive's
        // root.
        ASSERT_TRUE(stick.Defined());
        const std::string sIni = stick.Root() + "\\Portable.ini";
        ASSERT_TRUE(testutil::WriteFileBytes(sIni, sOld));
        // Fills the volume, so the copy cannot be written.
        ASSERT_TRUE(volume.Fill("filler"));
        EXPECT_FALSE(CTsProfileSection("Greeting", sIni.c_str()).WriteBool("license_approved", true, sError));
        // The write fails with disk full, and the file keeps its old bytes.
        EXPECT_EQ("Cannot write " + sIni + ": " + ReasonOf(ERROR_DISK_FULL).c_str(), sError.c_str());
        EXPECT_EQ(sOld, testutil::ReadFileOrEmpty(sIni));
        EXPECT_FALSE(testutil::FileExists(sIni + ".tmp"));
    }
}

// A settings file reached through a link, or with a link in its place, is nobody's known
// settings: it is not read as the user's (the load fails, and says which link), and nothing
// is written there, not even a new copy beside it.
TEST(TsOptions, ASettingsFileBehindALinkIsNeitherReadNorWritten)
{
    const std::string sTheirs = "[LANGUAGE]\r\nLocalizationFile=xx-Theirs\r\n";
    struct Row {
        const char* name;
        // The link's place and target: each row puts a folder link somewhere under the stick
        // folder, pointing at the outside folder.
        const char* linkAt;       // below the stick folder, linked to the outside folder
        const char* folder;       // the options folder, below the stick folder
        const char* linkedPart;   // the component named as the link, below the stick folder
    };
    // The third row puts a folder link in the options file's own place, inside a real data folder.
    const Row kRows[] = {
        {"the data folder is a link", "data", "data", "data"},
        {"a folder above it is a link", "up", "up\\data", "up"},
        {"a link in the file's place", "data\\options.tso", "data", "data\\options.tso"},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        CTempDir stick, outside;
        // The outside folder holds a file at each place a link could lead: its root and its "data"
        // folder.
        ASSERT_TRUE(testutil::WriteFileBytes(outside / "options.tso", sTheirs));
        ASSERT_TRUE(testutil::WriteFileBytes(outside / "data\\options.tso", sTheirs));
        // Every row except the first needs a real "data" folder, because the first row's link is
        // "data" itself.
        if (std::string(r.linkAt) != "data") {
            ASSERT_TRUE(testutil::CreateFolders(stick / "data"));
        }
        const std::string sLink = stick / r.linkAt;
        ASSERT_TRUE(testutil::MakeFolderLink(sLink, outside.Path()));
        const std::string sPath = stick / (std::string(r.folder) + "\\options.tso");

        CTsOptions opt;
        opt.SetPath((stick / r.folder).c_str());
        CString sError;
        TsTraceReset();
        EXPECT_FALSE(opt.Load(sError));
        // The reason names the link itself, not the file behind it.
        const std::string sWhy = "Cannot open file '" + sPath + "'\nReason: " + stick / r.linkedPart + " is a link";
        EXPECT_EQ(sWhy, sError.c_str());
        // A link refusal leaves the object NotLoaded, so the save below refuses too.
        EXPECT_EQ(CTsOptions::NotLoaded, opt.GetLoadState());
        EXPECT_NE(-1, TraceText().Find(("LNOT: Options file not read, and not to be saved over: " + sWhy).c_str()));
        opt.Set("fr-French", "[LANGUAGE]", "LocalizationFile");
        EXPECT_FALSE(opt.Save(sError));
        EXPECT_EQ("The options file '" + sPath + "' could not be read; it is not overwritten",
                  std::string(sError.c_str()));

        // Nor does the safe write go there, whoever asks for it.
        DWORD dwError = 0;
        // The safe write refuses on its own with kTsErrorNotTheListedEntry, whoever calls it.
        EXPECT_FALSE(TsWriteFileSafely(sPath.c_str(), "x", true, sError, dwError));
        EXPECT_EQ(kTsErrorNotTheListedEntry, dwError);
        EXPECT_EQ(sTheirs, testutil::ReadFileOrEmpty(outside / "options.tso"));
        EXPECT_EQ(sTheirs, testutil::ReadFileOrEmpty(outside / "data\\options.tso"));
        // The outside folder still holds only its file and its "data" folder, so nothing new was
        // created beside them.
        EXPECT_EQ(2, testutil::CountEntries(outside.Path())) << "no new copy beside them";
        EXPECT_EQ(1, testutil::CountEntries(outside / "data"));
        testutil::RemoveFolderLink(sLink);
    }
}

// The other names of a settings file keep their data: a save, a licence record and the
// marker replace the name on the stick, never write into the file behind it. (Wine shows a
// link to a file as a second name of it; Windows shows it as a link, which the load refuses.)
TEST(TsOptions, OtherNamesOfASettingsFileKeepTheirData)
{
    CTempDir stick, outside;
    const std::string sTheirs = "[Greeting]\r\nlicense_approved=FALSE\r\n";
    ASSERT_TRUE(testutil::WriteFileBytes(outside / "theirs.ini", sTheirs));
    ASSERT_TRUE(testutil::WriteFileBytes(outside / "theirs.tso", "[LANGUAGE]\r\nLocalizationFile=xx-Theirs\r\n"));
    ASSERT_TRUE(testutil::WriteFileBytes(outside / "theirs.txt", "their notes"));

    // Portable.ini as a hard link to a file outside: the licence record goes to the stick's
    // name alone.
    const std::string sIni = stick / "Portable.ini";
    // Portable.ini is a second name of the outside file.
    ASSERT_TRUE(::CreateHardLinkA(sIni.c_str(), (outside / "theirs.ini").c_str(), nullptr));
    CString sError;
    ASSERT_TRUE(CTsProfileSection("Greeting", sIni.c_str()).WriteBool("license_approved", true, sError))
        << sError.c_str();
    // The stick's name now holds the new record, while the outside file keeps its old one, so the
    // name was replaced by a new file.
    EXPECT_EQ("[Greeting]\r\nlicense_approved=TRUE\r\n", testutil::ReadFileOrEmpty(sIni));
    EXPECT_EQ(sTheirs, testutil::ReadFileOrEmpty(outside / "theirs.ini"));

    // The marker, as a hard link.
    const std::string sMarker = stick / "TessalyDataHere.txt";
    ASSERT_TRUE(::CreateHardLinkA(sMarker.c_str(), (outside / "theirs.txt").c_str(), nullptr));
    ASSERT_TRUE(WriteDataFolderMarker(stick.Path().c_str(), sError)) << sError.c_str();
    // The marker name gets kDataFolderMarkerText, and the outside file keeps its notes.
    EXPECT_EQ(kDataFolderMarkerText, testutil::ReadFileOrEmpty(sMarker));
    EXPECT_EQ("their notes", testutil::ReadFileOrEmpty(outside / "theirs.txt"));

    // options.tso as a link to a file outside.
    const std::string sOptions = stick / "options.tso";
    // A file link in the place of options.tso.
    ASSERT_TRUE(testutil::MakeFileLink(sOptions, outside / "theirs.tso"));
    CTsOptions opt;
    opt.SetPath(stick.Path().c_str());
    // Whether the system reports the link as a reparse point decides the expected results.
    const bool bShownAsLink = (::GetFileAttributesA(sOptions.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // Reported as a link, load and save both fail. Otherwise both succeed and the save replaces
    // only the stick's name.
    EXPECT_EQ(!bShownAsLink, opt.Load(sError)) << sError.c_str();
    opt.Set("fr-French", "[LANGUAGE]", "LocalizationFile");
    EXPECT_EQ(!bShownAsLink, opt.Save(sError)) << sError.c_str();
    // Either way, the outside file keeps its own value.
    EXPECT_EQ("[LANGUAGE]\r\nLocalizationFile=xx-Theirs\r\n", testutil::ReadFileOrEmpty(outside / "theirs.tso"));
    if (!bShownAsLink) {
        EXPECT_EQ("[LANGUAGE]\r\nLocalizationFile=fr-French\r\n", testutil::ReadFileOrEmpty(sOptions));
    }
    // Only the three files created at the start remain in the outside folder.
    EXPECT_EQ(3, testutil::CountEntries(outside.Path()));
}

// Portable.ini is read the way the system's profile functions read it, through its held
// folder: a UTF-16 or UTF-8 file too, and one behind a link gives the defaults.
TEST(TsProfileSection, ReadsLikeTheProfileFunctions)
{
    struct Row {
        const char* name;
        std::string text;
        const char* key;
        // The expected value when the read uses the default "dflt " with a trailing blank. The
        // blank is trimmed, so the default comes back as "dflt". A null means 1023 'v' characters.
        const char* expected;   // with the default "dflt "
    };
    const std::string kUtf16 =
        std::string("\xFF\xFE[\0P\0a\0t\0h\0]\0\r\0\n\0U\0n\0p\0a\0c\0k\0T\0o\0=\0\xE9\0\r\0\n\0", 42);
    const Row kRows[] = {
        {"blanks around the name and the value", "[Path]\r\n  UnpackTo  =  mydocs  \r\n", "UnpackTo", "mydocs"},
        {"names ignore case", "[PATH]\r\nunpackto=appdata\r\n", "UnpackTo", "appdata"},
        {"quotes come off", "[Path]\r\nUnpackTo=\"my docs\"\r\n", "UnpackTo", "my docs"},
        {"single quotes too", "[Path]\nUnpackTo='x'\n", "UnpackTo", "x"},
        {"unmatched quotes stay", "[Path]\r\nUnpackTo=\"x'\r\n", "UnpackTo", "\"x'"},
        {"the first key counts", "[Path]\r\nUnpackTo=a\r\nUnpackTo=b\r\n", "UnpackTo", "a"},
        {"the first section counts", "[Path]\r\nOther=1\r\n[More]\r\n[Path]\r\nUnpackTo=b\r\n", "UnpackTo", "dflt"},
        {"a key without '=' gives the default", "[Path]\r\nUnpackTo\r\n", "UnpackTo", "dflt"},
        {"an empty value", "[Path]\r\nUnpackTo=\r\n", "UnpackTo", ""},
        {"a key of another section", "[Other]\r\nUnpackTo=x\r\n[Path]\r\n", "UnpackTo", "dflt"},
        {"a comment is no key", "[Path]\r\n;UnpackTo=x\r\n", "UnpackTo", "dflt"},
        {"the last line without its end", "[Path]\r\nUnpackTo=temp", "UnpackTo", "temp"},
        {"UTF-16", kUtf16, "UnpackTo", "\xE9"},
        {"UTF-8 with its mark", "\xEF\xBB\xBF[Path]\r\nUnpackTo=\xC3\xA9\r\n", "UnpackTo", "\xE9"},
        {"at most 1023 characters", "[Path]\r\nUnpackTo=" + std::string(1500, 'v') + "\r\n", "UnpackTo",
         nullptr},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        CTempDir dir;
        const std::string sIni = dir / "Portable.ini";
        ASSERT_TRUE(testutil::WriteFileBytes(sIni, r.text));
        CString s;
        // The value is read through CTsProfileSection.
        CTsProfileSection("Path", sIni.c_str()).GetString(r.key, s, "dflt ");
        EXPECT_EQ(r.expected ? std::string(r.expected) : std::string(1023, 'v'), s.c_str());
        // What the system's own call gives for the same file.
        char sz[1024] = "";
        ::GetPrivateProfileStringA("Path", r.key, "dflt ", sz, sizeof(sz), sIni.c_str());
        EXPECT_STREQ(sz, s.c_str());
    }

    // A key set in a UTF-16 file keeps the file UTF-16 and everything else in it.
    CTempDir dir;
    const std::string sIni = dir / "Portable.ini";
    // The UTF-16 file is the starting point for a write.
    ASSERT_TRUE(testutil::WriteFileBytes(sIni, kUtf16));
    CString sError;
    ASSERT_TRUE(CTsProfileSection("Greeting", sIni.c_str()).WriteBool("show_greeting", false, sError))
        << sError.c_str();
    // 66 bytes: the new section and key in UTF-16, with no second byte-order mark.
    const std::string kAdded("[\0G\0r\0e\0e\0t\0i\0n\0g\0]\0\r\0\n\0"
                             "s\0h\0o\0w\0_\0g\0r\0e\0e\0t\0i\0n\0g\0=\0F\0A\0L\0S\0E\0\r\0\n\0", 66);
    // The new lines are appended after the file's original bytes, in the same encoding.
    EXPECT_EQ(kUtf16 + kAdded,
              testutil::ReadFileOrEmpty(sIni));
    CString s;
    CTsProfileSection("Path", sIni.c_str()).GetString("UnpackTo", s, "");
    // The existing value still reads back after the write.
    EXPECT_STREQ("\xE9", s.c_str());

    // Behind a link: the defaults, and FindPortableIni takes no such file.
    CTempDir outside;
    ASSERT_TRUE(testutil::WriteFileBytes(outside / "Portable.ini", "[Path]\r\nUnpackTo=appdata\r\n"));
    const std::string sLink = dir / "linked";
    ASSERT_TRUE(testutil::MakeFolderLink(sLink, outside.Path()));
    // A Portable.ini reached through a folder link is not read, so the default comes back.
    CTsProfileSection("Path", (sLink + "\\Portable.ini").c_str()).GetString("UnpackTo", s, "temp");
    EXPECT_STREQ("temp", s.c_str());
    // TsIsSettingsFile rejects the linked path but accepts the same file by its own path.
    EXPECT_FALSE(TsIsSettingsFile((sLink + "\\Portable.ini").c_str()));
    EXPECT_TRUE(TsIsSettingsFile((outside / "Portable.ini").c_str()));
    testutil::RemoveFolderLink(sLink);
}
