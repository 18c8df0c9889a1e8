// Subscriptions: construction, handlers, start, the blocking wait and chaining.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "async_support.hpp"

using lumo::json;
using Subscription = lumo::subscription<json>;
using State = lumo::__implementation::_subscription_data;
using namespace async_test;

TEST(Subscription, ReadyValueResolvesInsideStart) {
    Subscription sub(json(42));
    std::vector<json> seen;
    sub.then([&](json value) { seen.push_back(value); });
    EXPECT_TRUE(seen.empty());
    sub.start();
    EXPECT_EQ(seen, std::vector<json>{42});
    ASSERT_TRUE(sub.data->outcomeReady());
    EXPECT_EQ(sub.get(), 42);
}

TEST(Subscription, NothingHappensBeforeStartAndStartingTwiceStartsOnce) {
    int starts = 0;
    Subscription sub([&](Subscription::ResolveCallback resolve, Subscription::Reject) {
        ++starts;
        resolve(json("once"));
    });
    Subscription copy = sub;
    EXPECT_EQ(starts, 0);
    sub.start();
    copy.start();
    EXPECT_EQ(copy.get(), "once");
    EXPECT_EQ(starts, 1);
}

TEST(Subscription, StarterThatThrowsRejectsWithThatVeryObject) {
    Subscription sub([](Subscription::ResolveCallback, Subscription::Reject) {
        throw std::runtime_error("starter failed");
    });
    std::string seenType, seenText;
    sub.error([&](std::exception& reason) {
        seenType = typeid(reason).name();
        seenText = reason.what();
    });
    EXPECT_TRUE(throwsPlainException([&] { sub.get(); }, "starter failed"));
    EXPECT_EQ(seenType, typeid(std::runtime_error).name());
    EXPECT_EQ(seenText, "starter failed");
}

TEST(Subscription, EmptyStarterRejectsWithBadFunctionCall) {
    Subscription sub{Subscription::Starter()};
    bool badCall = false;
    sub.error([&](std::exception& reason) {
        badCall = dynamic_cast<std::bad_function_call*>(&reason) != nullptr;
    });
    sub.start();
    EXPECT_TRUE(badCall);
}

// The handlers that feed the blocking wait come last: while an earlier handler runs, the
// wait has not been fed yet.
TEST(Subscription, HandlersAddedBeforeStartRunBeforeTheWaitIsFed) {
    Held held;
    Subscription sub = held.make();
    std::vector<bool> fedWhenCalled;
    auto fed = [&] { return sub.data->outcomeReady(); };
    sub.then([&](json) { fedWhenCalled.push_back(fed()); }).error([&](std::exception&) {
        fedWhenCalled.push_back(fed());
    });
    sub.start();
    held.resolve(json(1));
    EXPECT_EQ(fedWhenCalled, std::vector<bool>{false});
    EXPECT_TRUE(fed());

    Held failing;
    Subscription other = failing.make();
    other.error([&](std::exception&) { fedWhenCalled.push_back(other.data->outcomeReady()); });
    other.start();
    std::runtime_error reason("x");
    failing.reject(reason);
    EXPECT_EQ(fedWhenCalled, (std::vector<bool>{false, false}));
}

TEST(Subscription, BothStarterFormsAndTheirCancelFunctionIsNotKept) {
    auto sentinel = std::make_shared<int>(0);
    bool cancelCalled = false;
    Subscription withCancel([&, sentinel](Subscription::ResolveCallback resolve,
                                          Subscription::Reject) -> std::function<void()> {
        resolve(json(1));
        return [&cancelCalled, sentinel] { cancelCalled = true; };
    });
    Subscription simple(
        [](Subscription::ResolveCallback resolve, Subscription::Reject) { resolve(json(2)); });
    EXPECT_EQ(withCancel.get(), 1);
    EXPECT_EQ(simple.get(), 2);
    withCancel.cancel(false);
    EXPECT_FALSE(cancelCalled);
    // The starter and the cancel function it returned are both gone.
    EXPECT_EQ(sentinel.use_count(), 1);
}

TEST(Subscription, SecondGetHasNoStateLeft) {
    Subscription sub(json(1));
    EXPECT_EQ(sub.get(), 1);
    try {
        sub.get();
        FAIL() << "no exception";
    } catch (const std::future_error& error) {
        EXPECT_EQ(error.code(), std::make_error_code(std::future_errc::no_state));
    }
}

