/*
 * Turns wide paths into ANSI forms that convert back to the very same wide text, falling back to a
 * path's short name when the long one has no exact ANSI form. The conversions use the two-call
 * pattern: a call without a buffer asks for the size, a second call fills a buffer of that size.
 * TsGetTempPathExact passes the system's temporary folder through TsExactAnsiPath, and the
 * remaining helpers convert between code pages without the exactness check.
 */
#include "Strings/TsAnsiPath.h"

#include <vector>

namespace {

// The ANSI text of a wide text, or false when some character has no exact equal. The
// converter is told not to pick look-alikes and to say when it had to use its default
// character; code pages that refuse those requests (UTF-8 as the ANSI page) convert plainly.
// The way back must give the same text in every case.
bool ToAnsiExactly(const wchar_t* pwsz, CString& sOut)
{
    BOOL bUsedDefault = FALSE;
    // Length -1 counts the terminating zero, so n includes it and the buffer below holds a
    // zero-terminated text.
    int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, pwsz, -1, nullptr, 0, nullptr, &bUsedDefault);
    const bool bFlags = n > 0;
    // Retried without flags and without the default-character report; bFlags keeps the filling
    // call in the same form as the size query.
    if (!bFlags)
        n = ::WideCharToMultiByte(CP_ACP, 0, pwsz, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return false;
    std::vector<char> ansi(static_cast<size_t>(n), '\0');
    bUsedDefault = FALSE;
    n = bFlags ? ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, pwsz, -1, ansi.data(), n, nullptr, &bUsedDefault)
               : ::WideCharToMultiByte(CP_ACP, 0, pwsz, -1, ansi.data(), n, nullptr, nullptr);
    if (n <= 0 || bUsedDefault)
        return false;

    // The round trip catches what the plain conversion cannot report: any substituted character
    // makes the text differ from the input.
    int nBack = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ansi.data(), -1, nullptr, 0);
    if (nBack <= 0)
        return false;
    std::vector<wchar_t> back(static_cast<size_t>(nBack), L'\0');
    ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ansi.data(), -1, back.data(), nBack);
    if (std::wstring(back.data()) != std::wstring(pwsz))
        return false;
    sOut = ansi.data();
    return true;
}

bool IsWideCallMissing()
{
    return ::GetLastError() == ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

bool TsExactAnsiPath(const wchar_t* pwszPath, CString& sPath)
{
    if (!pwszPath || !*pwszPath)
        return false;
    if (ToAnsiExactly(pwszPath, sPath))
        return true;
    DWORD n = ::GetShortPathNameW(pwszPath, nullptr, 0);
    if (n == 0)
        return false;
    std::vector<wchar_t> shortPath(n + 1, L'\0');
    DWORD n2 = ::GetShortPathNameW(pwszPath, shortPath.data(), n + 1);
    // Without a buffer the call returns the size needed including the terminator; with one it
    // returns the length without it, so a result above n means the short name grew between the
    // calls and is refused.
    if (n2 == 0 || n2 > n)
        return false;
    return ToAnsiExactly(shortPath.data(), sPath);
}

bool TsGetTempPathExact(CString& sPath, std::wstring* pwsWide)
{
    wchar_t wsz[MAX_PATH + 1] = L"";
    DWORD n = ::GetTempPathW(MAX_PATH + 1, wsz);
    // Only a missing wide call leads to the ANSI call; any other failure returns false.
    if (n == 0 && IsWideCallMissing()) {
        char sz[MAX_PATH + 1] = "";
        n = ::GetTempPathA(MAX_PATH + 1, sz);
        // A result above MAX_PATH is the size the buffer would have needed, so the path did not
        // fit.
        if (n == 0 || n > MAX_PATH)
            return false;
        sPath = sz;
        return true;
    }
    if (n == 0 || n > MAX_PATH)
        return false;
    // Handed out before the conversion, so the wide path is there to report even when no exact
    // ANSI form exists.
    if (pwsWide)
        *pwsWide = wsz;
    return TsExactAnsiPath(wsz, sPath);
}

CString TsUtf8Of(const wchar_t* pwsz)
{
    if (!pwsz)
        return CString();
    int n = ::WideCharToMultiByte(CP_UTF8, 0, pwsz, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return CString();
    std::vector<char> utf8(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, pwsz, -1, utf8.data(), n, nullptr, nullptr);
    return CString(utf8.data());
}

std::wstring TsWideOf(const std::string& s, UINT uCodePage)
{
    if (s.empty())
        return std::wstring();
    // An explicit length counts no terminator, so the result holds exactly the converted
    // characters; a failed size query gives an empty string.
    const int n = ::MultiByteToWideChar(uCodePage, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring ws(n > 0 ? n : 0, L'\0');
    if (n > 0)
        ::MultiByteToWideChar(uCodePage, 0, s.data(), static_cast<int>(s.size()), &ws[0], n);
    return ws;
}

std::string TsBytesOf(const wchar_t* pwch, size_t nChars, UINT uCodePage)
{
    if (nChars == 0)
        return std::string();
    // The same pattern in the other direction; no flags are passed, so characters the code page
    // lacks become its default character.
    const int n = ::WideCharToMultiByte(uCodePage, 0, pwch, static_cast<int>(nChars), nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n : 0, '\0');
    if (n > 0)
        ::WideCharToMultiByte(uCodePage, 0, pwch, static_cast<int>(nChars), &s[0], n, nullptr, nullptr);
    return s;
}
