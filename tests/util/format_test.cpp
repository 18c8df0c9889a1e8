/*
 * Checks lumo::vsprintf, called with the arguments directly and, by way of throughVaList, with a
 * va_list. The cases go from plain conversions to results around 128 characters long, then to both
 * kinds of failure: format_error when the formatter itself fails and a plain runtime_error when
 * two runs disagree. The latter is provoked under glibc by a custom conversion whose output grows
 * from run to run.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "lumo/util.hpp"

#if defined(__GLIBC__)
#include <printf.h>
#endif

namespace {

// Handlers for std::runtime_error also catch format_error, so a test that tells them apart has to
// catch format_error first.
static_assert(std::is_base_of_v<std::runtime_error, lumo::format_error>);

std::string throughVaList(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string result = lumo::vsprintf(format, arguments);
    va_end(arguments);
    return result;
}

TEST(Vsprintf, FormatsLikePrintf) {
    EXPECT_EQ(lumo::vsprintf("%s.%06d", "09:15:02", 4071), "09:15:02.004071");
    EXPECT_EQ(lumo::vsprintf("%d|%5.2f|%x|%c", -12, 3.14159, 255u, 'z'), "-12| 3.14|ff|z");
    EXPECT_EQ(lumo::vsprintf("%s", ""), "");
    EXPECT_EQ(throughVaList("%s-%d", "va", 7), "va-7");
}

// A lone 0 or nullptr must not be taken for an argument list.
TEST(Vsprintf, LoneZeroAndNullAreArguments) {
    EXPECT_EQ(lumo::vsprintf("%d", 0), "0");
    EXPECT_EQ(lumo::vsprintf("%ld", 0L), "0");
    EXPECT_EQ(lumo::vsprintf("%u", 0u), "0");
    // The text of a null pointer differs between C libraries, so the expected value comes from a
    // typed null instead of a literal.
    EXPECT_EQ(lumo::vsprintf("%p", nullptr), lumo::vsprintf("%p", static_cast<void*>(nullptr)));
    EXPECT_EQ(lumo::vsprintf("%.1f", 2.5), "2.5");
    EXPECT_EQ(lumo::vsprintf("%c", 'q'), "q");
}

TEST(Vsprintf, ResultsAtAndAboveTheStackBufferAreWhole) {
    // With the closing NUL, 127 characters fill 128 bytes exactly and 128 characters need one
    // more.
    for (const std::size_t size : {127u, 128u, 129u, 5000u}) {
        const std::string text(size, 'x');
        EXPECT_EQ(lumo::vsprintf("%s", text.c_str()), text) << size;
        EXPECT_EQ(throughVaList("%s", text.c_str()), text) << size;
    }
}

TEST(Vsprintf, SecondRunSeesEveryArgumentAgain) {
    // The 200 characters push the result past the sizes above. A va_list is used up by one
    // formatting run, so a second run needs a fresh copy; the mixed types after the head would
    // come out wrong if it lacked one.
    const std::string head(200, 'h');
    const std::string expected = head + "|42|tail|2.5";
    EXPECT_EQ(lumo::vsprintf("%s|%d|%s|%.1f", head.c_str(), 42, "tail", 2.5), expected);
    EXPECT_EQ(throughVaList("%s|%d|%s|%.1f", head.c_str(), 42, "tail", 2.5), expected);
}

TEST(Vsprintf, FormattedNulEndsTheResult) {
    const char nul = '\0';
    EXPECT_EQ(lumo::vsprintf("ab%ccd", nul), "ab");
    // The same rule for a long result: 155 characters are formatted, but the 150 before the NUL
    // are what remains.
    const std::string head(150, 'h');
    EXPECT_EQ(lumo::vsprintf("%s%c%s", head.c_str(), nul, "lost"), head);
}

TEST(Vsprintf, FormatterErrorThrowsFormatError) {
#if defined(_WIN32)
    GTEST_SKIP() << "MinGW's formatter writes what the C locale cannot encode instead of failing";
#endif
    // A wide character the C locale cannot encode makes the formatter fail.
    const wchar_t euro[] = {wchar_t(0x20AC), L'\0'};
    try {
        lumo::vsprintf("%ls", euro);
        FAIL() << "no exception";
    } catch (const lumo::format_error& e) {
        EXPECT_STREQ(e.what(), "Cannot format va_list with '%ls'");
    }
}

#if defined(__GLIBC__)
// A conversion that grows by one character on every run, so the two runs disagree.
int growingCalls = 0;

int printGrowing(FILE* stream, const printf_info*, const void* const*) {
    // The first run writes 131 characters and the second 132, both too long for 128 bytes.
    const int length = 130 + ++growingCalls;
    for (int i = 0; i < length; ++i) std::fputc('g', stream);
    return length;
}

// Returning 0 tells printf that the conversion takes no arguments, which is why the call below
// passes none.
int noArguments(const printf_info*, std::size_t, int*, int*) {
    return 0;
}

TEST(Vsprintf, DisagreeingSecondRunThrowsRuntimeError) {
    ASSERT_EQ(register_printf_specifier('Y', printGrowing, noArguments), 0);
    // Not a literal, so the compiler does not check the custom conversion.
    const std::string format = "%Y";
    try {
        throughVaList(format.c_str());
        FAIL() << "no exception";
    } catch (const lumo::format_error&) {
        FAIL() << "format_error instead of runtime_error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Something went wrong with vsnprintf");
    }
    // One run to measure and one to write, with no further attempt after the mismatch.
    EXPECT_EQ(growingCalls, 2);
}
#endif

}  // namespace
