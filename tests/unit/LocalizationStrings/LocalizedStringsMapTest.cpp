/*
 * Tests the localized-string table: the built-in English texts and their keys, how
 * CLocalizedString fills placeholders, loading a language file with its .custom overlay, falling
 * back to the built-in texts when a file is broken or missing, choosing a default language file
 * from the locale, mapping language codes to file names, and reading the localization option under
 * the interprocess lock. The fixture clears U3_ENV_LANGUAGE and resets the table both before and
 * after each test. That way a language loaded by one test never shows up in the next. Language
 * files are plain text written into a fresh temporary folder.
 */
#include <gtest/gtest.h>

#include <string>

#include <windows.h>

#include "LocalizationStrings/LocalizedStringsMap.h"
#include "../Strings/HelperProcess.h"
#include "Strings/TsLock.h"
#include "Strings/TsLog.h"
#include "Strings/TsOptions.h"
#include "framework/Exceptions.h"
#include "TestUtil.h"

using testutil::CTempDir;
using testutil::WriteFileBytes;

namespace {

// Every test starts from the built-in table and without the U3 platform's language.
class LocalizationTest : public ::testing::Test {
protected:
    // Removing the variable means the system locale is used. Resetting brings back the built-in
    // table whatever an earlier test loaded.
    void SetUp() override
    {
        ::SetEnvironmentVariableA("U3_ENV_LANGUAGE", nullptr);
        ResetLocalizedStrings();
    }
    // Repeats the reset so that tests after this one, with or without the fixture, again find the
    // built-in texts.
    void TearDown() override
    {
        ::SetEnvironmentVariableA("U3_ENV_LANGUAGE", nullptr);
        ResetLocalizedStrings();
    }
    // A fresh folder for each test, where the language files for that test are written.
    CTempDir m_dir;
};

// One built-in entry. Each row is checked both ways: id to text and key, and key back to id.
struct BuiltinRow {
    int id;
    const char* key;
    const char* text;
};
// A sample of the built-in table. Id 0 holds the table's code page rather than a message, just as
// the 932 file in the code page test sets it.
const BuiltinRow kBuiltinRows[] = {
    {0, "TSS_CODEPAGE", "1252"},
    {1057, "Tessaly_Information", "Tessaly Information"},
    {1060, "Tessaly_Error", "Tessaly Error"},
    {1208, "Closer_FilesLockedBy_Error",
     "Tessaly files remain locked by following applications:\n%1\nFiles must be unlocked for operation to "
     "continue.\n\nClose all applications windows and click 'Yes' to check for locked files again.\nClick 'No' if "
     "you want to continue without waiting, you will have to reboot after Tessaly files are installed.\n"},
    {1287, "Uninstall_U3_RemoveData_Text", "Do you want also to remove Tessaly Data files from U3 Smart Device?"},
    {1297, "Portable_Ind_Starting", "Starting Wayfarer (Portable Tessaly)..."},
    {1314, "Portable_Ind_Btn_ShowLog", "View Log"},
};

}  // namespace

TEST_F(LocalizationTest, BuiltinTableHoldsTheEnglishTexts)
{
    // 1982 entries make the valid ids 0 to 1981, the bounds that the next test probes.
    EXPECT_EQ(1982, GetLocalizedStringCount());
    for (const BuiltinRow& row : kBuiltinRows) {
        SCOPED_TRACE(row.key);
        EXPECT_STREQ(row.text, CLocalizedString(row.id));
        EXPECT_STREQ(row.key, GetLocalizedStringKey(row.id));
        EXPECT_EQ(row.id, FindLocalizedStringId(row.key));
    }
    EXPECT_STREQ("", CLocalizedString(1));      // ids the programs do not use are empty
    EXPECT_STREQ("", GetLocalizedStringKey(1));
    EXPECT_EQ(-1, FindLocalizedStringId("No_Such_Key"));
}

// An id outside the table throws CUserException instead of returning text. 1982 is one past the
// last id and -1 is below the first, while 1981 is still valid.
TEST_F(LocalizationTest, IdOutsideTheTableIsAHardAssertion)
{
    EXPECT_THROW(CLocalizedString(1982), CUserException);
    EXPECT_THROW(CLocalizedString(-1), CUserException);
    EXPECT_NO_THROW(CLocalizedString(1981));
}

