// The lifecycle of a subscription's state, row by row, and the rules around its handlers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "async_support.hpp"

using lumo::json;
using Subscription = lumo::subscription<json>;
using State = lumo::__implementation::_subscription_data;
using namespace async_test;

namespace {

// The state in which make() leaves a subscription before the event under test is applied.
enum class From { notStarted, pending, settled };

// One operation called straight on the state rather than through a callback, since before the
// start the starter has not yet handed out any callback to call.
struct Event {
    const char* name;
    // Returns what the operation returns, if anything.
    std::function<std::optional<bool>(Subscription::Data&)> apply;
};

const Event resolveEvent{"resolve", [](Subscription::Data& data) -> std::optional<bool> {
                             data.resolve(json(7));
                             return std::nullopt;
                         }};
// The reason is a local that dies when this lambda returns, so a handler has to copy what it
// needs; the recording one copies the text.
const Event rejectEvent{"reject", [](Subscription::Data& data) -> std::optional<bool> {
                            std::runtime_error reason("boom");
                            return data.reject(reason);
                        }};
const Event timedoutEvent{"timedout", [](Subscription::Data& data) -> std::optional<bool> {
                              data.timedout();
                              return std::nullopt;
                          }};
const Event cancelWithEvent{"cancel(true)", [](Subscription::Data& data) -> std::optional<bool> {
                                data.cancel(true);
                                return std::nullopt;
                            }};
const Event cancelWithoutEvent{"cancel(false)",
                               [](Subscription::Data& data) -> std::optional<bool> {
                                   data.cancel(false);
                                   return std::nullopt;
                               }};
// The result tells whether this call was the one that settled a pending subscription: by the table
// it is true from pending and false from the other two states, as for reject.
const Event clearEvent{
    "clear", [](Subscription::Data& data) -> std::optional<bool> { return data.clear(); }};

// One transition with its visible effects. The event is a reference and is later recognised by its
// address, so a row must name one of the constants above, not a copy of it.
struct Row {
    From from;
    const Event& event;
    std::int32_t to;
    std::vector<std::string> runs;
    // Left empty where the operation returns nothing; the comparison is then skipped.
    std::optional<bool> returns;
    // For rows that leave the subscription settled by this event: what the blocking wait gets.
    std::optional<int> waitValue;
};

std::string fromName(From from) {
    switch (from) {
        case From::notStarted:
            return "notStarted";
        case From::pending:
            return "pending";
        default:
            return "settled";
    }
}

// A subscription with a recording handler on every list and a cancel handler.
class Lifecycle : public ::testing::Test {
protected:
    // The starter only stores the resolve callback, so a started subscription stays pending until
    // the test settles it. The handlers go on before the start because a value, error or timeout
    // handler added to a settled state would not be called.
    Subscription make(From from) {
        Subscription sub([this](Subscription::ResolveCallback resolve, Subscription::Reject) {
            ++starts;
            keptResolve = std::move(resolve);
        });
        sub.then([this](json value) { events.add("then:" + value.dump()); })
            .error([this](std::exception& reason) {
                events.add(std::string("error:") + reason.what());
            })
            .onTimeout([this] { events.add("timeout"); })
            .finally([this] { events.add("finally"); });
        sub.data->handleCancel([this] { events.add("cancelHandler"); });
        if (from != From::notStarted) sub.start();
        // Settling here records "then:1". It is wiped so that a row starting from settled sees
        // only what its own event runs.
        if (from == From::settled) {
            sub.data->resolve(json(1));
            events.clear();
        }
        return sub;
    }

    // First, so that it outlives the states the other members keep alive.
    Events events;
    // Runs of the starter, summed over every make() in the test, so a loop has to set it back to 0
    // for each round.
    int starts = 0;
    // Holds a reference to the state just as a subscription does. A test that expects finally
    // handlers must empty it as well as drop the subscription.
    Subscription::ResolveCallback keptResolve;
};

}  // namespace