// Settling without an outcome must not leave a blocked wait blocked.
TEST(Subscription, GetReturnsWhenSettledWithoutOutcome) {
    const std::vector<std::pair<const char*, std::function<void(Subscription&)>>> endings = {
        {"cancel(false)", [](Subscription& sub) { sub.cancel(false); }},
        {"cancel(true)", [](Subscription& sub) { sub.cancel(true); }},
        {"clear", [](Subscription& sub) { sub.data->clear(); }},
    };
    for (const auto& [name, end] : endings) {
        SCOPED_TRACE(name);
        Held held;
        Subscription sub = held.make();
        sub.start();
        std::promise<bool> failedPlainly;
        std::thread waiter(
            [&] { failedPlainly.set_value(throwsPlainException([&] { sub.get(); })); });
        // Give the wait a moment to block; correctness does not depend on it.
        std::this_thread::sleep_for(20ms);
        end(sub);
        auto outcome = failedPlainly.get_future();
        const bool returned = outcome.wait_for(bound) == std::future_status::ready;
        // Unblocks it to end the test.
        if (!returned && sub.data->wait) sub.data->wait->set_value(json());
        waiter.join();
        ASSERT_TRUE(returned);
        EXPECT_TRUE(outcome.get());
    }
}

TEST(Subscription, OutcomeMayArriveFromAnotherThread) {
    Held held;
    Subscription sub = held.make();
    std::thread::id handlerThread;
    sub.then([&](json) { handlerThread = std::this_thread::get_id(); });
    sub.start();
    std::thread::id reporterThread;
    std::thread reporter([&] {
        reporterThread = std::this_thread::get_id();
        held.resolve(json("later"));
    });
    EXPECT_EQ(withinBound([&] { return sub.get(); }), "later");
    reporter.join();
    EXPECT_EQ(handlerThread, reporterThread);
}

TEST(SubscriptionOfVoid, OffersGetToo) {
    bool ran = false;
    lumo::subscription<void> sub(
        [&](lumo::subscription<void>::ResolveCallback resolve, lumo::subscription<void>::Reject) {
            ran = true;
            resolve();
        });
    int thens = 0;
    sub.then([&] { ++thens; });
    EXPECT_NO_THROW(sub.get());
    EXPECT_TRUE(ran);
    EXPECT_EQ(thens, 1);

    lumo::subscription<void> failing(
        [](lumo::subscription<void>::ResolveCallback, lumo::subscription<void>::Reject reject) {
            std::domain_error reason("void failed");
            reject(reason);
        });
    EXPECT_TRUE(throwsPlainException([&] { failing.get(); }));
}

// ---- chain

namespace {

Subscription resolvingWith(json value) {
    return Subscription(std::move(value));
}

Subscription rejectingWith(const char* text) {
    return Subscription([text](Subscription::ResolveCallback, Subscription::Reject reject) {
        std::runtime_error reason(text);
        reject(reason);
    });
}

struct Outcome {
    std::vector<json> values;
    std::vector<std::string> errors;
};

// What a subscription reported by the time its start returned.
Outcome settle(Subscription sub) {
    auto outcome = std::make_shared<Outcome>();
    sub.then([outcome](json value) { outcome->values.push_back(value); })
        .error([outcome](std::exception& reason) {
            outcome->errors.push_back(std::string(typeid(reason).name()) + ":" + reason.what());
        });
    sub.start();
    return *outcome;
}

const std::string runtimeError = typeid(std::runtime_error).name();

}  // namespace

TEST(Chain, TakesTheValueOfTheSubscriptionThatNextMakes) {
    json seenByNext;
    Outcome outcome = settle(resolvingWith(1).chain([&](json value) {
        seenByNext = value;
        return resolvingWith(2);
    }));
    EXPECT_EQ(seenByNext, 1);
    EXPECT_EQ(outcome.values, std::vector<json>{2});
    EXPECT_TRUE(outcome.errors.empty());
}

TEST(Chain, RejectsWhenNextThrowsOrTheSourceOrTheInnerRejects) {
    Outcome throwing = settle(resolvingWith(1).chain(
        [](json) -> Subscription { throw std::runtime_error("next failed"); }));
    EXPECT_EQ(throwing.errors, std::vector<std::string>{runtimeError + ":next failed"});

    bool nextCalled = false;
    Outcome sourceFailed = settle(rejectingWith("source failed").chain([&](json) {
        nextCalled = true;
        return resolvingWith(2);
    }));
    EXPECT_FALSE(nextCalled);
    EXPECT_EQ(sourceFailed.errors, std::vector<std::string>{runtimeError + ":source failed"});

    Outcome innerFailed =
        settle(resolvingWith(1).chain([](json) { return rejectingWith("inner failed"); }));
    EXPECT_EQ(innerFailed.errors, std::vector<std::string>{runtimeError + ":inner failed"});
    EXPECT_TRUE(innerFailed.values.empty());
}