TEST_F(LocalizationTest, ArgumentsFillThePlaceholders)
{
    // Each line is an id, a space and a quoted text. A doubled percent sign comes out as a single
    // one, as id 10 shows.
    ASSERT_TRUE(WriteFileBytes(m_dir / "xx-Test.tsi",
                               "10 \"100%%\"\n11 \"%1 of %2, 100%%\"\n12 \"%5%4%3%2%1\"\n13 \"a %1 b\"\n"));
    CString sName("xx-Test");
    // The folder is given without a trailing backslash. False means the .custom overlay is not
    // read.
    ASSERT_TRUE(LoadLanguage(sName, m_dir.Path().c_str(), false));

    EXPECT_STREQ("100%", CLocalizedString(10));
    // Worked case: "%1 of %2, 100%%" with "3" and "7" gives "3 of 7, 100%".
    EXPECT_STREQ("3 of 7, 100%", CLocalizedString(11, "3", "7"));
    // Placeholders may come in any order. %5 takes the fifth argument, so the reversed text yields
    // "edcba".
    EXPECT_STREQ("edcba", CLocalizedString(12, "a", "b", "c", "d", "e"));
    EXPECT_STREQ("%5%4%3%2x", CLocalizedString(12, "x"));   // missing arguments stay as placeholders
    // An argument is put in as it stands, even when it looks like a placeholder.
    EXPECT_STREQ("X:\\100%2 of 7, 100%", CLocalizedString(11, "X:\\100%2", "7"));

    // Built-in texts take arguments the same way. Left(72) compares only the start of the long
    // text 1208, up to "Files".
    EXPECT_STREQ("Tessaly files remain locked by following applications:\nIE, Firefox\nFiles",
                 CLocalizedString(1208, "IE, Firefox").Left(72));
}

// Fetching a text that has %1 without passing arguments still returns it unchanged. It also leaves
// trace entries, which the test finds by their marks.
TEST_F(LocalizationTest, PlaceholderFetchedWithoutArgumentsIsTraced)
{
    // Clearing the trace first makes sure the marks found come from this fetch.
    TsTraceReset();
    CString s = CLocalizedString(1296);
    EXPECT_STREQ("Switching Tessaly ver %1 into Wayfarer mode", s);
    CString sTrace;
    TsGetTraceText(sTrace);
    EXPECT_GE(sTrace.Find("!CLS:1296"), 0) << sTrace.c_str();
    EXPECT_GE(sTrace.Find("!!!SA "), 0) << sTrace.c_str();
}

// The main file sets 1300 and 1303, the overlay then replaces 1303, and any id in neither file
// keeps its built-in text.
TEST_F(LocalizationTest, LanguageFileAndOverlay)
{
    // The main file uses CRLF line ends and the overlay uses LF. Both are accepted.
    ASSERT_TRUE(WriteFileBytes(m_dir / "de-German.tsi", "1300 \"Schluesselkarten lesen...\"\r\n1303 \"Gestartet\"\r\n"));
    ASSERT_TRUE(WriteFileBytes(m_dir / "de-German.tsi.custom", "1303 \"Wayfarer laeuft\"\n"));

    CString sName("de-German");
    // A folder with a trailing backslash works as well, and the given name is left as it is.
    ASSERT_TRUE(LoadLanguage(sName, (m_dir.Path() + "\\").c_str(), true));
    EXPECT_STREQ("de-German", sName);
    EXPECT_STREQ("Schluesselkarten lesen...", CLocalizedString(1300));
    EXPECT_STREQ("Wayfarer laeuft", CLocalizedString(1303));
    EXPECT_STREQ("Stopping Wayfarer...", CLocalizedString(1298));   // not in the file: built-in

    // Loading again without the overlay gives 1303 back from the main file. A load does not keep
    // an earlier overlay's values.
    ASSERT_TRUE(LoadLanguage(sName, m_dir.Path().c_str(), false));
    EXPECT_STREQ("Gestartet", CLocalizedString(1303));               // overlay not read
}

