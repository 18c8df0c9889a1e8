#include <gtest/gtest.h>

#include <clocale>
#include <ostream>
#include <stdexcept>
#include <string>

#include "lumo/util.hpp"

namespace {

template <typename Function>
void expectBadConversion(Function function) {
    try {
        function();
        FAIL() << "no exception";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "bad conversion");
    }
}

// Shows a case by its inputs when it fails.
template <typename... Fields>
void printFields(std::ostream* os, const Fields&... fields) {
    ((*os << ::testing::PrintToString(fields) << ' '), ...);
}

struct Utf8Case {
    std::string utf8;
    std::wstring wide;
};

void PrintTo(const Utf8Case& c, std::ostream* os) {
    printFields(os, c.utf8);
}

// A code point as wide text: one wchar_t of 32 bits, or UTF-16 where wchar_t has 16 (Windows).
std::wstring wide(char32_t codePoint) {
    if (sizeof(wchar_t) == 2 && codePoint > 0xFFFF) {
        const char32_t offset = codePoint - 0x10000;
        return {wchar_t(0xD800 + (offset >> 10)), wchar_t(0xDC00 + (offset & 0x3FF))};
    }
    return std::wstring(1, wchar_t(codePoint));
}

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ConvertsBothWays) {
    const auto& c = GetParam();
    EXPECT_EQ(lumo::toWString(c.utf8), c.wide);
    EXPECT_EQ(lumo::toString(c.wide), c.utf8);
}

INSTANTIATE_TEST_SUITE_P(
    Conversions, Utf8Test,
    ::testing::Values(Utf8Case{"", L""}, Utf8Case{"plain", L"plain"},
                      Utf8Case{"\xC3\xA9", std::wstring(1, wchar_t(0xE9))},
                      Utf8Case{"a\xE2\x82\xAC"
                               "b",
                               std::wstring{L'a', wchar_t(0x20AC), L'b'}},
                      Utf8Case{"\xF0\x9F\x98\x80", wide(0x1F600)},
                      Utf8Case{"\xF4\x8F\xBF\xBF", wide(0x10FFFF)},
                      Utf8Case{"\xEF\xBF\xBF", wide(0xFFFF)},
                      // Either side of the surrogates, the first beyond 16 bits, and a byte
                      // order mark, which is a character like any other.
                      Utf8Case{"\xED\x9F\xBF", wide(0xD7FF)},
                      Utf8Case{"\xEE\x80\x80", wide(0xE000)},
                      Utf8Case{"\xF0\x90\x80\x80", wide(0x10000)},
                      Utf8Case{"\xEF\xBB\xBF"
                               "a",
                               std::wstring{wchar_t(0xFEFF), L'a'}},
                      // The whole string is converted, NUL characters included.
                      Utf8Case{std::string("a\0b", 3), std::wstring(L"a\0b", 3)}));

class InvalidUtf8Test : public ::testing::TestWithParam<std::string> {};

TEST_P(InvalidUtf8Test, ThrowsBadConversion) {
    expectBadConversion([] { lumo::toWString(GetParam()); });
}

// The same on every platform, whatever the width of wchar_t.
INSTANTIATE_TEST_SUITE_P(
    Conversions, InvalidUtf8Test,
    ::testing::Values("\xFF", "\xFE", "a\x80",
                      "a\xBF"
                      "b",
                      // Overlong forms, of two, three and four bytes.
                      "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xF0\x80\x80\x80",
                      "\xF0\x8F\xBF\xBF",
                      // Beyond U+10FFFF, and the five- and six-byte forms.
                      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80",
                      "\xFC\x84\x80\x80\x80\x80",
                      // A surrogate has no UTF-8 form of its own: alone, or as an encoded pair
                      // (U+1F600), which 16-bit wide text would otherwise take as a valid pair.
                      "\xED\xA0\x80", "\xED\xBF\xBF", "\xED\xA0\xBD\xED\xB8\x80",
                      "a\xED\xB8\x80\xED\xA0\xBD",
                      // A sequence cut short, before another character and at the end.
                      "\xC3"
                      "a",
                      "\xE2\x82"
                      "a",
                      "\xF0\x9F\x98"
                      "a",
                      "\xC3", "ab\xE2\x82", "\xF0\x9F\x98"));

TEST(ToString, CodePointAboveTheUnicodeRangeThrowsBadConversion) {
    if (sizeof(wchar_t) == 2) GTEST_SKIP() << "a 16-bit wchar_t holds no such code point";
    expectBadConversion([] { lumo::toString(std::wstring{L'a', wchar_t(0x110000)}); });
}

TEST(ToString, LoneSurrogatesThrowBadConversion) {
    const std::wstring cases[] = {
        {L'a', wchar_t(0xD800)},             // high at the end
        {wchar_t(0xDC00), L'a'},             // low first
        {wchar_t(0xD83D), L'a', L'b'},       // high before no low
        {wchar_t(0xDBFF), wchar_t(0xDBFF)},  // two highs
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        expectBadConversion([&] { lumo::toString(text); });
    }
}

// Switches LC_CTYPE for one test and puts the previous one back.
class CtypeLocale {
public:
    explicit CtypeLocale(const char* name) : previous_(std::setlocale(LC_CTYPE, nullptr)) {
        active_ = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~CtypeLocale() { std::setlocale(LC_CTYPE, previous_.c_str()); }
    CtypeLocale(const CtypeLocale&) = delete;
    CtypeLocale& operator=(const CtypeLocale&) = delete;

    bool active() const { return active_; }

private:
    std::string previous_;
    bool active_ = false;
};

TEST(ToWideChar, WidensAsciiInTheDefaultLocale) {
    EXPECT_EQ(lumo::toWideChar("Hello, 123!"), L"Hello, 123!");
    EXPECT_EQ(lumo::toWideChar(""), L"");
    // The text is read up to its first NUL.
    EXPECT_EQ(lumo::toWideChar(std::string("ab\0cd", 5)), L"ab");
}

TEST(ToWideChar, DecodesWithTheCurrentLocale) {
    CtypeLocale utf8("C.UTF-8");
    if (!utf8.active()) GTEST_SKIP() << "no C.UTF-8 locale";
    EXPECT_EQ(lumo::toWideChar("caf\xC3\xA9"), (std::wstring{L'c', L'a', L'f', wchar_t(0xE9)}));
    expectBadConversion([] { lumo::toWideChar("ab\xFF"); });
    expectBadConversion([] { lumo::toWideChar("\xC3"); });
}

}  // namespace
