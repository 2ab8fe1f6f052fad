// The real wfclean.exe as the U3 platform starts it: from a host folder, with the platform's
// language, host folder and the document folder of a simulated removable U3 drive U:. The UI
// driver answers the two questions and records every box; the checks look at what is left
// on the drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "E2eUtil.h"
#include "Strings/TsFile.h"
#include "resources/resource.h"
#include "TestUtil.h"
#include "UiDriver.h"
#include "tests/unit/Strings/WineDrive.h"

namespace {

using testutil::CTempDir;

// wfclean gets this document folder as its -doc option. kRoot and kProfile are the data and
// profile folders below it that the erase question names and the checks look in.
const char kDoc[] = "U:\\Documents";
const char kRoot[] = "U:\\Documents\\My Tessaly Data";
const char kProfile[] = "U:\\Documents\\My Tessaly Data\\Default Profile";
// U3ModeSignalled opens this named event only to test whether it is set; nothing in this file
// creates or sets it.
const char kU3EventName[] = "{7D3E92A1-B64C-11D3-8F2A-31C9E7D05B66}U3";
// SetUp and TearDown delete this whole tree, so each run starts and ends without the _U3DocPath
// value that DocPathValue reads from it.
const char kMakerKey[] = "Software\\Norvane Works";
const char kUninstallTitle[] = "Tessaly Uninstaller";
const char kInstallTitle[] = "Tessaly Installer";
const char kRemoveDataText[] = "Do you want also to remove Tessaly Data files from U3 Smart Device?";
const char kBadOptionsText[] = "Bad command-line options, cleanup can not be performed.";

// Builds the second question word for word, so any change in wfclean's wording, punctuation or
// line breaks fails every check of boxes[1]. The example data gives 3 identities (Mine.tst,
// Work.TSC, old\2019\Former.tst), 2 keycards (Bank.tsp, Shop.tsx), 0 vaultnotes and 1 other file
// (options.tso).
std::string EraseQuestion(const std::string& sRoot, int nIdentities, int nKeycards, int nVaultnotes, int nOthers)
{
    return "Are you sure you want to delete your User Data located at '" + sRoot + "'?\n- " +
           std::to_string(nIdentities) + " Identities,\n- " + std::to_string(nKeycards) + " Keycards,\n- " +
           std::to_string(nVaultnotes) + " Vaultnotes,\n- " + std::to_string(nOthers) +
           " other files.\n\nOnce deleted, these personal files will be lost.";
}

std::string DocPathValue()
{
    HKEY hKey;
    if (::RegOpenKeyExA(HKEY_CURRENT_USER, kMakerKey, 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return "<none>";
    char sz[512] = "";
    // The buffer is zero-filled and the size leaves out its last byte, so even a 511-byte value
    // without a terminator still ends in a zero.
    DWORD cb = sizeof(sz) - 1;
    LONG r = ::RegQueryValueExA(hKey, "_U3DocPath", nullptr, nullptr, reinterpret_cast<BYTE*>(sz), &cb);
    ::RegCloseKey(hKey);
    return r == ERROR_SUCCESS ? std::string(sz) : "<none>";
}

bool U3ModeSignalled()
{
    // A missing event counts as not signalled. SYNCHRONIZE is the only right the zero-timeout wait
    // below needs.
    HANDLE h = ::OpenEventA(SYNCHRONIZE, FALSE, kU3EventName);
    if (!h)
        return false;
    bool bSignalled = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    ::CloseHandle(h);
    return bSignalled;
}

// This is the setup log in the user's temporary folder, which wfclean appends its "] Deleted ..."
// and "Data folder not cleaned up" lines to.
std::string LogPath()
{
    char sz[MAX_PATH] = "";
    ::GetTempPathA(MAX_PATH, sz);
    std::string s = sz;
    // GetTempPathA ends its result with a backslash, and it is dropped so the file name follows
    // exactly one separator.
    if (!s.empty() && s.back() == '\\')
        s.pop_back();
    return s + "\\_ts.log";
}

struct CleanRun {
    // This is true only when the process exited within Run's 60-second limit. Tests assert it
    // before looking at anything else.
    bool bEnded = false;
    std::vector<UiBox> boxes;           // the boxes with buttons, in the order shown
    bool bU3ModeAtQuestion = false;     // seen from this process while the first question was up
    std::string sDocPathAtQuestion;
    std::string sLog;                   // what the run added to the setup log

    // Gives one "caption|text" string per recorded box, so a whole run's boxes compare against a
    // single vector, as the bad-options test does.
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> v;
        for (const UiBox& b : boxes)
            v.push_back(b.caption + "|" + b.Text());
        return v;
    }
};

struct FileRow {
    std::string sPath;   // below the drive's root
    // ExpectRows expects a row to be gone only when this is set and it is told the product files
    // were deleted.
    bool bProduct;       // deleted after Yes twice
};

class WfClean : public ::testing::Test {
protected:
    // The registry tree is cleared before anything else, so a value left by an earlier failed run
    // cannot pass as this run's. wfclean is copied into the host folder because Run starts it from
    // there.
    void SetUp() override
    {
        ::RegDeleteTreeA(HKEY_CURRENT_USER, kMakerKey);
        DefineDrive(DRIVE_REMOVABLE);
        m_sProgram = m_host / "wfclean.exe";
        ASSERT_TRUE(::CopyFileA((e2e::BuildFolder() + "\\cleanup\\wfclean.exe").c_str(), m_sProgram.c_str(), FALSE));
    }
    void TearDown() override
    {
        // The drive mapping goes before the registry tree, in the reverse order of SetUp.
        m_pDrive.reset();
        ::RegDeleteTreeA(HKEY_CURRENT_USER, kMakerKey);
    }

    // The old drive object is released first, so the new one can map the same letter u to the same
    // stick folder with another drive type. A failed ASSERT here only leaves this helper, and the
    // calling test goes on.
    void DefineDrive(UINT uType)
    {
        m_pDrive.reset();
        m_pDrive = std::make_unique<CWineDrive>('u', m_stick.Path(), uType);
        ASSERT_TRUE(m_pDrive->Defined());
    }

    // Gives the three options wfclean needs, with doc in its minus form. The bad-options test
    // shows that leaving any of them out, or giving /DOC= in capitals, is refused.
    std::string Args() const { return "/lang=1033 /host=\"" + m_host.Path() + "\" -doc=\"" + kDoc + "\""; }

    static void Write(const std::string& sPath, const std::string& sText = "data")
    {
        ASSERT_TRUE(testutil::WriteFileBytes(sPath, sText)) << sPath;
    }
    void WriteRows(const std::vector<FileRow>& rows)
    {
        for (const FileRow& r : rows)
            Write("U:\\" + r.sPath);
    }
    // With bProductGone false, every row must still exist. With it true, only rows not marked
    // bProduct must.
    static void ExpectRows(const std::vector<FileRow>& rows, bool bProductGone)
    {
        for (const FileRow& r : rows) {
            SCOPED_TRACE(r.sPath);
            EXPECT_EQ(!(bProductGone && r.bProduct), testutil::FileExists("U:\\" + r.sPath));
        }
    }

    // Runs wfclean; the boxes that have buttons get the answers in turn (OK when they run out).
    CleanRun Run(const std::string& sArgs, std::vector<int> answers = {})
    {
        CleanRun run;
        // The log's size before the run is noted, so sLog keeps only what this run appended.
        size_t nLogStart = testutil::ReadFileOrEmpty(LogPath()).size();
        // The responder is copied into the driver, so the lock and the answer counter live behind
        // shared pointers. The lock also keeps the responder from writing to run while Run reads
        // the boxes after the exit.
        auto pState = std::make_shared<std::mutex>();
        auto pNext = std::make_shared<size_t>(0);
        // The driver is declared after run and so is destroyed first. This pointer is used only
        // while run exists.
        CleanRun* pRun = &run;
        CUiDriver driver([=](const UiBox& box) {
            // Windows without buttons get 0 and are left out of run.boxes below.
            if (box.buttons.empty())
                return 0;   // the collection window
            std::lock_guard<std::mutex> lock(*pState);
            // The mode event and the registry value are sampled only while the first question is
            // on screen, which is the moment ClosesTheTray checks.
            if (box.Text() == kRemoveDataText) {
                pRun->bU3ModeAtQuestion = U3ModeSignalled();
                pRun->sDocPathAtQuestion = DocPathValue();
            }
            std::string sShots = e2e::ShotFolder();
            if (!sShots.empty() && box.caption == kInstallTitle)
                e2e::SaveWindowShot(box.hwnd, sShots + "\\clean-erase-question.bmp");
            // Answers go in turn only to boxes that have a Yes button. A box without one, such as
            // the OK-only report, and every box after the answers run out, gets its default. For
            // {IDYES, IDNO}, the first question gets Yes and the erase question gets No.
            if (*pNext < answers.size() && box.HasButton(IDYES))
                return answers[(*pNext)++];
            return CUiDriver::PressDefault(box);
        });
        // The host folder is the working folder, as the platform starts the program.
        e2e::CChild child(e2e::StartProcess(m_sProgram, sArgs, m_host.Path()));
        EXPECT_TRUE(child);
        // If the start fails, run goes back with bEnded false, so the caller's
        // ASSERT_TRUE(run.bEnded) fails.
        if (!child)
            return run;
        run.bEnded = e2e::WaitForExit(child.Get(), 60000);
        ::Sleep(100);   // the driver's last look
        std::lock_guard<std::mutex> lock(*pState);
        for (const UiBox& b : driver.Boxes())
            if (!b.buttons.empty())
                run.boxes.push_back(b);
        std::string sLog = testutil::ReadFileOrEmpty(LogPath());
        // If the log is now shorter than before, the whole log is kept.
        run.sLog = sLog.size() > nLogStart ? sLog.substr(nLogStart) : sLog;
        return run;
    }

    // m_stick is the folder behind drive U:, and m_host is the host folder wfclean runs from.
    CTempDir m_stick;
    CTempDir m_host;
    std::unique_ptr<CWineDrive> m_pDrive;
    std::string m_sProgram;
};

// The data of the example: three identities, two keycards, no vaultnotes, an options file,
// beside files of other kinds, an emptied sub-folder and the drive's settings.
const std::vector<FileRow> kExampleRows = {
    {"Documents\\My Tessaly Data\\Default Profile\\Mine.tst", true},
    {"Documents\\My Tessaly Data\\Default Profile\\Work.TSC", true},
    {"Documents\\My Tessaly Data\\Default Profile\\old\\2019\\Former.tst", true},
    {"Documents\\My Tessaly Data\\Default Profile\\Bank.tsp", true},
    {"Documents\\My Tessaly Data\\Default Profile\\Shop.tsx", true},
    {"Documents\\My Tessaly Data\\Default Profile\\options.tso", true},
    {"Documents\\My Tessaly Data\\Default Profile\\holiday.jpg", false},
    {"Documents\\My Tessaly Data\\Default Profile\\options.ini", false},
    {"Documents\\letter.tst", false},   // outside the data folder
    {"Portable.ini", true},
};

TEST_F(WfClean, YesTwiceDeletesTheProductFilesAndTheDriveSettings)
{
    WriteRows(kExampleRows);
    CleanRun run = Run(Args(), {IDYES, IDYES});
    ASSERT_TRUE(run.bEnded);

    // The first box is the question from the uninstaller caption. The second is the erase question
    // under the installer caption, and both offer Yes, No and Cancel.
    ASSERT_EQ(2u, run.boxes.size());
    EXPECT_EQ(kUninstallTitle, run.boxes[0].caption);
    EXPECT_EQ(kRemoveDataText, run.boxes[0].Text());
    EXPECT_TRUE(run.boxes[0].HasButton(IDYES) && run.boxes[0].HasButton(IDNO) && run.boxes[0].HasButton(IDCANCEL));
    EXPECT_EQ(kInstallTitle, run.boxes[1].caption);
    EXPECT_EQ(EraseQuestion(kRoot, 3, 2, 0, 1), run.boxes[1].Text());
    EXPECT_TRUE(run.boxes[1].HasButton(IDYES) && run.boxes[1].HasButton(IDNO) && run.boxes[1].HasButton(IDCANCEL));

    // Every product row is gone, and holiday.jpg, options.ini and the letter.tst outside the data
    // folder remain.
    ExpectRows(kExampleRows, true);
    // Emptied folders go, innermost first; a folder that still holds something stays.
    EXPECT_FALSE(testutil::FolderExists(std::string(kProfile) + "\\old"));
    EXPECT_TRUE(testutil::FolderExists(kProfile));
    // The log line is matched from its "] " prefix end to its CRLF, so the whole path must match.
    EXPECT_NE(std::string::npos, run.sLog.find("] Deleted U:\\Portable.ini\r\n"));
}

TEST_F(WfClean, AnEmptiedDataFolderGoesAltogether)
{
    // state.bin in _gsdata_ counts as one other file, which gives the counts 1, 0, 0, 1 below.
    Write(std::string(kProfile) + "\\Mine.tst");
    Write(std::string(kProfile) + "\\_gsdata_\\state.bin");
    CleanRun run = Run(Args(), {IDYES, IDYES});
    ASSERT_TRUE(run.bEnded);
    ASSERT_EQ(2u, run.boxes.size());
    EXPECT_EQ(EraseQuestion(kRoot, 1, 0, 0, 1), run.boxes[1].Text());
    // Once emptied, the data folder itself goes, but the removal stops there: the document folder
    // stays.
    EXPECT_FALSE(testutil::FolderExists(kRoot));
    EXPECT_TRUE(testutil::FolderExists(kDoc));
}

TEST_F(WfClean, AnyOtherAnswerDeletesNothing)
{
    struct Row {
        const char* pszName;
        std::vector<int> answers;
        size_t nBoxes;
    };
    // Declining at the first question shows only one box, while declining at the second shows two.
    // In every case nothing may be deleted.
    static const Row kRows[] = {
        {"No at the first", {IDNO}, 1},
        {"Cancel at the first", {IDCANCEL}, 1},
        {"Yes, then No", {IDYES, IDNO}, 2},
        {"Yes, then Cancel", {IDYES, IDCANCEL}, 2},
    };
    // The files are written once, because no row is expected to delete any of them.
    WriteRows(kExampleRows);
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.pszName);
        CleanRun run = Run(Args(), r.answers);
        ASSERT_TRUE(run.bEnded);
        EXPECT_EQ(r.nBoxes, run.boxes.size());
        ExpectRows(kExampleRows, false);
        EXPECT_EQ(std::string::npos, run.sLog.find("] Deleted "));
    }
}