// In code page 932, 表 is 0x95 0x5C: followed by "n" it is that character and a letter, not
// a line break.
TEST_F(LocalizationTest, EscapesAreReadByCharactersUnderCodePage932)
{
    // Runs only where the ANSI code page is 932, since reading by characters depends on it.
    TS_ONLY_UNDER_CODE_PAGE_932();
    // Id 0 gives the file's code page. The text holds three double-byte characters ending in 0x5C:
    // the first is followed by a plain n, the second by the escape \n, the third by the escape \t.
    ASSERT_TRUE(WriteFileBytes(m_dir / "ja-Japanese.tsi", "0 \"932\"\r\n1303 \"\x95\x5Cn\x95\x5C\\n\x95\x5C\\t\"\r\n"));
    CString sName("ja-Japanese");
    ASSERT_TRUE(LoadLanguage(sName, m_dir.Path().c_str(), false));
    // Only the real escapes were turned into a line break and a tab. The 0x5C trail bytes stayed
    // as part of their characters.
    EXPECT_STREQ("\x95\x5Cn\x95\x5C\n\x95\x5C\t", CLocalizedString(1303));
}

// Each case loads a broken file set, with the overlay enabled, into a folder of its own. It then
// checks the return value and what ids 1300 and 1303 read afterwards.
TEST_F(LocalizationTest, BrokenFilesLeaveTheBuiltinTexts)
{
    // A valid first line followed by 16 MiB of newlines. The size alone puts the file over the
    // limit.
    const std::string kOversized = "1303 \"Gestartet\"\n" + std::string(16 * 1024 * 1024, '\n');
    struct Case {
        const char* name;
        const char* main;
        const char* custom;   // null: no overlay file
        bool ok;
        const char* text1300;
        const char* text1303;
    };
    // An error in the main file drops the whole file, even lines read before the error, so 1303
    // stays built-in. An error in the overlay keeps the overlay lines read before it and still
    // returns true. In text mode 0x1A ends the file, so the bad line after it is never read.
    const Case kCases[] = {
        {"bad string in the main file", "1303 \"Gestartet\"\n1300 Lesen\n", nullptr, false, "Reading Keycards...",
         "Wayfarer has started"},
        {"id beyond the table", "1303 \"Gestartet\"\n5000 \"x\"\n", nullptr, false, "Reading Keycards...",
         "Wayfarer has started"},
        {"broken overlay keeps what it read", "1303 \"Gestartet\"\n", "1300 \"Lesen\"\n1303 kaputt\n", true, "Lesen",
         "Gestartet"},
        {"text mode: 0x1A ends the file", "1300 \"Lesen\"\r\n\x1a" "1303 kaputt\n", nullptr, true, "Lesen",
         "Wayfarer has started"},
        // A valid table padded beyond 16 MB is not a language file: refused before parsing.
        {"file over the size limit", kOversized.c_str(), nullptr, false, "Reading Keycards...", "Wayfarer has started"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that no case sees an overlay written by an earlier one.
        CTempDir dir;
        ASSERT_TRUE(WriteFileBytes(dir / "de-German.tsi", c.main));
        if (c.custom) {
            ASSERT_TRUE(WriteFileBytes(dir / "de-German.tsi.custom", c.custom));
        }
        CString sName("de-German");
        // The return value must match, and the texts after the load show whether the file was kept
        // or dropped.
        EXPECT_EQ(c.ok, LoadLanguage(sName, dir.Path().c_str(), true));
        EXPECT_STREQ(c.text1300, CLocalizedString(1300));
        EXPECT_STREQ(c.text1303, CLocalizedString(1303));
    }

    // A language replaced by a missing one goes back to the built-in texts.
    ASSERT_TRUE(WriteFileBytes(m_dir / "de-German.tsi", "1300 \"Lesen\"\n"));
    CString sName("de-German");
    // Loads a valid language first, so the next load has something to replace.
    ASSERT_TRUE(LoadLanguage(sName, m_dir.Path().c_str(), true));
    sName = "fr-French";
    // A language that is missing makes the load fail and puts back the built-in texts. The
    // requested name is kept.
    EXPECT_FALSE(LoadLanguage(sName, m_dir.Path().c_str(), true));
    EXPECT_STREQ("fr-French", sName);
    EXPECT_STREQ("Reading Keycards...", CLocalizedString(1300));
}

// FindDefaultLanguageFile picks a *.tsi file whose name matches the locale's abbreviated language
// name. GetSystemLanguageAbbrev gives the abbreviation of the locale id in the variable, or the
// system's when the variable is "0".
TEST_F(LocalizationTest, DefaultLanguageFollowsTheLocale)
{
    for (const char* pszFile : {"en-English.tsi", "de-German.tsi", "cn-Chinese.tsi", "se-Swedish.tsi"})
        ASSERT_TRUE(WriteFileBytes(m_dir / pszFile, "1300 \"x\"\n"));
    // The folder fr-folder.tsi is the only entry matching fr, so French falls back to en-English.
    ASSERT_TRUE(testutil::CreateFolders(m_dir / "fr-folder.tsi"));   // a folder is no language file

    struct Case {
        const char* locale;   // U3_ENV_LANGUAGE, null for the system's
        const char* abbrev;
        const char* expected;
    };
    const Case kCases[] = {
        {"1031", "DEU", "de-German"},
        {"1028", "CHT", "cn-Chinese"},   // CHT is turned into cn
        {"1053", "SVE", "se-Swedish"},   // SVE is turned into se
        {"1033", "ENU", "en-English"},
        {"1036", "FRA", "en-English"},   // only a folder matches fr*.tsi
        {"0", nullptr, nullptr},         // 0 means the system's locale
    };
    // The system's abbreviation, used to check the "0" case. The buffer stays empty if the call
    // fails.
    char szSystem[64] = "";
    ::GetLocaleInfoA(::GetSystemDefaultLCID(), LOCALE_SABBREVLANGNAME, szSystem, sizeof(szSystem));
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.locale);
        ::SetEnvironmentVariableA("U3_ENV_LANGUAGE", c.locale);
        CString sName;
        // The name passed in is empty, so a default has to be chosen.
        FindDefaultLanguageFile(sName, m_dir.Path().c_str());
        EXPECT_STREQ(c.abbrev ? c.abbrev : szSystem, GetSystemLanguageAbbrev());
        if (c.expected) {
            EXPECT_STREQ(c.expected, sName);
        } else {
            // Under the system locale the chosen file depends on the machine, so the test only
            // requires that some name is chosen.
            EXPECT_FALSE(sName.IsEmpty());
        }
    }

    ::SetEnvironmentVariableA("U3_ENV_LANGUAGE", "1031");
    // A name that is already set is kept, even though the locale 1031 would pick de-German. The
    // abbreviation still follows the variable.
    CString sGiven("it-Italian");
    FindDefaultLanguageFile(sGiven, m_dir.Path().c_str());
    EXPECT_STREQ("it-Italian", sGiven);          // a configured name is kept
    EXPECT_STREQ("DEU", GetSystemLanguageAbbrev());

    CTempDir empty;
    CString sNone;
    // In an empty folder the default name is still filled in, but the load fails and the built-in
    // texts remain.
    EXPECT_FALSE(LoadLanguage(sNone, empty.Path().c_str(), false));  // en-English.tsi is not there
    EXPECT_STREQ("en-English", sNone);
    EXPECT_STREQ("Reading Keycards...", CLocalizedString(1300));
}

