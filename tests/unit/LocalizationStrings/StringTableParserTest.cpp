/*
 * Tests ParseStringTableText, which reads language-file text from a pointer and a length into a
 * StringTableMap of id to text. It takes the file name used in its error messages, an optional map
 * for key names and an optional lead-byte test for double-byte code pages. A table of cases fixes
 * the line format, the exact error texts with their line numbers, and which entries remain after a
 * failure. Further tests check escapes read by characters, key comments, and that the parser never
 * reads past the length it was given.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <random>

#include "LocalizationStrings/StringTableParser.h"
#include "TestUtil.h"

namespace {

struct ParseCase {
    const char* name;
    const char* text;
    bool ok;
    // An empty string means either success or a failure without a message, as with ids beyond the
    // table.
    const char* error;                                // exact message, "" for none
    std::vector<std::pair<int, std::string>> entries;  // what the map holds afterwards
};

// Taken together, the cases fix the format. The id starts the line, possibly after tabs but never
// after a space, and must be followed by a space. The text must be quoted; its outer quotes are
// stripped and inner ones kept. Only \n and \t are escapes. Ids of 1982 or more, including
// overflowing ones, fail silently, and an id that is not a number reads as 0. A later line
// overrides an earlier one. Lines before an error stay in the map, and a bad string is reported
// before a bad id.
const ParseCase kCases[] = {
    {"quoted text", "1300 \"Hello\"\n", true, "", {{1300, "Hello"}}},
    {"text without quotes", "1300 Hello\n", false,
     "Parse string table error: x.tsi: 1\nBad string: 'Hello'", {}},
    {"id beyond the table", "5000 \"x\"\n", false, "", {}},
    {"last id", "1981 \"x\"", true, "", {{1981, "x"}}},
    {"tab escape", "1 \"a\\tb\"", true, "", {{1, "a\tb"}}},
    {"backslash before line break", "1 \"a\\\\n\"", true, "", {{1, "a\\\n"}}},
    {"other backslashes stay", "1 \"c:\\x\\\"", true, "", {{1, "c:\\x\\"}}},
    {"comments and blank lines", "# one\n* two\n\n   \n7 \"seven\"\n", true, "", {{7, "seven"}}},
    {"comment mark only in first column", "3 \"a\"\n #4 \"b\"\n", false,
     "Parse string table error: x.tsi: 2\nThere is no String Index in the beginning of the line", {{3, "a"}}},
    {"line starting with a space", " 12 \"x\"", false,
     "Parse string table error: x.tsi: 1\nThere is no String Index in the beginning of the line", {}},
    {"tab alone does not separate", "12\t\"x\"", false,
     "Parse string table error: x.tsi: 1\nThere is no String Index in the beginning of the line", {}},
    {"more white space after the space", "12 \t  \"x\"  \t\r\n", true, "", {{12, "x"}}},
    {"white space before the id", "\t12 \"x\"", true, "", {{12, "x"}}},
    {"id that is no number reads as 0", "abc \"x\"", true, "", {{0, "x"}}},
    {"inner quotes are kept", "3 \"say \"hi\"\"", true, "", {{3, "say \"hi\""}}},
    {"a lone quote", "3 \"", false, "Parse string table error: x.tsi: 1\nBad string: '\"'", {}},
    {"empty text", "3 \"\"", true, "", {{3, ""}}},
    {"later line wins", "5 \"a\"\n5 \"b\"\n", true, "", {{5, "b"}}},
    {"lines before an error stay", "5 \"a\"\n6 \"b\"\n\n7 bad\n8 \"c\"\n", false,
     "Parse string table error: x.tsi: 4\nBad string: 'bad'", {{5, "a"}, {6, "b"}}},
    {"huge id does not overflow", "99999999999999999999 \"x\"", false, "", {}},
    {"bad string is reported before a bad id", "5000 x", false,
     "Parse string table error: x.tsi: 1\nBad string: 'x'", {}},
};

}  // namespace

TEST(StringTableParser, ReadsLinesAndReportsErrors)
{
    for (const ParseCase& c : kCases) {
        SCOPED_TRACE(c.name);
        StringTableMap map;
        // Starts as "stale" so that an expected empty string proves the parser clears the error
        // text.
        std::string sError = "stale";
        std::string text(c.text);
        EXPECT_EQ(c.ok, ParseStringTableText(text.data(), text.size(), "x.tsi", map, sError));
        EXPECT_EQ(c.error, sError);
        // Builds the expected map from the listed entries, so the contents after a partial parse
        // are checked exactly.
        EXPECT_EQ(StringTableMap(c.entries.begin(), c.entries.end()), map);
    }
}

// A double-byte character whose second byte is a backslash (0x95 0x5C is 表 in code page
// 932) is no escape; the byte after it is read as it stands.
TEST(StringTableParser, EscapesAreReadByCharacters)
{
    // Under the given test, 0x81 to 0x9F are lead bytes. A lead byte just before the closing quote
    // still leaves the quote to end the text, as the result for id 1 shows.
    const std::string text = "1 \"\x95\x5Cn\x95\x5C\\n\x95\"\n2 \"a\\tb\"";
    StringTableMap map;
    std::string sError;
    // The key map is null here, and the lead-byte test is the last argument.
    ASSERT_TRUE(ParseStringTableText(text.data(), text.size(), "j.tsi", map, sError, nullptr,
                                     [](unsigned char ch) { return ch >= 0x81 && ch <= 0x9F; }));
    EXPECT_EQ((StringTableMap{{1, "\x95\x5Cn\x95\x5C\n\x95"}, {2, "a\tb"}}), map);
}

TEST(StringTableParser, KeyCommentsNameTheFollowingEntry)
{
    // A "#: Name" line gives the key of the next entry only, and a "*" comment in between does not
    // cancel it. Entry 2 gets no key.
    const std::string text = "#: First_Key\n1 \"one\"\n2 \"two\"\n#: Third_Key\n* any comment\n3 \"three\"\n";
    StringTableMap map, keys;
    std::string sError;
    ASSERT_TRUE(ParseStringTableText(text.data(), text.size(), "k.tsi", map, sError, &keys));
    EXPECT_EQ((StringTableMap{{1, "First_Key"}, {3, "Third_Key"}}), keys);
    EXPECT_EQ(3u, map.size());
}

TEST(StringTableParser, ReadsOnlyTheGivenBytes)
{
    // No terminator after the data: the reader must stop at the size it was given.
    std::vector<char> data = {'9', ' ', '"', 'z', '"'};
    StringTableMap map;
    std::string sError;
    EXPECT_TRUE(ParseStringTableText(data.data(), data.size(), "x.tsi", map, sError));
    EXPECT_EQ("z", map[9]);
}

// Random language files placed right before an unreadable page: the reader stays inside
// the bytes it was given, and whatever it keeps lies in the table's range.
TEST(StringTableParser, RandomTextStaysInsideItsBytes)
{
    // A buffer that ends right at a page that cannot be read, so any read past the given bytes
    // faults at once.
    testutil::CGuardedPage guard;
    ASSERT_TRUE(guard.Valid());

    // Space, quote and newline appear twice to make well-formed lines more likely.
    const char kAlphabet[] = {'1', '9', '0', ' ', ' ', '"', '"', '\\', 'n', 't', '#', '*', '\r', '\n', '\n', '\t', 'x'};
    // A fixed seed keeps the runs the same every time.
    std::mt19937 rng(1982);
    for (int nRun = 0; nRun < 20000; ++nRun) {
        // Lengths run from 0 to 63, including the empty buffer.
        size_t nLength = rng() % 64;
        // The bytes are placed flush against the unreadable page.
        char* p = guard.End() - nLength;   // no terminator: the page after it cannot be read
        for (size_t i = 0; i < nLength; ++i)
            p[i] = kAlphabet[rng() % sizeof(kAlphabet)];
        StringTableMap map;
        std::string sError;
        bool bOk = ParseStringTableText(p, nLength, "r.tsi", map, sError);
        SCOPED_TRACE(std::string(p, nLength));
        // Success always comes with an empty error. A failure may carry a message or none.
        if (bOk) {
            ASSERT_TRUE(sError.empty());
        }
        // Every id kept must lie in the range 0 to kStringTableSize - 1, whatever the input was.
        for (const auto& entry : map) {
            ASSERT_GE(entry.first, 0);
            ASSERT_LT(entry.first, kStringTableSize);
        }
    }
}