TEST_F(WfClean, BadOptionsAreReportedAndNothingElseHappens)
{
    struct Row {
        const char* pszName;
        std::string sArgs;
    };
    // Each row either leaves out a required option or gives it in a form that is refused.
    const std::string sHost = "/host=\"" + m_host.Path() + "\"";
    const Row kRows[] = {
        {"no doc", "/lang=1033 " + sHost},
        {"empty doc", "/lang=1033 " + sHost + " /doc="},
        {"empty quoted doc", "/lang=1033 " + sHost + " /doc=\"\""},
        {"doc in capitals", "/lang=1033 " + sHost + " /DOC=U:\\Documents"},
        {"no lang", sHost + " /doc=U:\\Documents"},
        {"no host", "/lang=1033 /doc=U:\\Documents"},
        {"nothing", ""},
    };
    WriteRows(kExampleRows);
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.pszName);
        CleanRun run = Run(r.sArgs, {IDYES, IDYES});
        ASSERT_TRUE(run.bEnded);
        // The run shows exactly this one report and no question.
        EXPECT_EQ((std::vector<std::string>{std::string("Tessaly U3 Cleanup|") + kBadOptionsText}), run.Texts());
        EXPECT_TRUE(run.boxes.size() == 1 && run.boxes[0].HasButton(IDOK));
        ExpectRows(kExampleRows, false);
        // A refused run never writes _U3DocPath.
        EXPECT_EQ("<none>", DocPathValue());
    }
}