// The codes are matched exactly and in lower case. ja and jp both lead to jp-Japanese, and the two
// zh codes lead to different files.
TEST(LanguageCodeToFile, MapsTheCodeTable)
{
    const std::pair<const char*, const char*> kCodes[] = {
        {"en", "en-English"}, {"fr", "fr-French"}, {"de", "de-German"}, {"it", "it-Italian"},
        {"es", "es-Spanish"}, {"ja", "jp-Japanese"}, {"jp", "jp-Japanese"}, {"zh-chs", "cn-Chinese"},
        {"zh-cht", "zh-Chinese"}, {"ru", "ru-Russian"}, {"tr", "tr-Turkish"}, {"pt", "br-Brasilian"},
        {"pl", "pl-Polish"},
    };
    for (const auto& c : kCodes) {
        SCOPED_TRACE(c.first);
        CString sName("unchanged");
        EXPECT_TRUE(LanguageCodeToFile(c.first, sName));
        EXPECT_STREQ(c.second, sName);
    }
    // Upper case, a full file name, a bare "zh", an empty code and a trailing space are all
    // refused, and the output is left untouched.
    for (const char* pszOther : {"DE", "de-German", "zh", "", "en "}) {
        SCOPED_TRACE(pszOther);
        CString sName("unchanged");
        EXPECT_FALSE(LanguageCodeToFile(pszOther, sName));
        EXPECT_STREQ("unchanged", sName);
    }
}

