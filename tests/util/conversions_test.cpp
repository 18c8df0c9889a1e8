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
                      Utf8Case{"\xF0\x9F\x98\x80", std::wstring(1, wchar_t(0x1F600))},
                      Utf8Case{"\xF4\x8F\xBF\xBF", std::wstring(1, wchar_t(0x10FFFF))},
                      // The whole string is converted, NUL characters included.
                      Utf8Case{std::string("a\0b", 3), std::wstring(L"a\0b", 3)}));

class InvalidUtf8Test : public ::testing::TestWithParam<std::string> {};

TEST_P(InvalidUtf8Test, ThrowsBadConversion) {
    expectBadConversion([] { lumo::toWString(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(Conversions, InvalidUtf8Test,
                         ::testing::Values("\xFF", "a\x80", "\xC0\x80", "\xF4\x90\x80\x80",
                                           // A sequence cut short at the end.
                                           "\xC3", "ab\xE2\x82"));

TEST(ToString, CodePointAboveTheUnicodeRangeThrowsBadConversion) {
    expectBadConversion([] { lumo::toString(std::wstring{L'a', wchar_t(0x110000)}); });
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
