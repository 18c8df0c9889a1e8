/*
 * Lets guards go out of scope inside an inner block or statement, then checks what their actions
 * did, by counters or by the absence of an exception.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "lumo/subscription.hpp"

TEST(ScopeGuard, RunsOnceUnlessDismissed) {
    struct Case {
        bool dismiss;
        int expected;
    };
    for (Case c : {Case{false, 1}, Case{true, 0}}) {
        int runs = 0;
        {
            lumo::scope_guard guard([&] { ++runs; });
            if (c.dismiss) {
                guard.dismiss();
                guard.dismiss();
            }
        }
        EXPECT_EQ(runs, c.expected);
    }
    lumo::scope_guard empty{std::function<void()>()};
}

TEST(ScopeGuard, CopyRunsTooAndAssignmentDropsTheReplacedAction) {
    int copied = 0, replaced = 0, kept = 0;
    {
        lumo::scope_guard source([&] { ++copied; });
        lumo::scope_guard copy(source);
        lumo::scope_guard target([&] { ++replaced; });
        lumo::scope_guard other([&] { ++kept; });
        target = other;
    }
    // Source and copy each run the action, which gives 2. After the assignment target and other
    // both hold the third action, so kept is 2 too.
    EXPECT_EQ(copied, 2);
    EXPECT_EQ(replaced, 0);
    EXPECT_EQ(kept, 2);
}

TEST(ScopeGuard, ThrowingActionDoesNotEscape) {
    EXPECT_NO_THROW({ lumo::scope_guard guard([] { throw std::runtime_error("clean-up"); }); });
}