// The code is the part before the dash only when at least one character follows the dash. "en-"
// and "en" both give an empty code, and the name is kept as it was given.
TEST(CurrentLanguage, CodeIsTakenFromCodedNames)
{
    const std::pair<const char*, const char*> kNames[] = {
        {"de-German", "de"}, {"xx-Y", "xx"}, {"en-", ""}, {"en", ""}, {"deGerman", ""}, {"", ""},
    };
    for (const auto& c : kNames) {
        SCOPED_TRACE(c.first);
        SetCurrentLanguageName(c.first);
        EXPECT_STREQ(c.first, GetCurrentLanguageName());
        EXPECT_STREQ(c.second, GetCurrentLanguageCode());
    }
}

// TsGetLocalizationOption reads LocalizationFile from the [LANGUAGE] section. It returns the value
// in lower case with one trailing .tss removed, so "it-Italian.tss.tss" becomes "it-italian.tss".
// It returns an empty string when there is no file or no section.
TEST(LocalizationOption, ReadFromTheOptionsFile)
{
    CTempDir dir;
    EXPECT_STREQ("", TsGetLocalizationOption(dir.Path().c_str(), nullptr));   // no options file

    ASSERT_TRUE(WriteFileBytes(dir / "options.tso", "[GENERAL]\r\nx=1\r\n"));
    EXPECT_STREQ("", TsGetLocalizationOption(dir.Path().c_str(), nullptr));   // no language section

    ASSERT_TRUE(WriteFileBytes(dir / "options.tso", "[LANGUAGE]\r\nLocalizationFile=De-German.TSS\r\n"));
    EXPECT_STREQ("de-german", TsGetLocalizationOption(dir.Path().c_str(), nullptr));
    // The lock taken to read the file has been given back, so no lock level is left held.
    EXPECT_EQ(0, GetHeldLockLevel());   // the lock is given back

    CTsOptions options;
    options.Set("FR-French", "[LANGUAGE]", "LocalizationFile");
    // With an options object the value comes from that object, not from the file in the folder.
    EXPECT_STREQ("fr-french", TsGetLocalizationOption(dir.Path().c_str(), &options));
    options.Set("it-Italian.tss.tss", "[LANGUAGE]", "LocalizationFile");
    // The folder may be null when an options object is given.
    EXPECT_STREQ("it-italian.tss", TsGetLocalizationOption(nullptr, &options));
}

// A helper process holds the lock for 1500 ms, and reading the option must wait for it. Requiring
// 1000 ms leaves room for the helper's start-up and for the tick count's coarse resolution.
TEST(LocalizationOption, WaitsForTheInterprocessLock)
{
    CTempDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "options.tso", "[LANGUAGE]\r\nLocalizationFile=ru-Russian\r\n"));
    CMeetingEvent held("langlock");
    CHelperProcess helper("connect lock Holder signal " + held.Name() + " sleep 1500 unlock disconnect");
    ASSERT_TRUE(helper.Started());
    // Waiting for the helper's signal makes sure the lock is already held when the read starts.
    ASSERT_TRUE(held.Wait());
    DWORD dwStart = ::GetTickCount();
    EXPECT_STREQ("ru-russian", TsGetLocalizationOption(dir.Path().c_str(), nullptr));
    EXPECT_GE(::GetTickCount() - dwStart, 1000u);
    // Exit code 0 means the helper's script ran through, including the unlock.
    EXPECT_EQ(0, helper.Wait());
}