TEST(Chain, ChainedSubscriptionWaitsForAPendingSource) {
    Held held;
    Subscription source = held.make();
    Subscription chained =
        source.chain([](json value) { return resolvingWith(value.get<int>() * 10); });
    EXPECT_EQ(held.starts, 0);
    std::thread reporter;
    chained.then([](json) {});
    chained.start();
    EXPECT_EQ(held.starts, 1);
    reporter = std::thread([&] { held.resolve(json(4)); });
    EXPECT_EQ(withinBound([&] { return chained.get(); }), 40);
    reporter.join();
}

// Its handlers reach the source too late, so the chained subscription never settles.
TEST(Chain, SourceSettledBeforeTheChainedOneStartsNeverSettles) {
    Subscription source = resolvingWith(1);
    source.start();
    bool nextCalled = false;
    Subscription chained = source.chain([&](json) {
        nextCalled = true;
        return resolvingWith(2);
    });
    Outcome outcome = settle(chained);
    EXPECT_FALSE(nextCalled);
    EXPECT_TRUE(outcome.values.empty());
    EXPECT_TRUE(outcome.errors.empty());
    EXPECT_EQ(chained.data->state, State::pending);
}

// ---- how the value travels

namespace {

// A value whose deep copies show: each has a text buffer of its own.
json bigValue() {
    return json{{"text", std::string(1 << 16, 'v')}};
}

const char* bufferOf(const json& value) {
    return value.at("text").get_ref<const std::string&>().data();
}

// Where each consumer's value lives, against the buffer that was resolved.
struct Sightings {
    const char* resolved = nullptr;
    std::vector<const char*> seen;
};

}  // namespace

TEST(SubscriptionValue, ReadersAndTheWaitGetTheResolvedValueItself) {
    auto sightings = std::make_shared<Sightings>();
    Subscription sub([sightings](Subscription::ResolveCallback resolve, Subscription::Reject) {
        json value = bigValue();
        sightings->resolved = bufferOf(value);
        resolve(std::move(value));
    });
    for (int reader = 0; reader < 2; ++reader) {
        sub.then([sightings](const json& value) { sightings->seen.push_back(bufferOf(value)); });
    }
    const json got = sub.get();
    EXPECT_EQ(got, bigValue());
    EXPECT_EQ(sightings->seen,
              (std::vector<const char*>{sightings->resolved, sightings->resolved}));
    EXPECT_EQ(bufferOf(got), sightings->resolved);
}