TEST_F(WfClean, WhatIsCollected)
{
    struct Row {
        const char* pszName;
        std::vector<FileRow> files;   // below the profile folder
        // The counts are identities, keycards, vaultnotes and others in that order. -1 means
        // wfclean shows no box at all.
        int counts[4];                // identities, keycards, vaultnotes, others; -1: no question
    };
    // In "every kind", a.tst and b.tsc make 2 identities; c.tsp, d.tsb, e.TSX and f.tsq make 4
    // keycards; g.tsn makes 1 vaultnote; and the 7 other marked files make up the rest.
    const Row kRows[] = {
        {"only other kinds: no question",
         {{"notes.txt", false}, {"photo.jpg", false}, {"options.ini", false}, {"tessaly.tso", false},
          {".tst", false}, {"keys.tsp.bak", false}},
         {-1, -1, -1, -1}},
        {"every kind of the table",
         {{"a.tst", true}, {"b.tsc", true}, {"c.tsp", true}, {"d.tsb", true}, {"e.TSX", true}, {"f.tsq", true},
          {"g.tsn", true}, {"smpenc.psw", true}, {"SmpEnc.tso", true}, {"Options.tso", true}, {"mru.tso", true},
          {"cache.tso", true}, {"TessalyDataHere.txt", true}, {"sub\\_file_state._gs", true},
          {"other.psw", false}, {"state._gs", false}, {"cache.txt", false}},
         {2, 4, 1, 7}},
        {"everything below the product's own folders",
         {{"_gsdata_\\any.bin", true}, {"_gsdata_\\readme.txt", true}, {"_sync.app\\x.dat", true},
          {"_syncapp\\y", true}, {"_gsdata_\\deeper\\w.bin", false}, {"my_syncapp_old\\v.bin", false}},
         {0, 0, 0, 4}},
        {"the product's folder names are case-sensitive", {{"_GSDATA_\\z.bin", false}, {"x.tst", true}}, {1, 0, 0, 0}},
        {"a file with an empty title stays",
         {{".tst", false}, {".tsn", false}, {"x.tst", true}},
         {1, 0, 0, 0}},
        {"the copies a cut-off replace left, and the one kept of a corrupt options file, go with their file",
         {{"options.tso", true}, {"options.tso.tmp", true}, {"TessalyDataHere.txt.TMP", true}, {"a.tst.tmp", false},
          {"tessaly.tso.tmp", false}, {"options.tso.bak", true}, {"options.tso.bak.tmp", true}, {"mru.tso.bak", false}},
         {0, 0, 0, 5}},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.pszName);
        // The whole document folder is removed, so files of an earlier row cannot change this
        // row's counts.
        testutil::RemoveTree(std::string("U:\\Documents"));
        std::vector<FileRow> rows;
        for (const FileRow& f : r.files)
            rows.push_back({"Documents\\My Tessaly Data\\Default Profile\\" + f.sPath, f.bProduct});
        WriteRows(rows);

        CleanRun run = Run(Args(), {IDYES, IDYES});
        ASSERT_TRUE(run.bEnded);
        // With only files of other kinds, not even the first question appears.
        if (r.counts[0] < 0) {
            EXPECT_TRUE(run.boxes.empty());
            ExpectRows(rows, false);
            continue;
        }
        ASSERT_EQ(2u, run.boxes.size());
        EXPECT_EQ(EraseQuestion(kRoot, r.counts[0], r.counts[1], r.counts[2], r.counts[3]), run.boxes[1].Text());
        ExpectRows(rows, true);
    }
}

