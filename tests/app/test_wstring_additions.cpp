/*
 * Checks getWstring (UTF-8 to wide) and stringWithwstring (wide to UTF-8) while the process is in
 * the C locale, so neither can rely on the C library's multibyte conversion. Well-formed text
 * round-trips exactly, embedded NUL included. Ill-formed UTF-8 becomes U+FFFD, one for each
 * maximal ill-formed part. Wide values that are not Unicode scalar values also become U+FFFD.
 */
#include "app/wstring_additions.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace {

// The program runs in the C locale, in which the C library cannot convert
// anything beyond ASCII: these conversions must not depend on it.
class WstringAdditions : public ::testing::Test {
  protected:
    // The C locale is set again before each test, so a locale set elsewhere cannot make the
    // conversions pass by accident.
    void SetUp() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(WstringAdditions, ScalarValuesRoundTripAtEveryLengthBoundary) {
    // std::string and std::wstring are used instead of C strings so a case can hold an embedded
    // NUL; the conversions must carry it instead of stopping there.
    struct Case {
        std::string utf8;
        std::wstring wide;
    } const cases[] = {
        {"", L""},
        {"Server: gw.example", L"Server: gw.example"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e",
         L"Gr\u00fc\u00dfe"},
        {"\xe4\xbc\xba\xe6\x9c\x8d\xe5\x99\xa8", L"\u4f3a\u670d\u5668"},
        {"\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf", L"\x7f\x80\x7ff\x800\xffff"},
        {"\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", L"\U00010000\U0001F600\U0010FFFF"},
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    // Both directions are checked on every case, so each case is also a round-trip test.
    for (const Case& c : cases) {
        EXPECT_EQ(getWstring(c.utf8), c.wide);
        EXPECT_EQ(stringWithwstring(c.wide), c.utf8);
    }
}

// A cut-off sequence that could still have been valid gives one replacement: "ok" plus two bytes
// of a three-byte form gives "ok" and one U+FFFD. Overlong forms, surrogate forms, forms above
// U+10FFFF and five-byte forms get one replacement per byte, because no prefix of them is valid.
TEST_F(WstringAdditions, IllFormedUtf8BecomesOneReplacementPerMaximalPart) {
    struct Case {
        const char* what;
        std::string utf8;
        std::wstring wide;
    } const cases[] = {
        {"stray byte",
         "a\xff"
         "b",
         L"a\xfffd"
         L"b"},
        {"lone continuation", "\x80", L"\xfffd"},
        {"cut at the end", "ok\xe4\xbc", L"ok\xfffd"},
        {"cut before ASCII",
         "\xe1\x80"
         "A",
         L"\xfffd"
         L"A"},
        {"overlong slash", "\xc0\xaf", L"\xfffd\xfffd"},
        {"overlong three bytes", "\xe0\x80\xaf", L"\xfffd\xfffd\xfffd"},
        {"encoded surrogate", "\xed\xa0\x80", L"\xfffd\xfffd\xfffd"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", L"\xfffd\xfffd\xfffd\xfffd"},
        {"five-byte form", "\xf8\x88\x80\x80\x80", L"\xfffd\xfffd\xfffd\xfffd\xfffd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getWstring(c.utf8), c.wide) << c.what;
    }
}

TEST_F(WstringAdditions, NonScalarWideCharactersBecomeReplacements) {
    std::wstring wide = L"x";
    wide += static_cast<wchar_t>(0xD800);
    wide += static_cast<wchar_t>(0xDFFF);
    // 0x110000 is one past the last scalar value, and -1 is out of range in any form.
    wide += static_cast<wchar_t>(0x110000);
    wide += static_cast<wchar_t>(-1);
    wide += L"y";
    // Each of the four bad values comes out as EF BF BD, the UTF-8 encoding of U+FFFD.
    EXPECT_EQ(stringWithwstring(wide), "x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdy");
}

}  // namespace
