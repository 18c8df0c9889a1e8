/*
 * Pins down the string helpers of lumo, mostly through tables of cases: a struct holds inputs and
 * expected results, a TEST_P body runs the checks, and PrintTo shows the inputs on failure. The
 * tables fix unusual rules as well, above all that split and replaceAll resume one character after
 * the start of a match, not after its end. For replaceAll, a plain rescanning loop serves as the
 * reference and is compared with it over all small inputs for which that loop ends. A last test
 * runs two million matches to guard the running time.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumo/util.hpp"

namespace {

using Fields = std::vector<std::string>;

// Shows a case by its inputs when it fails.
template <typename... Fields>
void printFields(std::ostream* os, const Fields&... fields) {
    ((*os << ::testing::PrintToString(fields) << ' '), ...);
}

struct SplitCase {
    std::string text;
    std::string delimiter;
    Fields expected;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of the
// struct. The expected fields are left out because a failed comparison prints them anyway.
void PrintTo(const SplitCase& c, std::ostream* os) {
    printFields(os, c.text, c.delimiter);
}

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, AllFormsGiveTheSameFields) {
    const auto& c = GetParam();
    EXPECT_EQ(lumo::split(c.text, c.delimiter), c.expected);
    // The overload taking a char can express only delimiters of length one.
    if (c.delimiter.size() == 1) {
        EXPECT_EQ(lumo::split(c.text, c.delimiter[0]), c.expected);
    }

    // The third form appends to the caller's vector; the entry already there shows that it does
    // not clear it first.
    Fields fields{"kept"};
    lumo::split(c.text, c.delimiter, fields);
    Fields expected{"kept"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(fields, expected);
}

// Tracing "aaa" split by "aa": the match at 0 gives an empty field and the next field starts at 1;
// the match at 1 gives another empty field and the next starts at 2, leaving "a". In the same way
// "a:::b" by "::" matches at 1 and again at 2, giving "a", "" and ":b".
INSTANTIATE_TEST_SUITE_P(
    Strings, SplitTest,
    ::testing::Values(SplitCase{"a,b,,c", ",", {"a", "b", "", "c"}}, SplitCase{"", ",", {""}},
                      SplitCase{",a,", ",", {"", "a", ""}}, SplitCase{"abc", ",", {"abc"}},
                      // The next field starts one past the start of the delimiter, not its end.
                      SplitCase{"key: value", ": ", {"key", " value"}},
                      SplitCase{"aaa", "aa", {"", "", "a"}}, SplitCase{"a::b", "::", {"a", ":b"}},
                      SplitCase{"a:::b", "::", {"a", "", ":b"}}, SplitCase{"ab", "abc", {"ab"}}));

TEST(Split, EmptyDelimiterThrowsOutOfRange) {
    EXPECT_THROW(lumo::split("abc", ""), std::out_of_range);
    EXPECT_THROW(lumo::split("", ""), std::out_of_range);

    // One empty field per position and one more have been appended when it throws.
    Fields fields{"kept"};
    EXPECT_THROW(lumo::split("abc", "", fields), std::out_of_range);
    // The fields appended before the exception stay in the vector, so a caller that catches it
    // must not take the vector as unchanged. For "abc" the empty delimiter matches at 0, 1, 2 and
    // 3, hence four empty fields.
    EXPECT_EQ(fields, (Fields{"kept", "", "", "", ""}));
}

struct TrimCase {
    std::string text;
    // A set of characters, not a sequence: "+-" strips "-+" from the front as well, whatever the
    // order.
    std::string characters;
    std::string expected;
};

void PrintTo(const TrimCase& c, std::ostream* os) {
    printFields(os, c.text, c.characters);
}

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, TrimsBothEndsInPlace) {
    const auto& c = GetParam();
    std::string text = c.text;
    std::string& result = lumo::trim(text, c.characters);
    // The result must be the argument itself and not a copy, since nested calls go on working on
    // the same string.
    EXPECT_EQ(&result, &text);
    EXPECT_EQ(text, c.expected);
}

// Characters of the set stay when they stand between others, as in "a-+b". An empty set trims
// nothing, and a text made up of the set alone becomes empty.
INSTANTIATE_TEST_SUITE_P(Strings, TrimTest,
                         ::testing::Values(TrimCase{"  a b  ", " ", "a b"},
                                           TrimCase{"    ", " ", ""}, TrimCase{"", " ", ""},
                                           TrimCase{" x ", "", " x "},
                                           TrimCase{"-+a-+b+-", "+-", "a-+b"},
                                           TrimCase{"abc", "x", "abc"}, TrimCase{"a  ", " ", "a"},
                                           TrimCase{"\t\n a\n", "\n\t ", "a"}));

TEST(Trim, Chains) {
    std::string text = "--[x]--";
    // The inner call leaves "[x]" and the outer one then reaches the brackets. In the other order
    // the dashes would shield the brackets from being trimmed.
    EXPECT_EQ(lumo::trim(lumo::trim(text, "-"), "[]"), "x");
}

struct CaseCase {
    std::string text;
    std::string lower;
    std::string upper;
};

void PrintTo(const CaseCase& c, std::ostream* os) {
    printFields(os, c.text);
}

class CaseConversionTest : public ::testing::TestWithParam<CaseCase> {};

TEST_P(CaseConversionTest, StringFormsMapEveryByte) {
    const auto& c = GetParam();
    EXPECT_EQ(lumo::toLower(c.text), c.lower);
    EXPECT_EQ(lumo::toUpper(c.text), c.upper);
}

TEST_P(CaseConversionTest, PointerFormsConvertInPlaceUpToTheNul) {
    const auto& c = GetParam();
    // A tail after the NUL must stay as it is.
    std::vector<char> buffer(c.text.begin(), c.text.end());
    // The buffer now holds the text, a NUL, a capital M as the tail and a closing NUL.
    buffer.push_back('\0');
    buffer.push_back('M');
    buffer.push_back('\0');
    // Shorter than the text when that has a NUL inside: 2 for "Ab\0Cd", whose expected strings are
    // cut to "ab" and "AB" below.
    const std::size_t length = std::strlen(buffer.data());

    // Compares the addresses, not the characters: the function returns the pointer it was given.
    EXPECT_EQ(lumo::toLower(buffer.data()), buffer.data());
    EXPECT_EQ(std::string(buffer.data()), c.lower.substr(0, length));
    EXPECT_EQ(lumo::toUpper(buffer.data()), buffer.data());
    // Starts from the lowered text left by the call above, not from the original.
    EXPECT_EQ(std::string(buffer.data()), c.upper.substr(0, length));
    EXPECT_EQ(buffer[c.text.size() + 1], 'M');
}

// The characters @, [, ` and { are the direct neighbours of A to Z and a to z in ASCII, so they
// catch a range check that is off by one.
INSTANTIATE_TEST_SUITE_P(
    Strings, CaseConversionTest,
    ::testing::Values(CaseCase{"Hello World 123", "hello world 123", "HELLO WORLD 123"},
                      CaseCase{"", "", ""}, CaseCase{"@[`{", "@[`{", "@[`{"},
                      // Bytes above 127 are left alone in the C locale, and so is the length.
                      CaseCase{"A\xC4\xE9\x80\xFFz", "a\xC4\xE9\x80\xFFz", "A\xC4\xE9\x80\xFFZ"},
                      CaseCase{std::string("Ab\0Cd", 5), std::string("ab\0cd", 5),
                               std::string("AB\0CD", 5)}));

struct ReplaceCase {
    std::string text;
    std::string from;
    std::string to;
    std::string expected;
};

void PrintTo(const ReplaceCase& c, std::ostream* os) {
    printFields(os, c.text, c.from, c.to);
}

class ReplaceAllTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceAllTest, ReplacesInPlaceAndReturnsACopy) {
    const auto& c = GetParam();
    std::string text = c.text;
    // The result and the changed argument are checked separately because callers may use either.
    EXPECT_EQ(lumo::replaceAll(text, c.from, c.to), c.expected);
    EXPECT_EQ(text, c.expected);
}

// Tracing "abb" with "ab" by "xa": the match at 0 gives "xab", the scan resumes at 1, finds the
// "ab" formed by the new "a" and the old "b", and gives "xxa". Removing "a" from "aaa" leaves
// "aa", resumes at 1, removes the second and ends with "a". Replacing "a" by "ab" ends although
// the replacement contains the searched text, because that stands at its very start, before the
// resume position.
INSTANTIATE_TEST_SUITE_P(
    Strings, ReplaceAllTest,
    ::testing::Values(ReplaceCase{"hello", "l", "L", "heLLo"},
                      ReplaceCase{"one two one", "one", "1", "1 two 1"},
                      ReplaceCase{"abc", "x", "y", "abc"}, ReplaceCase{"", "a", "b", ""},
                      ReplaceCase{"abc", "b", "b", "abc"}, ReplaceCase{"abc", "", "", "abc"},
                      // The scan resumes one past the start of each replacement.
                      ReplaceCase{"abb", "ab", "xa", "xxa"}, ReplaceCase{"aab", "ab", "b", "ab"},
                      ReplaceCase{"aaa", "a", "", "a"}, ReplaceCase{"abab", "ab", "ba", "baba"},
                      ReplaceCase{"aa", "a", "ab", "abab"},
                      // A replacement holding the searched text is fine when nothing is found.
                      ReplaceCase{"xyz", "a", "ba", "xyz"}));

struct EndlessReplaceCase {
    std::string text;
    std::string from;
    std::string to;
    std::string message;
};

void PrintTo(const EndlessReplaceCase& c, std::ostream* os) {
    printFields(os, c.text, c.from, c.to);
}

class EndlessReplaceAllTest : public ::testing::TestWithParam<EndlessReplaceCase> {};

// Replacements that would go on forever are refused with invalid_argument before anything is
// changed.
TEST_P(EndlessReplaceAllTest, ThrowsAndLeavesTheTextUnchanged) {
    const auto& c = GetParam();
    std::string text = c.text;
    try {
        lumo::replaceAll(text, c.from, c.to);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        // The message is compared in full, so rewording it in the library means changing the table
        // as well.
        EXPECT_STREQ(e.what(), c.message.c_str());
    }
    EXPECT_EQ(text, c.text);
}

// With "a" by "ba", the scan resumes at 1, right on the "a" just written, and so on without end.
// An empty searched text matches everywhere, even in an empty text; only replacing it by another
// empty text is accepted, as the previous table shows.
INSTANTIATE_TEST_SUITE_P(
    Strings, EndlessReplaceAllTest,
    ::testing::Values(
        EndlessReplaceCase{"abc", "", "x",
                           "replaceAll: replacing '' by 'x' would never end: the searched text "
                           "is empty"},
        EndlessReplaceCase{"", "", "x",
                           "replaceAll: replacing '' by 'x' would never end: the searched text "
                           "is empty"},
        EndlessReplaceCase{"a", "a", "ba",
                           "replaceAll: replacing 'a' by 'ba' would never end: the replacement "
                           "contains the searched text"},
        EndlessReplaceCase{"xaby", "ab", "cabab",
                           "replaceAll: replacing 'ab' by 'cabab' would never end: the "
                           "replacement contains the searched text"}));

struct AffixCase {
    std::string text;
    std::string affix;
    bool starts;
    bool ends;
};

void PrintTo(const AffixCase& c, std::ostream* os) {
    printFields(os, c.text, c.affix);
}

class AffixTest : public ::testing::TestWithParam<AffixCase> {};

TEST_P(AffixTest, StartsWithAndEndsWith) {
    const auto& c = GetParam();
    EXPECT_EQ(lumo::startsWith(c.text, c.affix), c.starts);
    EXPECT_EQ(lumo::endsWith(c.text, c.affix), c.ends);
}

// An empty affix fits both ends of any text, an affix longer than the text fits neither, and case
// matters.
INSTANTIATE_TEST_SUITE_P(
    Strings, AffixTest,
    ::testing::Values(AffixCase{"", "", true, true}, AffixCase{"abc", "", true, true},
                      AffixCase{"", "a", false, false}, AffixCase{"abc", "ab", true, false},
                      AffixCase{"abc", "bc", false, true}, AffixCase{"abc", "abc", true, true},
                      AffixCase{"aba", "a", true, true}, AffixCase{"abc", "abcd", false, false},
                      AffixCase{"abc", "xabc", false, false}, AffixCase{"abc", "b", false, false},
                      AffixCase{"abc", "AB", false, false}));

struct IgnoreCaseCase {
    std::string first;
    std::string second;
    // Holds for this order of the arguments; swapping them can change the answer.
    bool equal;
};

void PrintTo(const IgnoreCaseCase& c, std::ostream* os) {
    printFields(os, c.first, c.second);
}

class EqualIgnoreCaseTest : public ::testing::TestWithParam<IgnoreCaseCase> {};

// The second text may be longer: "ab" equals "ABC" because two characters are compared, while
// "ABC" against "ab" is false. An empty first text therefore equals anything.
TEST_P(EqualIgnoreCaseTest, ComparesAsManyCharactersAsTheFirstHas) {
    const auto& c = GetParam();
    EXPECT_EQ(lumo::equalIgnoreCase(c.first, c.second), c.equal);
}

// The codes of [ and { differ by 0x20, just as those of a capital and its small letter do, so a
// comparison that merely ignores that bit would wrongly accept them.
INSTANTIATE_TEST_SUITE_P(
    Strings, EqualIgnoreCaseTest,
    ::testing::Values(IgnoreCaseCase{"Hello", "hELLO", true}, IgnoreCaseCase{"ab", "ABC", true},
                      IgnoreCaseCase{"ABC", "ab", false}, IgnoreCaseCase{"", "anything", true},
                      IgnoreCaseCase{"", "", true}, IgnoreCaseCase{"abc", "abd", false},
                      IgnoreCaseCase{"b", "ab", false}, IgnoreCaseCase{"[", "{", false},
                      IgnoreCaseCase{"a1_", "A1_", true},
                      // No case mapping above 127 in the C locale.
                      IgnoreCaseCase{"\xE9", "\xC9", false}));

TEST(CompareChar, IgnoresCase) {
    EXPECT_TRUE(lumo::compareChar('a', 'A'));
    EXPECT_TRUE(lumo::compareChar('Z', 'z'));
    EXPECT_TRUE(lumo::compareChar('7', '7'));
    // A byte above 127 is negative where char is signed; it must still equal itself.
    EXPECT_TRUE(lumo::compareChar('\xE9', '\xE9'));
    EXPECT_FALSE(lumo::compareChar('a', 'b'));
    // Again two characters 0x20 apart that are not letters.
    EXPECT_FALSE(lumo::compareChar('@', '`'));
}

// The scan as specified: resume one character after the start of each replacement.
std::string replaceByRescanning(std::string text, const std::string& from, const std::string& to) {
    if (from == to) return text;
    for (auto found = text.find(from); found != std::string::npos;
         found = text.find(from, found + 1)) {
        // Moves the rest of the text at each match, which is fine for short inputs but makes the
        // time grow with the square of the length.
        text.replace(found, from.size(), to);
    }
    return text;
}

// Whether the scan of `replaceByRescanning` ends for these inputs.
bool rescanEnds(const std::string& text, const std::string& from, const std::string& to) {
    // The search in the replacement begins at 1 because the scan never looks again at the position
    // where the replacement starts. So "a" by "ab" ends and "a" by "ba" does not, unless the text
    // holds no "a" at all.
    return from == to || (!from.empty() && (to.find(from, 1) == std::string::npos ||
                                            text.find(from) == std::string::npos));
}

// Builds all words up to maxLength, shortest first, by extending the words already in the list.
// Two letters give 15 words for length 3 and 255 for length 7.
std::vector<std::string> wordsOver(const std::string& letters, std::size_t maxLength) {
    std::vector<std::string> words = {""};
    // Uses an index because push_back may reallocate the vector, which would invalidate iterators
    // and references into it.
    for (std::size_t begin = 0; begin < words.size(); ++begin) {
        // Words of full length are not extended, so the list stops growing and the loop ends.
        if (words[begin].size() == maxLength) continue;
        for (char c : letters) words.push_back(words[begin] + c);
    }
    return words;
}

// Every small input over two letters, among them replacements whose tail and the text after
// them form a new match (ab by ba in abb), so that the one pass must not be taken.
TEST(ReplaceAll, AgreesWithTheRescanOnEverySmallInput) {
    const auto texts = wordsOver("ab", 7);
    const auto froms = wordsOver("ab", 3);
    const auto tos = wordsOver("ab", 3);
    // At most 15 * 15 * 255 = 57375 combinations, few enough to run on each build.
    for (const std::string& from : froms) {
        for (const std::string& to : tos) {
            for (const std::string& text : texts) {
                // The reference loop would never return for these; their exception is covered by
                // the table of endless cases.
                if (!rescanEnds(text, from, to)) continue;
                std::string changed = text;
                // ASSERT stops at the first mismatch, which keeps one mistake from printing
                // thousands of failures.
                ASSERT_EQ(lumo::replaceAll(changed, from, to), replaceByRescanning(text, from, to))
                    << "'" << text << "' '" << from << "' '" << to << "'";
            }
        }
    }
}

TEST(ReplaceAll, SpanningAndRemovingCases) {
    // Tracing "abcc" with "abc" by "xab": the match at 0 gives "xabc", the scan resumes at 1 and
    // matches again, giving "xxab". For "abababab" with "ab" removed, the matches are at 0 and
    // then at 2, after which the search from 3 finds nothing and "abab" remains.
    const std::vector<ReplaceCase> cases = {
        {"abcc", "abc", "xab", "xxab"},  // the tail ab and the text after it match again
        {"abcabc", "abc", "xab", "xabxab"},
        {"aaab", "ab", "b", "aab"},      // nothing before the resume position is searched again
        {"abababab", "ab", "", "abab"},  // removal skips the character after it
        {"xaaay", "aa", "a", "xaay"},
        {"banana", "ana", "a", "bana"},
        {"a.b.c", ".", "::", "a::b::c"},
    };
    for (const ReplaceCase& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(lumo::replaceAll(text, c.from, c.to), c.expected) << c.text;
        // Checks the reference against the same hand-written results, so that it and the library
        // cannot agree on a wrong answer here.
        EXPECT_EQ(replaceByRescanning(c.text, c.from, c.to), c.expected) << c.text;
    }
}

// Took minutes when every replacement moved the rest of the text.
TEST(ReplaceAll, ManyMatchesTakeOnePass) {
    // Two million matches make any cost that depends on the remaining length at each match plainly
    // visible as running time.
    std::string text(2000000, 'a');
    std::string result = lumo::replaceAll(text, "a", "bc");
    EXPECT_EQ(result.size(), 4000000u);
    EXPECT_EQ(result.find_first_not_of("bc"), std::string::npos);
    std::string removed(2000000, 'a');
    // Half the letters remain: after a removal the next "a" moves into the freed position and the
    // scan resumes behind it, so it is skipped.
    EXPECT_EQ(lumo::replaceAll(removed, "a", ""), std::string(1000000, 'a'));
}

}  // namespace
