// Paths split by characters under a double-byte ANSI code page: in code page 932 the second
// byte of 表 (0x95 0x5C) and of ソ (0x83 0x5C) is the byte of a backslash and no separator.
#include <gtest/gtest.h>

#include <string>

#include "Strings/TsFile.h"
#include "Strings/TsLog.h"
#include "Strings/TsOptions.h"
#include "Strings/TsPortable.h"
#include "Strings/TsSafeFs.h"
#include "TestUtil.h"

namespace {

const std::string kHyo = "\x95\x5C";   // 表, U+8868
const std::string kSo = "\x83\x5C";    // ソ, U+30BD

TEST(PathsByCharacters, SplitsAndEndsUnderCodePage932)
{
    TS_ONLY_UNDER_CODE_PAGE_932();
    const std::string sFile = "C:\\" + kHyo + "\\" + kSo;   // C:\表\ソ
    EXPECT_STREQ(("C:\\" + kHyo).c_str(), GetFolderOfPath(sFile.c_str(), false));
    EXPECT_STREQ(("C:\\" + kHyo + "\\").c_str(), GetFolderOfPath(sFile.c_str(), true));
    EXPECT_STREQ(kSo.c_str(), AfterLastSeparator(sFile.c_str()));
    EXPECT_STREQ((kSo + "x").c_str(), AfterLastSeparator(("C:/a/" + kSo + "x").c_str()));

    struct Row {
        std::string path;
        bool bEnds;
        std::string stripped;
    };
    const Row kRows[] = {
        {"C:\\" + kHyo, false, "C:\\" + kHyo},
        {"C:\\" + kHyo + "\\", true, "C:\\" + kHyo},
        {kSo, false, kSo},
        {"C:\\a\\", true, "C:\\a"},
        {"", false, ""},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(r.bEnds, EndsWithBackslash(r.path.c_str()));
        CString s(r.path.c_str());
        StripTrailingBackslash(s);
        EXPECT_STREQ(r.stripped.c_str(), s);
        std::string sBuffer = r.path;
        StripTrailingBackslash(&sBuffer[0]);
        EXPECT_STREQ(r.stripped.c_str(), sBuffer.c_str());
    }
    EXPECT_STREQ(("C:\\" + kHyo + "\\c").c_str(), NormalizePath(("C:/" + kHyo + "/b/../c").c_str()));

    // A folder whose name ends in 表 gets its own separator before a file name.
    CTsOptions options;
    options.SetPath(("C:\\" + kHyo).c_str());
    EXPECT_STREQ(("C:\\" + kHyo + "\\options.tso").c_str(), options.GetPath());
}

TEST(PathsByCharacters, FoldersNamedWithTrailBytesUnderCodePage932)
{
    TS_ONLY_UNDER_CODE_PAGE_932();
    testutil::CTempDir dir;
    CString sError;
    // Made component by component: each name ends in a byte 0x5C.
    const std::string sDeep = dir / (kHyo + "\\" + kSo + "\\" + kHyo + kSo);
    ASSERT_TRUE(CreateFolder(sDeep.c_str(), sError)) << sError.c_str();
    const std::wstring wsDir(dir.Path().begin(), dir.Path().end());
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((wsDir + L"\\\x8868\\\x30BD\\\x8868\x30BD").c_str()));
    // A copy that makes its target's folders on the way.
    ASSERT_TRUE(testutil::WriteFileBytes(dir / "source.txt", "copied"));
    const std::string sTarget = dir / (kSo + "\\" + kHyo + "\\copy" + kHyo);
    ASSERT_TRUE(TsCopyFile((dir / "source.txt").c_str(), sTarget.c_str(), false, true, true, false, sError))
        << sError.c_str();
    EXPECT_EQ("copied", testutil::ReadFileOrEmpty(sTarget));
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((wsDir + L"\\\x30BD\\\x8868\\copy\x8868").c_str()));

    CSafeFolder folder;
    ASSERT_TRUE(TsOpenFolderChain((sDeep + "\\").c_str(), folder, sError)) << sError.c_str();
    EXPECT_EQ(kHyo + kSo, folder.Name());
    EXPECT_TRUE(TsFolderIsSame(folder, sDeep.c_str()));
    EXPECT_TRUE(TsFolderIsSame(folder, (sDeep + "\\").c_str()));
    EXPECT_TRUE(TsFolderIsSameOrAbove(folder, (sDeep + "\\" + kSo).c_str()));
    // 表ソ is no folder above 表ソx, nor is 表 above 表ソ's sibling 表x.
    EXPECT_FALSE(TsFolderIsSameOrAbove(folder, (sDeep + "x").c_str()));
    CSafeFolder parent;
    ASSERT_TRUE(TsOpenFolderChain(dir.Path().c_str(), parent, sError)) << sError.c_str();
    CSafeFolder hyo;
    ASSERT_TRUE(TsOpenFolderChain((dir / kHyo).c_str(), hyo, sError)) << sError.c_str();
    EXPECT_TRUE(TsFolderIsSameOrAbove(hyo, sDeep.c_str()));
    EXPECT_FALSE(TsFolderIsSameOrAbove(hyo, (dir / (kHyo + "x")).c_str()));
}

}  // namespace