// A replace of the drive's settings cut off by a pull leaves its new copy beside it: the copy
// goes with the settings.
TEST_F(WfClean, TheDriveSettingsGoWithTheCopyACutOffReplaceLeft)
{
    // Only the settings file's own .tmp copy goes. Other.ini.tmp stays.
    const std::vector<FileRow> rows = {
        {"Documents\\My Tessaly Data\\Default Profile\\Mine.tst", true},
        {"Portable.ini", true},
        {"Portable.ini.tmp", true},
        {"Other.ini.tmp", false},
    };
    WriteRows(rows);
    CleanRun run = Run(Args(), {IDYES, IDYES});
    ASSERT_TRUE(run.bEnded);
    ASSERT_EQ(2u, run.boxes.size());
    // The drive's settings and their copy are deleted without being counted in the question.
    EXPECT_EQ(EraseQuestion(kRoot, 1, 0, 0, 0), run.boxes[1].Text());
    ExpectRows(rows, true);
    EXPECT_NE(std::string::npos, run.sLog.find("] Deleted U:\\Portable.ini.tmp\r\n"));
}

TEST_F(WfClean, AReadOnlyIdentityIsReportedAndKeepsItsFolder)
{
    const std::string sLocked = std::string(kProfile) + "\\kept\\Locked.tst";
    Write(sLocked);
    Write(std::string(kProfile) + "\\kept\\Other.tst");
    Write(std::string(kProfile) + "\\Mine.tst");
    // A read-only identity cannot be deleted and triggers the third box.
    ASSERT_TRUE(::SetFileAttributesA(sLocked.c_str(), FILE_ATTRIBUTE_READONLY));
    CleanRun run = Run(Args(), {IDYES, IDYES});
    ::SetFileAttributesA(sLocked.c_str(), FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(run.bEnded);

    // Three boxes appear: both questions and then the OK-only report that lists the undeleted
    // file.
    ASSERT_EQ(3u, run.boxes.size());
    // The locked file is still counted among the 3 identities.
    EXPECT_EQ(EraseQuestion(kRoot, 3, 0, 0, 0), run.boxes[1].Text());
    EXPECT_EQ(std::string(kUninstallTitle) + "|Tessaly has been uninstalled, but\nthese files and folders could not be "
                                             "deleted:\n" + sLocked + "\n",
              run.Texts()[2]);
    EXPECT_TRUE(run.boxes[2].HasButton(IDOK));
    EXPECT_TRUE(testutil::FileExists(sLocked));
    EXPECT_FALSE(testutil::FileExists(std::string(kProfile) + "\\kept\\Other.tst"));
    EXPECT_FALSE(testutil::FileExists(std::string(kProfile) + "\\Mine.tst"));
    // The folder kept survives because it still holds Locked.tst.
    EXPECT_TRUE(testutil::FolderExists(std::string(kProfile) + "\\kept"));
}

TEST_F(WfClean, ALinkInTheDataFolderLeadsNowhere)
{
    CTempDir outside;
    Write(outside / "Victim.tst", "keep me");
    Write(outside / "options.tso", "keep me too");
    Write(outside / "_gsdata_\\state.bin", "and me");
    Write(std::string(kProfile) + "\\Mine.tst");
    // The link carries the name of a product folder whose whole contents wfclean deletes, but it
    // points outside the drive.
    const std::string sLink = std::string(kProfile) + "\\_gsdata_";
    ASSERT_TRUE(testutil::MakeFolderLink(sLink, outside.Path()));

    CleanRun run = Run(Args(), {IDYES, IDYES});
    ASSERT_TRUE(run.bEnded);
    ASSERT_EQ(2u, run.boxes.size());
    // Only Mine.tst is counted, so nothing reached through the link is counted.
    EXPECT_EQ(EraseQuestion(kRoot, 1, 0, 0, 0), run.boxes[1].Text());
    EXPECT_EQ("keep me", testutil::ReadFileOrEmpty(outside / "Victim.tst"));
    EXPECT_EQ("keep me too", testutil::ReadFileOrEmpty(outside / "options.tso"));
    EXPECT_EQ("and me", testutil::ReadFileOrEmpty(outside / "_gsdata_\\state.bin"));
    EXPECT_FALSE(testutil::FileExists(std::string(kProfile) + "\\Mine.tst"));
    testutil::RemoveFolderLink(sLink);
}

TEST_F(WfClean, ARefusedRootIsLoggedAndNothingIsAskedOrDeleted)
{
    struct Row {
        const char* pszName;
        UINT uDriveType;
        const char* pszIni;   // the drive's settings
        std::string sLine;
    };
    const Row kRows[] = {
        {"a fixed disk", DRIVE_FIXED, "[Path]\r\n",
         std::string("] Data folder not cleaned up: ") + kRoot + " (on a fixed disk)\r\n"},
        {"the drive root as data folder", DRIVE_REMOVABLE, "[Path]\r\nDataPath=\\\r\n",
         "] Data folder not cleaned up: U:\\ (a drive root)\r\n"},
    };
    WriteRows(kExampleRows);
    // This identity lies outside the data folder and must survive both rows.
    Write("U:\\Documents\\Mine.tst");
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.pszName);
        // The drive is mapped again with this row's type before each run.
        DefineDrive(r.uDriveType);
        Write("U:\\Portable.ini", r.pszIni);
        CleanRun run = Run(Args(), {IDYES, IDYES});
        ASSERT_TRUE(run.bEnded);
        // A refused root shows no question at all and only writes its reason to the log.
        EXPECT_TRUE(run.boxes.empty());
        ExpectRows(kExampleRows, false);
        EXPECT_TRUE(testutil::FileExists("U:\\Documents\\Mine.tst"));
        EXPECT_NE(std::string::npos, run.sLog.find(r.sLine)) << run.sLog;
    }
}

