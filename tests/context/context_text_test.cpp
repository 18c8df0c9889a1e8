/*
 * Checks the text form of a calling context in both directions: what toString() renders, and which
 * texts fromString() turns back into the context. The accepted and refused texts are built from a
 * live context's own text, so they fit whatever address it was given. The remaining tests follow
 * ownership, with a lookup after the last owner is gone, one for a context that no shared pointer
 * owns, and one made from inside a destructor.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "host_context.hpp"
#include "lumo/context.hpp"

using context_test::HostContext;
using lumo::JsCallingContext;

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Drops the eight characters of "ctxaddr:". A text shorter than that makes substr throw
// std::out_of_range.
std::string digitsOf(const std::string& text) {
    return text.substr(8);
}

}  // namespace

TEST(ContextText, PrefixAndSixteenUpperCaseDigits) {
    auto context = HostContext::make();
    const std::string text = context->toString();
    // Asserted, so that a text of the wrong length stops the test before it is cut up: 8
    // characters of prefix and 16 digits.
    ASSERT_EQ(text.size(), 24u);
    EXPECT_EQ(text.substr(0, 8), "ctxaddr:");
    for (char c : digitsOf(text)) {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << c;
    }
    // The number is the address of the JsCallingContext part, hence the cast before the
    // comparison; a derived object's own address need not be the same.
    EXPECT_EQ(std::stoull(digitsOf(text), nullptr, 16),
              reinterpret_cast<std::uintptr_t>(static_cast<JsCallingContext*>(context.get())));
}

TEST(ContextText, FromStringAcceptsAndRefuses) {
    auto context = HostContext::make();
    const std::string text = context->toString();
    const std::string digits = digitsOf(text);
    // A live object's address is not 0, so a digit other than '0' is found: "00007F10" would
    // become "7F10".
    const std::string significant = digits.substr(digits.find_first_not_of('0'));
    struct Case {
        const char* what;
        std::string text;
        bool resolves;
    };
    // Leading zeros do not count towards the length, but a seventeenth significant digit is
    // refused. With "1" before the 16 digits, a parser that let 64 bits overflow would lose the 1
    // and find the live context.
    const Case cases[] = {
        {"as rendered", text, true},
        {"lower-case digits", "ctxaddr:" + lower(digits), true},
        {"extra leading zeros", "ctxaddr:0000" + digits, true},
        {"no leading zeros", "ctxaddr:" + significant, true},
        {"a million leading zeros", "ctxaddr:" + std::string(1000000, '0') + digits, true},
        {"trailing space", text + " ", false},
        {"leading space", " " + text, false},
        {"prefix in upper case", "CTXADDR:" + digits, false},
        {"no digits", "ctxaddr:", false},
        {"not hexadecimal", "ctxaddr:" + digits.substr(0, 15) + "G", false},
        {"seventeen significant digits", "ctxaddr:1" + digits, false},
        {"a million digits", "ctxaddr:" + std::string(1000000, 'F'), false},
        {"the number 0", "ctxaddr:0000", false},
        {"no live context there", "ctxaddr:10", false},
        {"empty", "", false},
        {"prefix only in part", "ctxadd", false},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        EXPECT_EQ(JsCallingContext::fromString(entry.text), entry.resolves ? context : nullptr);
    }
}

TEST(ContextText, EndedContextNamesNothing) {
    auto context = HostContext::make();
    const std::string text = context->toString();
    // The text was taken beforehand, as it has to outlive the context it names.
    context.reset();
    EXPECT_EQ(JsCallingContext::fromString(text), nullptr);
}

TEST(ContextText, NeverOwnedContextThrowsBadWeakPtr) {
    // A unique_ptr sets up no shared ownership, so there is no owner that fromString() could
    // share. That is reported by an exception, unlike an ended context, which gives null.
    auto unowned = std::make_unique<HostContext>();
    EXPECT_THROW(JsCallingContext::fromString(unowned->toString()), std::bad_weak_ptr);
}

namespace {

// Looks itself up while it ends: its owners are gone, but it has not left the registry yet.
class LooksItselfUpWhenEnding : public lumo::JsCallingContext {
public:
    explicit LooksItselfUpWhenEnding(std::string* outcome) : outcome(outcome) {}
    ~LooksItselfUpWhenEnding() override {
        // The base part is still whole while this body runs, so toString() and fromString() can be
        // used. Exceptions are turned into text because one that left the destructor would end the
        // program.
        try {
            *outcome = fromString(toString()) ? "found" : "nothing";
        } catch (const std::exception& error) {
            *outcome = std::string("threw ") + error.what();
        }
    }

private:
    // Written during destruction, so the string must outlive the context.
    std::string* outcome;
};

}  // namespace

TEST(ContextText, EndingContextNamesNothing) {
    std::string outcome;
    // The temporary is the sole owner, so the destructor has run and filled the outcome when this
    // statement ends.
    std::make_shared<LooksItselfUpWhenEnding>(&outcome).reset();
    EXPECT_EQ(outcome, "nothing");
}