// A handler that keeps a value gets one of its own, unless it is the last one that needs it.
TEST(SubscriptionValue, OnlyHandlersThatKeepTheValueGetCopiesAndTheLastTakesIt) {
    struct Case {
        const char* name;
        bool handleLeft;  // whether a blocking wait may still come
        std::vector<bool> keeps;
        // Per handler: true if it saw the resolved value itself.
        std::vector<bool> seesResolved;
    };
    const std::vector<Case> cases = {
        {"two readers, no wait possible", false, {false, false}, {true, true}},
        {"a keeper, no wait possible", false, {true}, {true}},
        {"a keeper and the wait", true, {true}, {false}},
        {"two keepers, no wait possible", false, {true, true}, {false, true}},
        {"keeper, reader, keeper", false, {true, false, true}, {false, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sightings = std::make_shared<Sightings>();
        Held held;
        Subscription sub = held.make();
        auto kept = std::make_shared<std::vector<json>>(c.keeps.size());
        for (std::size_t index = 0; index < c.keeps.size(); ++index) {
            if (c.keeps[index]) {
                sub.then([sightings, kept, index](json value) {
                    sightings->seen.push_back(bufferOf(value));
                    (*kept)[index] = std::move(value);
                });
            } else {
                sub.then(
                    [sightings](const json& value) { sightings->seen.push_back(bufferOf(value)); });
            }
        }
        sub.start();
        std::shared_ptr<Subscription::Data> state = sub.data;
        if (!c.handleLeft) sub = Subscription();
        json value = bigValue();
        sightings->resolved = bufferOf(value);
        held.resolve(std::move(value));
        ASSERT_EQ(sightings->seen.size(), c.keeps.size());
        for (std::size_t index = 0; index < c.keeps.size(); ++index) {
            EXPECT_EQ(sightings->seen[index] == sightings->resolved, c.seesResolved[index])
                << "handler " << index;
            if (c.keeps[index]) {
                EXPECT_EQ((*kept)[index], bigValue()) << "handler " << index;
            }
        }
        if (c.handleLeft) {
            // The wait's value is not shared with what the keeper took.
            (*kept)[0]["text"] = "changed";
            const json got = sub.get();
            EXPECT_EQ(got, bigValue());
            EXPECT_EQ(bufferOf(got), sightings->resolved);
        } else {
            // Nobody can wait any more: nothing was kept for a wait.
            EXPECT_FALSE(state->waitFed);
        }
        held.resolve = nullptr;
        held.reject = nullptr;
    }
}

// A keeper may take the value only when nobody reads after it: every handler sees the value,
// whatever the order of keepers and readers, however and wherever it is resolved, and whether
// a handle is left that could wait for it.
TEST(SubscriptionValue, EveryHandlerSeesTheValueWhateverTheOrder) {
    // Per handler: 'k' keeps a value of its own (takes it by value), 'r' reads it in place.
    const char* const orders[] = {"kr",  "rk",  "kk",  "rr",  "krr", "kkr",
                                  "krk", "rkr", "rrk", "rkk", "kkk", "rrr"};
    const json expected = bigValue();
    for (const char* order : orders) {
        for (const bool rvalue : {true, false}) {
            for (const bool onPool : {false, true}) {
                for (const bool handleKept : {true, false}) {
                    SCOPED_TRACE(std::string(order) + (rvalue ? ", rvalue" : ", lvalue") +
                                 (onPool ? ", on the pool" : ", here") +
                                 (handleKept ? ", handle kept" : ", no handle"));
                    auto seen = std::make_shared<std::vector<json>>();
                    Held held;
                    Subscription sub = held.make();
                    for (const char* use = order; *use != '\0'; ++use) {
                        if (*use == 'k') {
                            sub.then([seen](json value) { seen->push_back(std::move(value)); });
                        } else {
                            sub.then([seen](const json& value) { seen->push_back(value); });
                        }
                    }
                    sub.start();
                    if (!handleKept) sub = Subscription();
                    // By value: a bound that fails leaves nothing of this frame to the pool.
                    auto settle = [resolve = held.resolve, rvalue, expected] {
                        if (rvalue) {
                            resolve(json(expected));
                        } else {
                            resolve(expected);
                        }
                    };
                    if (onPool) {
                        auto done = std::make_shared<std::promise<void>>();
                        lumo::executor::asynchronous()->run([settle, done] {
                            settle();
                            done->set_value();
                        });
                        ASSERT_TRUE(readyInTime(done->get_future()));
                    } else {
                        settle();
                    }
                    EXPECT_EQ(*seen, std::vector<json>(std::strlen(order), expected));
                    if (handleKept) {
                        EXPECT_EQ(sub.get(), expected);
                    }
                    held.resolve = nullptr;
                    held.reject = nullptr;
                }
            }
        }
    }
}

// An lvalue stays its caller's: readers see it in place, a keeper and the wait get copies.
TEST(SubscriptionValue, ResolvingWithAnLvalueCopiesOnlyForWhoKeepsOne) {
    const json value = bigValue();
    Subscription sub(
        [&value](Subscription::ResolveCallback resolve, Subscription::Reject) { resolve(value); });
    std::vector<const char*> seen;
    sub.then([&](const json& got) { seen.push_back(bufferOf(got)); }).then([&](json got) {
        seen.push_back(bufferOf(got));
    });
    const json got = sub.get();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], bufferOf(value));
    EXPECT_NE(seen[1], bufferOf(value));
    EXPECT_NE(bufferOf(got), bufferOf(value));
    EXPECT_EQ(got, value);
}

// Letting go of the last subscription object drops the value kept for a wait that can no
// longer come, though the state lives on through a callback.
TEST(SubscriptionValue, SettledStateKeepsNoValueOnceNoWaitCanCome) {
    Held held;
    Subscription sub = held.make();
    sub.start();
    held.resolve(bigValue());
    std::shared_ptr<Subscription::Data> state = sub.data;
    ASSERT_TRUE(state->keptValue);
    Subscription copy = sub;
    sub = Subscription();
    EXPECT_TRUE(state->keptValue);
    copy = Subscription();
    EXPECT_FALSE(state->keptValue);
    held.resolve = nullptr;
    held.reject = nullptr;
}

// Chained and combined subscriptions pass the value on without a copy per layer.
TEST(SubscriptionValue, ChainAndAllOfAddNoCopy) {
    auto sightings = std::make_shared<Sightings>();
    auto source = [sightings] {
        return Subscription(
            [sightings](Subscription::ResolveCallback resolve, Subscription::Reject) {
                json value = bigValue();
                sightings->resolved = bufferOf(value);
                resolve(std::move(value));
            });
    };
    // Made in statements of their own: a temporary would live on as a handle on which a
    // wait can come, which needs a value of its own.
    Subscription chained =
        source().chain([](json value) { return Subscription(std::move(value)); });
    const json viaChain = chained.get();
    EXPECT_EQ(bufferOf(viaChain), sightings->resolved);

    std::vector<Subscription> members;
    members.push_back(source());
    Subscription combined = lumo::all_of(std::move(members));
    const json all = combined.get();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(bufferOf(all[0]), sightings->resolved);
}