TEST_F(WfClean, ClosesTheTrayAndKeepsU3ModeOnlyWhileItWorks)
{
    const std::string sTray = m_host / "TessTaskBarIcon.exe";
    ASSERT_TRUE(::CopyFileA(e2e::StandInPath("TessTaskBarIcon").c_str(), sTray.c_str(), FALSE));
    e2e::CChild tray(e2e::StartProcess(sTray, "", m_host.Path()));
    ASSERT_TRUE(tray);
    ASSERT_NE(nullptr, e2e::WaitForWatcher(10000));
    // The event must be unset before the run, so that seeing it set at the question means wfclean
    // set it.
    ASSERT_FALSE(U3ModeSignalled());

    WriteRows(kExampleRows);
    // Answering No at the first question ends the run after one box, yet the tray is still closed.
    CleanRun run = Run(Args(), {IDNO});
    ASSERT_TRUE(run.bEnded);
    ASSERT_EQ(1u, run.boxes.size());
    EXPECT_TRUE(e2e::WaitForRecord(sTray, "close", 10000));
    EXPECT_TRUE(e2e::WaitForExit(tray.Get(), 10000));

    // While wfclean works, the event is set and _U3DocPath holds the document folder. After the
    // exit both are cleared.
    EXPECT_TRUE(run.bU3ModeAtQuestion);
    EXPECT_EQ(kDoc, run.sDocPathAtQuestion);
    EXPECT_FALSE(U3ModeSignalled());
    EXPECT_EQ("<none>", DocPathValue());
}