TEST_F(Lifecycle, TableRowByRow) {
    const std::vector<std::string> none;
    const std::vector<Row> rows = {
        // Before start, every event only cleans up.
        {From::notStarted, resolveEvent, State::notStarted, none, std::nullopt, std::nullopt},
        {From::notStarted, rejectEvent, State::notStarted, none, false, std::nullopt},
        {From::notStarted, timedoutEvent, State::notStarted, none, std::nullopt, std::nullopt},
        {From::notStarted, cancelWithEvent, State::notStarted, none, std::nullopt, std::nullopt},
        {From::notStarted, cancelWithoutEvent, State::notStarted, none, std::nullopt, std::nullopt},
        {From::notStarted, clearEvent, State::notStarted, none, false, std::nullopt},
        // The first outcome of a pending subscription.
        {From::pending, resolveEvent, State::settled, {"then:7"}, std::nullopt, 7},
        {From::pending, rejectEvent, State::settled, {"error:boom"}, true, std::nullopt},
        {From::pending,
         timedoutEvent,
         State::settled,
         {"timeout", "error:timeout expired"},
         std::nullopt,
         std::nullopt},
        {From::pending,
         cancelWithEvent,
         State::settled,
         {"error:execution cancelled", "cancelHandler"},
         std::nullopt,
         std::nullopt},
        {From::pending,
         cancelWithoutEvent,
         State::settled,
         {"cancelHandler"},
         std::nullopt,
         std::nullopt},
        {From::pending, clearEvent, State::settled, none, true, std::nullopt},
        // Once settled, nothing runs any more.
        {From::settled, resolveEvent, State::settled, none, std::nullopt, std::nullopt},
        {From::settled, rejectEvent, State::settled, none, false, std::nullopt},
        {From::settled, timedoutEvent, State::settled, none, std::nullopt, std::nullopt},
        {From::settled, cancelWithEvent, State::settled, none, std::nullopt, std::nullopt},
        {From::settled, cancelWithoutEvent, State::settled, none, std::nullopt, std::nullopt},
        {From::settled, clearEvent, State::settled, none, false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(fromName(row.from) + " + " + row.event.name);
        starts = 0;
        events.clear();
        Subscription sub = make(row.from);
        // Applied to the state directly, while sub still holds a reference, so that the state can
        // be inspected afterwards and no finally handler has run yet.
        const std::optional<bool> returned = row.event.apply(*sub.data);

        EXPECT_EQ(sub.data->state, row.to);
        EXPECT_EQ(events.get(), row.runs);
        if (row.returns) {
            EXPECT_EQ(returned, row.returns);
        }
        // Every event releases the exception and timeout lists and the cancel handler.
        EXPECT_FALSE(sub.data->exceptionHandlers);
        // make() added timeout, finally and cancel handlers, so extras must exist; the assertion
        // stops the test before the next lines would dereference a null pointer.
        ASSERT_TRUE(sub.data->extras);
        EXPECT_TRUE(sub.data->extras->timeoutHandlers.empty());
        EXPECT_FALSE(bool(sub.data->extras->cancelHandler));

        // Checked for resolve alone, because other events may leave the value handlers in place: a
        // cancellation before the start does, and they still run on a later resolve.
        if (&row.event == &resolveEvent) {
            EXPECT_TRUE(sub.data->resolveHandlers.empty());
        }
        // Rows from notStarted are left out because get() starts a subscription that has not been
        // started, and this starter never resolves, so the wait would block.
        if (row.from == From::pending) {
            // The blocking wait never stays blocked once the subscription settled.
            ASSERT_TRUE(sub.data->outcomeReady());
            // Only pending plus resolve has a value: data.resolve(json(7)) must make get() return
            // 7. Each other way out of pending leaves no value, so get() has to throw.
            if (row.waitValue) {
                EXPECT_EQ(sub.get(), *row.waitValue);
            } else {
                EXPECT_TRUE(throwsPlainException([&] { sub.get(); }));
            }
        }
        // Wipes what the event recorded, so that the last check sees finally alone.
        events.clear();
        // The callback would keep the state alive past the next line, and finally would then be
        // missing from the check below.
        keptResolve = nullptr;
        sub = Subscription();
        // The last reference is gone: finally handlers ran if, and only if, it had settled.
        const bool settledAtTheEnd = row.to == State::settled;
        EXPECT_EQ(events.get(), settledAtTheEnd ? std::vector<std::string>{"finally"} : none);
    }
}

// No handler of its own and no waiting machinery: only a blocking wait makes that.
TEST_F(Lifecycle, StartingAddsNothingAndHappensOnce) {
    Subscription sub = make(From::notStarted);
    ASSERT_EQ(sub.data->exceptionHandlers->size(), 1u);
    ASSERT_EQ(sub.data->resolveHandlers.size(), 1u);
    // prepareStart() claims the start by moving the state to pending, and does not call the
    // starter itself. The first call returns true and the second false, while starts remains 0.
    EXPECT_TRUE(sub.data->prepareStart());
    EXPECT_EQ(sub.data->state, State::pending);
    EXPECT_EQ(sub.data->exceptionHandlers->size(), 1u);
    EXPECT_EQ(sub.data->resolveHandlers.size(), 1u);
    EXPECT_FALSE(sub.data->wait);
    EXPECT_FALSE(sub.data->prepareStart());
    EXPECT_EQ(starts, 0);
    sub.data->clear();
}

// An early cancel or clear does not use up the start: the starter still runs once afterwards and
// the subscription can be resolved as usual.
TEST_F(Lifecycle, CancelOrClearBeforeStartOnlyReleasesHandlers) {
    for (const Event* event : {&cancelWithEvent, &cancelWithoutEvent, &clearEvent}) {
        SCOPED_TRACE(event->name);
        starts = 0;
        events.clear();
        Subscription sub = make(From::notStarted);
        event->apply(*sub.data);
        sub.start();
        EXPECT_EQ(starts, 1);
        EXPECT_EQ(sub.data->state, State::pending);
        // The error handler is gone; the value handler only survives the cancellations, as
        // the clear of a typed state releases the value handlers too.
        keptResolve(json(3));
        EXPECT_EQ(sub.get(), 3);
        EXPECT_EQ(events.get(), event == &clearEvent ? std::vector<std::string>{}
                                                     : std::vector<std::string>{"then:3"});
        events.clear();
        // Lets the old state go at the end of this round. Otherwise it would live until the next
        // start() overwrites the callback, and its "finally" would land among the next round's
        // events, after they were cleared.
        keptResolve = nullptr;
    }
}

// The second resolve is ignored by the handlers and by the wait alike: one "then:1" is recorded
// and get() returns 1.
TEST_F(Lifecycle, ResolvingTwiceKeepsTheFirstValue) {
    Subscription sub = make(From::pending);
    keptResolve(json(1));
    keptResolve(json(2));
    EXPECT_EQ(events.get(), std::vector<std::string>{"then:1"});
    EXPECT_EQ(sub.get(), 1);
}

TEST_F(Lifecycle, HandlersAddedAfterSettlingAreNeverCalled) {
    Subscription sub = make(From::settled);
    sub.then([this](json) { events.add("late then"); })
        .error([this](std::exception&) { events.add("late error"); })
        .finally([this] { events.add("late finally"); });
    // Neither this resolve nor the reject below may reach the late handlers, nor the ones make()
    // added.
    sub.data->resolve(json(2));
    std::runtime_error reason("late");
    EXPECT_FALSE(sub.data->reject(reason));
    EXPECT_TRUE(events.get().empty());
    keptResolve = nullptr;
    sub = Subscription();
    // A finally handler added after settling still runs when the last reference goes.
    EXPECT_EQ(events.get(), (std::vector<std::string>{"finally", "late finally"}));
}

// Destroying a pending state settles it first, so its finally handlers run.
TEST_F(Lifecycle, AbandonedPendingStateRunsFinallyWhenDestroyed) {
    // No outcome is ever reported here. Dropping the callback and then the subscription removes
    // both references, and neither the error nor the cancel handler runs.
    Subscription sub = make(From::pending);
    keptResolve = nullptr;
    sub = Subscription();
    EXPECT_EQ(events.get(), std::vector<std::string>{"finally"});
}

TEST(SubscriptionState, ListsAreAbsentUntilFirstUse) {
    State state;
    EXPECT_EQ(state.state, State::notStarted);
    EXPECT_FALSE(state.exceptionHandlers || state.extras);
    // The accessor has to answer without extras, which do not exist yet; -1 is what it gives when
    // no timeout was set.
    EXPECT_EQ(state.timeout(), std::chrono::milliseconds(-1));
    EXPECT_FALSE(state.asyncStart);
    // The first timeout handler creates extras but leaves the exception list absent, as the two
    // are allocated independently.
    state.handleTimeout([] {});
    ASSERT_TRUE(state.extras);
    EXPECT_EQ(state.extras->timeoutHandlers.size(), 1u);
    EXPECT_FALSE(state.exceptionHandlers);

    // A copy has lists of its own.
    State copy(state);
    // The copy starts with the one handler it was copied with and grows to 2, while the original
    // stays at 1. A shared list would show 2 in both.
    copy.handleTimeout([] {});
    EXPECT_EQ(state.extras->timeoutHandlers.size(), 1u);
    EXPECT_EQ(copy.extras->timeoutHandlers.size(), 2u);
}

// Set before the start, the flag has to survive the start, a rejection and a clear.
TEST(SubscriptionState, ExceptionOfHandledIsAFlagNobodyResets) {
    Held held;
    Subscription sub = held.make();
    EXPECT_FALSE(sub.data->isExceptionOfHandled());
    sub.data->exceptionOfHandled();
    sub.start();
    std::runtime_error reason("x");
    held.reject(reason);
    sub.data->clear();
    EXPECT_TRUE(sub.data->isExceptionOfHandled());
}

// A handler that throws ends the settling; the exception reaches whoever settled, and a
// blocking wait is not left blocked.
TEST(SubscriptionState, ThrowingHandlerStopsTheListButNotTheWait) {
    Held held;
    Subscription sub = held.make();
    int laterHandlers = 0;
    sub.then([](json) { throw std::logic_error("handler"); }).then([&](json) { ++laterHandlers; });
    sub.start();
    // The handler runs inside the call to resolve, so its exception comes out of that call. The
    // second handler is skipped, yet the state is settled and the wait still gets 5.
    EXPECT_THROW(held.resolve(json(5)), std::logic_error);
    EXPECT_EQ(laterHandlers, 0);
    EXPECT_EQ(sub.data->state, State::settled);
    EXPECT_EQ(sub.get(), 5);

    Held failing;
    Subscription other = failing.make();
    other.error([](std::exception&) { throw std::logic_error("handler"); });
    other.start();
    std::runtime_error reason("x");
    // The rejecting side behaves alike: the caller of reject gets the handler's exception, and
    // get() throws instead of blocking.
    EXPECT_THROW(failing.reject(reason), std::logic_error);
    EXPECT_TRUE(throwsPlainException([&] { other.get(); }));
}

TEST(SubscriptionState, FinallyHandlersThatThrowDoNotStopTheOthers) {
    int ran = 0;
    {
        Subscription sub(json(1));
        sub.finally([] { throw std::runtime_error("first"); }).finally([&] { ++ran; });
        // The ready value settles the subscription inside start(), but the finally handlers wait
        // for the closing brace, where the last reference goes. The first one's exception must not
        // leave that destruction, and the second still has to run.
        sub.start();
    }
    EXPECT_EQ(ran, 1);
}
