/*
 * Checks that CString copies are independent, its editing calls, its double-byte handling under
 * code page 932, Format with long output and direct buffer writes, and that CSingleLock frees its
 * critical section when it goes out of scope.
 */
#include <gtest/gtest.h>

#include "TestUtil.h"
#include "framework/CString.h"
#include "framework/Sync.h"

TEST(CString, CopiesAreIndependent)
{
    CString a("abc");
    CString b = a;
    // b was copied from a, so writing into b must not show through a.
    b.SetAt(0, 'x');
    b += "def";
    EXPECT_STREQ("abc", a);
    EXPECT_STREQ("xbcdef", b);
}

TEST(CString, EditingOperations)
{
    CString s("  Hello /SILENT World \t");
    s.MakeLower();
    EXPECT_STREQ("  hello /silent world \t", s);
    int n = s.Find("/silent");
    // Two spaces and "hello " come first: 2 + 6 = 8.
    ASSERT_EQ(8, n);
    s.Delete(n, 7);
    s.Trim();
    // Deleting the 7 bytes of "/silent" leaves the spaces on both sides of it; Trim then drops
    // only the outer blanks and the tab.
    EXPECT_STREQ("hello  world", s);
    EXPECT_EQ(3, s.Replace("l", "LL"));  // replaced text is not searched again
    EXPECT_STREQ("heLLLLo  worLLd", s);
    EXPECT_STREQ("LLd", s.Right(3));
    EXPECT_STREQ("", s.Mid(100));
    EXPECT_STREQ("he", s.Left(2));
    EXPECT_EQ(-1, s.Find("x", 1000));
    EXPECT_EQ(0, CString("ABC").CompareNoCase("abc"));
}

// In code page 932 the second byte of 表 (0x95 0x5C) and of ソ (0x83 0x5C) is the byte of a
// backslash: searches, trims and replacements see the characters, never that byte alone.
TEST(CString, SearchesAndTrimsByCharactersUnderCodePage932)
{
    TS_ONLY_UNDER_CODE_PAGE_932();
    const CString kPath("C:\\\x95\x5C\\\x83\x5C");   // C:\表\ソ
    EXPECT_EQ(5, kPath.ReverseFind('\\'));
    EXPECT_EQ(2, kPath.Find('\\'));
    EXPECT_EQ(5, kPath.Find('\\', 3));
    EXPECT_EQ(-1, kPath.Find('\\', 6));
    EXPECT_EQ(5, kPath.Find("\\\x83"));
    // A byte-wise search would match the trail 0x5C at offset 1.
    EXPECT_EQ(-1, CString("\x95\x5C" "a").Find("\\a"));
    EXPECT_EQ(-1, CString("\x95\x5C").ReverseFind('\\'));
    EXPECT_EQ(4, CString("ab\x83\x5C/").FindOneOf("\\/"));

    CString s = kPath + "\\\\";
    s.TrimRight('\\');
    EXPECT_STREQ(kPath, s);
    s = "\x95\x5C";
    s.TrimRight('\\');
    EXPECT_STREQ("\x95\x5C", s);
    s = kPath;
    EXPECT_EQ(2, s.Replace('\\', '/'));
    EXPECT_STREQ("C:/\x95\x5C/\x83\x5C", s);
    s = kPath;
    EXPECT_EQ(2, s.Replace("\\", "\\\\"));
    EXPECT_STREQ("C:\\\\\x95\x5C\\\\\x83\x5C", s);
}

TEST(CString, FormatGrowsBeyondAnyFixedBuffer)
{
    CString s;
    // 5000 letters plus "-42" give 5003.
    s.Format("%s-%d", std::string(5000, 'a').c_str(), 42);
    EXPECT_EQ(5003, s.GetLength());
    EXPECT_STREQ("-42", s.Right(3));
}

TEST(CString, BufferAccess)
{
    CString s;
    char* p = s.GetBuffer(10);
    lstrcpyA(p, "abc");
    // Without an argument the new length comes from the terminating zero, 3 here.
    s.ReleaseBuffer();
    EXPECT_EQ(3, s.GetLength());
    EXPECT_STREQ("abc", s);
}

static DWORD WINAPI LockAndUnlock(void* p)
{
    auto* pcs = static_cast<CCriticalSection*>(p);
    pcs->Lock();
    pcs->Unlock();
    return 1;
}

TEST(SingleLock, ReleasesOnScopeExit)
{
    CCriticalSection cs;
    {
        CSingleLock lock(&cs, true);
        EXPECT_TRUE(lock.IsLocked());
    }
    // Another thread can take it now.
    bool bTaken = false;
    // If the lock were still held, this thread would block in Lock and the 5-second wait would
    // time out.
    HANDLE h = ::CreateThread(nullptr, 0, LockAndUnlock, &cs, 0, nullptr);
    bTaken = ::WaitForSingleObject(h, 5000) == WAIT_OBJECT_0;
    ::CloseHandle(h);
    EXPECT_TRUE(bTaken);
}