TEST(WfCleanProgram, CarriesItsManifestVersionAndIcon)
{
    const std::string sProgram = e2e::BuildFolder() + "\\cleanup\\wfclean.exe";
    VS_FIXEDFILEINFO fixed = {};
    ASSERT_TRUE(ReadFileVersionInfo(sProgram.c_str(), &fixed, nullptr, nullptr, nullptr));
    // MAKELONG(10, 6) puts 6 in the high word and 10 in the low word, and MAKELONG(0, 2) gives 2
    // and 0, so the file version is 6.10.2.0.
    EXPECT_EQ(static_cast<DWORD>(MAKELONG(10, 6)), fixed.dwFileVersionMS);
    EXPECT_EQ(static_cast<DWORD>(MAKELONG(0, 2)), fixed.dwFileVersionLS);
    EXPECT_EQ(static_cast<DWORD>(MAKELONG(10, 6)), fixed.dwProductVersionMS);

    HMODULE hModule = ::LoadLibraryExA(sProgram.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, hModule);
    // Resource type 24 is RT_MANIFEST, and ID 1 is the manifest of a program.
    EXPECT_NE(nullptr, ::FindResourceA(hModule, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24)));   // the manifest
    // The main icon must load at 32 by 32 pixels.
    EXPECT_NE(nullptr, ::LoadImageA(hModule, MAKEINTRESOURCEA(IDR_MAINFRAME), IMAGE_ICON, 32, 32, 0));
    ::FreeLibrary(hModule);
}

}  // namespace
