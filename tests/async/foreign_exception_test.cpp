// Exceptions not derived from std::exception, thrown where the library runs work: each rejects
// its subscription with "unknown run-time error" instead of escaping or being lost.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "async_support.hpp"
#include "lumo/subscription.hpp"

using lumo::json;
using Subscription = lumo::subscription<json>;

namespace {

struct Foreign {};

// The reason's text once the subscription is rejected, waited for with a bound.
template <class T>
std::string rejectionOf(lumo::subscription<T> sub) {
    auto reason = std::make_shared<std::promise<std::string>>();
    auto text = reason->get_future();
    sub.error([reason](std::exception& error) { reason->set_value(error.what()); });
    EXPECT_NO_THROW(sub.start());
    if (!async_test::readyInTime(text)) return "not rejected";
    return text.get();
}

}  // namespace

TEST(ForeignExceptions, RejectTheSubscriptionWhereverTheWorkRuns) {
    EXPECT_EQ(rejectionOf(Subscription(
                  [](Subscription::ResolveCallback, Subscription::Reject) { throw Foreign(); })),
              "unknown run-time error");
    EXPECT_EQ(rejectionOf(Subscription(
                  [](Subscription::ResolveCallback, Subscription::Reject) { throw 42; }, true)),
              "unknown run-time error");
    EXPECT_EQ(rejectionOf(lumo::executor::synchronous()->subscription([] { throw 42; })),
              "unknown run-time error");
    EXPECT_EQ(rejectionOf(lumo::executor::asynchronous()->subscription([] { throw Foreign(); })),
              "unknown run-time error");
}

TEST(ForeignExceptions, RejectAChainedSubscription) {
    Subscription chained = Subscription(json(1)).chain([](json) -> Subscription { throw 42; });
    EXPECT_EQ(rejectionOf(chained), "unknown run-time error");
}
