/*
 * Checks how lumo::JsCallingContext, used through HostContext, keeps callables by id and objects
 * by name, and what happens to both when a context is destroyed, copied or loses its last owner. A
 * callable goes in through addFunction, which returns a function object; idOf reads the id from
 * it, and the lookups hand back a wrapper around a copy of the callable. Many tests call back into
 * the context from destructors, copies, hooks or listeners, and run the operation in withinBound
 * where a held lock would deadlock. The last tests cover the stack of current contexts that each
 * thread has.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host_context.hpp"
#include "lumo/context.hpp"
#include "within_bound.hpp"

using context_test::EmptyObject;
using context_test::HostContext;
using context_test::idOf;
using lumo::json;
using Function = lumo::JsCallingContext::Function;
using SubscriptionFunction = lumo::JsCallingContext::SubscriptionFunction;

namespace {

json twice(const json& value) {
    return value.get<int>() * 2;
}

// Asynchronous by its return type only: the subscription is already settled, so a listener gets
// the value inside start().
lumo::subscription<json> twiceLater(const json& value) {
    return lumo::subscription<json>(value.get<int>() * 2);
}

// Runs context operations from a destructor, then releases what may be the last owner of the
// context: under the context's lock, or under the lock that keeps a context found by its text
// from ending, that would deadlock.
struct CallsBackWhenDestroyed {
    std::shared_ptr<HostContext> context;
    // The member still owns the context while this body runs and is released after it, so the last
    // reference may go at the very end of the destructor.
    ~CallsBackWhenDestroyed() {
        if (!context) return;
        context->getObject("anything");
        lumo::JsCallingContext::fromString(context->toString());
    }
};

// Uses its context whenever it is copied; under the context's lock that would deadlock.
struct UsesContextWhenCopied {
    // A plain pointer, because the callable is stored in this same context and an owning pointer
    // would keep the context alive through its own table.
    HostContext* context;
    explicit UsesContextWhenCopied(HostContext* context) : context(context) {}
    UsesContextWhenCopied(const UsesContextWhenCopied& other) : context(other.context) {
        context->getObject("anything");
    }
    json operator()(const json&) const { return json(1); }
};

}  // namespace

TEST(CallingContextIds, OneCounterForAllContextsAndBothKinds) {
    auto first = HostContext::make();
    auto second = HostContext::make();
    const unsigned start = idOf(first->addFunction(twice));
    EXPECT_EQ(idOf(second->addFunction(twiceLater)), start + 1);
    EXPECT_EQ(idOf(first->addFunction(twiceLater)), start + 2);

    // Not owned by a shared pointer: the id is used up and nothing is stored.
    auto unowned = std::make_unique<HostContext>();
    // The id start + 3 is taken before the missing owner is noticed, so the next one handed out is
    // start + 4.
    EXPECT_THROW(unowned->addFunction(twice), std::bad_weak_ptr);
    EXPECT_FALSE(unowned->getFunction(start + 3));
    EXPECT_EQ(idOf(second->addFunction(twice)), start + 4);
}

TEST(CallingContextIds, FunctionObjectNamesTheContextAndTheId) {
    auto context = HostContext::make();
    const json object = context->addFunction(twice);
    ASSERT_TRUE(object.is_object());
    EXPECT_EQ(object.size(), 3u);
    EXPECT_EQ(object.at("$$type"), "function");
    EXPECT_EQ(object.at("context"), context->toString());
    EXPECT_TRUE(object.at("id").is_number_unsigned());
    // The json library keeps keys sorted and '$' comes before the letters, so the text begins with
    // $$type, followed by context.
    EXPECT_EQ(object.dump().find("{\"$$type\":\"function\",\"context\":\"ctxaddr:"), 0u);
}

TEST(CallingContextLookup, EachKindIsFoundAsTheOther) {
    auto context = HostContext::make();
    const unsigned now = idOf(context->addFunction(twice));
    const unsigned later = idOf(context->addFunction(twiceLater));
    for (unsigned id : {now, later}) {
        SCOPED_TRACE(id == now ? "synchronous" : "asynchronous");
        Function sync = context->getFunction(id);
        ASSERT_TRUE(sync);
        EXPECT_EQ(sync(json(4)), 8);
        SubscriptionFunction async = context->getSubscriptionFunction(id);
        ASSERT_TRUE(async);
        json delivered;
        // Both callables settle at once, so delivered is already set when start() returns and no
        // waiting is needed.
        async(json(5)).then([&](json value) { delivered = value; }).start();
        EXPECT_EQ(delivered, 10);
    }
    EXPECT_FALSE(context->getFunction(later + 1000));
    EXPECT_FALSE(context->getSubscriptionFunction(later + 1000));
}

TEST(CallingContextLookup, AsynchronousAskedForAsSynchronousWaitsForTheOutcome) {
    auto context = HostContext::make();
    std::thread settler;
    auto resolveLater = [&](const json& value) {
        return lumo::subscription<json>(
            lumo::subscription<json>::SimpleStarter([&, value](auto resolve, auto reject) {
                settler = std::thread([value, resolve, reject]() mutable {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    if (value.is_null()) {
                        std::runtime_error failure("rejected later");
                        reject(failure);
                    } else {
                        resolve(value);
                    }
                });
            }));
    };
    Function sync = context->getFunction(idOf(context->addFunction(resolveLater)));
    EXPECT_EQ(withinBound([&] { return sync(json("late")); }), "late");
    // Assigning a new thread to one that is still joinable ends the process, so the first has to
    // be joined before the second call starts another.
    settler.join();

    try {
        withinBound([&] { return sync(json()); });
        // ADD_FAILURE carries on where FAIL would return, and the join below has to run:
        // destroying a joinable thread also ends the process.
        ADD_FAILURE() << "no failure";
    } catch (const std::exception& failure) {
        EXPECT_STREQ(failure.what(), "rejected later");
    }
    settler.join();
}

TEST(CallingContextLookup, RemovalLeavesEarlierCopiesWorking) {
    auto context = HostContext::make();
    const unsigned id = idOf(context->addFunction(twice));
    Function copy = context->getFunction(id);
    context->removeFunction(id);
    EXPECT_FALSE(context->getFunction(id));
    EXPECT_FALSE(context->getSubscriptionFunction(id));
    EXPECT_EQ(copy(json(3)), 6);
    context->removeFunction(id);  // absent: nothing happens
}

TEST(CallingContextLookup, EachLookupGetsItsOwnCopyOfTheCallable) {
    auto context = HostContext::make();
    const unsigned id =
        idOf(context->addFunction([calls = 0](const json&) mutable { return json(++calls); }));
    // The stored callable is only copied, not run, so its counter stays at 0 and each lookup
    // starts from there: first counts 1, 2, while second and the later lookup begin at 1 again.
    Function first = context->getFunction(id);
    Function second = context->getFunction(id);
    EXPECT_EQ(first(json()), 1);
    EXPECT_EQ(first(json()), 2);
    EXPECT_EQ(second(json()), 1);
    EXPECT_EQ(context->getFunction(id)(json()), 1);
}

// Thousands of callables of both kinds, removed in orders unrelated to their ids: every id
// finds its own callable until it is removed, and nothing after.
TEST(CallingContextLookup, ManyCallablesKeepTheirIdsThroughGrowthAndRemoval) {
    auto context = HostContext::make();
    std::map<unsigned, int> live;  // id -> what its callable returns
    std::vector<unsigned> issued;
    auto add = [&](int value) {
        // Even values register a synchronous callable and odd ones an asynchronous one, so both
        // kinds are mixed across the ids.
        const json object = value % 2 == 0
                                ? context->addFunction([value](const json&) { return json(value); })
                                : context->addFunction([value](const json&) {
                                      return lumo::subscription<json>(json(value));
                                  });
        issued.push_back(idOf(object));
        live[issued.back()] = value;
    };
    // Collects the ids before removing, because erasing from live inside the loop over it would
    // invalidate the iterator. The map is sorted by id, so reversing the list puts the highest
    // first.
    auto removeIf = [&](auto&& chosen, bool highestFirst) {
        std::vector<unsigned> ids;
        for (const auto& [id, value] : live) {
            if (chosen(value)) ids.push_back(id);
        }
        if (highestFirst) std::reverse(ids.begin(), ids.end());
        for (unsigned id : ids) {
            context->removeFunction(id);
            live.erase(id);
        }
    };
    auto check = [&](const char* stage) {
        SCOPED_TRACE(stage);
        // Goes through the ids of removed callables as well as the live ones, so a removed id that
        // still finds something shows up.
        for (unsigned id : issued) {
            const auto entry = live.find(id);
            Function fn = context->getFunction(id);
            if (entry == live.end()) {
                EXPECT_FALSE(fn) << id;
                EXPECT_FALSE(context->getSubscriptionFunction(id)) << id;
            } else {
                ASSERT_TRUE(fn) << id;
                EXPECT_EQ(fn(json()), entry->second) << id;
            }
        }
    };

    for (int value = 0; value < 3000; ++value) add(value);
    check("added");
    // Takes out 1000 callables, the values 0, 3, 6 up to 2997, from the highest id down. The next
    // step removes the values 1, 11, 16 and so on in rising order; 200 of its 600 candidates are
    // already gone, which leaves 1600.
    removeIf([](int value) { return value % 3 == 0; }, true);
    removeIf([](int value) { return value % 5 == 1; }, false);
    check("partly removed");
    // The counter goes on from where it was, so these callables get fresh ids and the removed ids
    // must stay unfound.
    for (int value = 3000; value < 4000; ++value) add(value);
    check("added again");
    removeIf([](int) { return true; }, true);
    check("all removed");
}

// The removed callable owns its context last, so the context also ends in its destruction.
TEST(CallingContextLookup, RemovedCallablesAreDestroyedOutsideTheLocks) {
    const std::map<std::string, std::function<void(HostContext&, const json&)>> removals = {
        {"by id",
         [](HostContext& context, const json& object) { context.removeFunction(idOf(object)); }},
        {"by function object",
         [](HostContext&, const json& object) { lumo::JsCallingContext::removeFunction(object); }},
        {"by destroy", [](HostContext& context, const json&) { context.destroy(); }},
    };
    for (const auto& removal : removals) {
        SCOPED_TRACE(removal.first);
        const auto& remove = removal.second;
        auto context = HostContext::make();
        std::weak_ptr<HostContext> watch = context;
        HostContext* issuer = context.get();
        // CallsBackWhenDestroyed declares a destructor and so has no implicit move. The temporary
        // is copied, and its own destructor makes the calls once on this line, before any removal
        // has begun.
        auto callback = std::make_shared<CallsBackWhenDestroyed>(CallsBackWhenDestroyed{context});
        // Copies of the lambda share one CallsBackWhenDestroyed, so its destructor runs once, when
        // the last copy goes.
        const json object = context->addFunction([callback](const json&) { return json(); });
        callback.reset();
        // From here the context owns the callable and the callable, through callback, owns the
        // context. Only the removal breaks that ring, and the context ends during it, so issuer
        // must not be used afterwards.
        context.reset();
        withinBound([&] {
            remove(*issuer, object);
            return 0;
        });
        EXPECT_TRUE(watch.expired());
    }
}

TEST(CallingContextLookup, CallablesAreCopiedOutsideTheLock) {
    auto context = HostContext::make();
    const json object = context->addFunction(UsesContextWhenCopied(context.get()));
    const unsigned id = idOf(object);
    EXPECT_EQ(withinBound([&] { return context->getFunction(id)(json()); }), 1);
    EXPECT_EQ(withinBound([&] { return context->getSubscriptionFunction(id)(json()).get(); }), 1);
    EXPECT_EQ(withinBound([&] { return lumo::JsCallingContext::getFunction(object)(json()); }), 1);
    EXPECT_EQ(withinBound([&] {
                  return lumo::JsCallingContext::getSubscriptionFunction(object)(json()).get();
              }),
              1);
    withinBound([&] {
        // Copying a context copies its callables, and each of those copies calls getObject on the
        // source, so the source's lock must not be held meanwhile.
        HostContext copy(*context);
        HostContext assigned;
        assigned = *context;
        return 0;
    });
}

TEST(CallingContextLifetime, WrapperAfterTheContextEndedThrows) {
    auto context = HostContext::make();
    // The wrapper does not keep its context alive; it looks for it when called and throws once the
    // context is gone.
    Function copy = context->getFunction(idOf(context->addFunction(twice)));
    context.reset();
    try {
        copy(json(1));
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Function context already destroyed");
    }
}

TEST(CallingContextLifetime, ContextOutlivesTheCallOfItsCallable) {
    auto context = HostContext::make();
    std::weak_ptr<HostContext> watched = context;
    bool aliveAfterRelease = false;
    // The callable drops the last outside owner from within its own call. The wrapper has to hold
    // a reference for the length of the call, and release it afterwards, or one of the two checks
    // below fails.
    Function copy = context->getFunction(idOf(context->addFunction([&](const json&) {
        context.reset();  // the last owner outside
        aliveAfterRelease = !watched.expired();
        return json();
    })));
    copy(json());
    EXPECT_TRUE(aliveAfterRelease);
    EXPECT_TRUE(watched.expired());
}

TEST(CallingContextObjects, ReplacingKeepsTheSecondAndTellsBoth) {
    auto context = HostContext::make();
    auto destroyed = std::make_shared<int>(0);
    auto first = std::make_shared<EmptyObject>(destroyed);
    auto second = std::make_shared<EmptyObject>();
    // The replaced object's destructor calls back into the context.
    context->onObjectHook = [&](const char* name) { context->getObject(name); };
    context->addObject("player", first);
    // Leaves the context as the only owner, so replacing the object destroys it inside addObject.
    first.reset();
    withinBound([&] {
        context->addObject(std::string("player"), second);
        return 0;
    });
    EXPECT_EQ(*destroyed, 1);
    EXPECT_EQ(context->getObject("player"), second);
    EXPECT_EQ(context->added, (std::vector<std::string>{"player", "player"}));
}

TEST(CallingContextObjects, RemovalTellsTheHookWhileTheObjectLives) {
    auto context = HostContext::make();
    auto destroyed = std::make_shared<int>(0);
    context->addObject("player", std::make_shared<EmptyObject>(destroyed));
    std::vector<int> destroyedDuringHook;
    context->onObjectHook = [&](const char*) { destroyedDuringHook.push_back(*destroyed); };
    context->removeObject("player");
    context->removeObject(std::string("absent"));
    EXPECT_EQ(context->removed, (std::vector<std::string>{"player", "absent"}));
    // The count is 0 at the first hook, as player still exists, and 1 at the second, for absent,
    // as player is gone by then. The hook is told of a name even if nothing was stored under it.
    EXPECT_EQ(destroyedDuringHook, (std::vector<int>{0, 1}));
    EXPECT_EQ(context->getObject("player"), nullptr);
}

class CallingContextDestroy : public ::testing::Test {
protected:
    std::shared_ptr<HostContext> context = HostContext::make();
    std::vector<std::shared_ptr<lumo::JsCallingContext>> heard;

    lumo::JsCallingContext::ListenerHandle listen() {
        return context->addOnDestroyListener(
            [this](std::shared_ptr<lumo::JsCallingContext> ended) { heard.push_back(ended); });
    }
};

TEST_F(CallingContextDestroy, TellsEveryListenerOnceThenEachObject) {
    auto destroyed = std::make_shared<int>(0);
    listen();
    listen();
    // The third listener is removed as soon as it is added, which is why two notifications are
    // expected and not three.
    context->removeListener(listen());
    context->removeListener(nullptr);  // absent: nothing happens
    context->addObject("a", std::make_shared<EmptyObject>(destroyed));
    context->addObject("b", std::make_shared<EmptyObject>(destroyed));
    const json function = context->addFunction(twice);
    std::vector<int> destroyedDuringHook;
    context->onObjectHook = [&](const char*) { destroyedDuringHook.push_back(*destroyed); };

    context->destroy();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0], context);
    EXPECT_EQ(heard[1], context);
    std::sort(context->removed.begin(), context->removed.end());
    EXPECT_EQ(context->removed, (std::vector<std::string>{"a", "b"}));
    // Unlike removeObject, the context's reference is gone before the hook.
    EXPECT_EQ(destroyedDuringHook, (std::vector<int>{1, 2}));
    EXPECT_EQ(context->getObject("a"), nullptr);
    EXPECT_FALSE(context->getFunction(idOf(function)));

    // The first call emptied the tables and the list of listeners, so the second finds nobody to
    // tell.
    context->destroy();
    EXPECT_EQ(heard.size(), 2u);
    EXPECT_EQ(context->removed.size(), 2u);
}

TEST_F(CallingContextDestroy, ListenersAndHooksMayUseTheContext) {
    json addedDuringDestroy;
    context->addOnDestroyListener([&](std::shared_ptr<lumo::JsCallingContext> ended) {
        addedDuringDestroy = ended->addFunction(twice);
        ended->addObject("new", std::make_shared<EmptyObject>());
        ended->addOnDestroyListener([](std::shared_ptr<lumo::JsCallingContext>) {});
    });
    context->addObject("old", std::make_shared<EmptyObject>());
    context->onObjectHook = [&](const char* name) {
        context->getObject(name);
        context->removeFunction(12345u);
    };
    withinBound([&] {
        context->destroy();
        return 0;
    });
    // What the listener added went into the new tables.
    EXPECT_EQ(context->getFunction(idOf(addedDuringDestroy))(json(2)), 4);
    EXPECT_NE(context->getObject("new"), nullptr);
}

TEST_F(CallingContextDestroy, AThrowingListenerStopsTheNotifications) {
    context->addOnDestroyListener(
        [](std::shared_ptr<lumo::JsCallingContext>) { throw std::runtime_error("listener"); });
    context->addObject("a", std::make_shared<EmptyObject>());
    // The exception leaves destroy before the hook runs, so removed stays empty. The object is
    // gone all the same, because the tables are emptied before the listeners are called.
    EXPECT_THROW(context->destroy(), std::runtime_error);
    EXPECT_TRUE(context->removed.empty());
    EXPECT_EQ(context->getObject("a"), nullptr);
}

TEST_F(CallingContextDestroy, UnownedContextWithListenersThrowsBadWeakPtr) {
    // Lives on the stack, so no shared pointer owns it and it cannot produce the reference to
    // itself that a listener takes as its argument.
    HostContext unowned;
    unowned.addObject("a", std::make_shared<EmptyObject>());
    unowned.destroy();  // no listener: nobody needs a reference
    unowned.addOnDestroyListener([](std::shared_ptr<lumo::JsCallingContext>) {});
    EXPECT_THROW(unowned.destroy(), std::bad_weak_ptr);
}

TEST(CallingContextCopy, CopyHoldsTheOriginalsCallablesAndIsNotFound) {
    auto original = HostContext::make();
    const unsigned id = idOf(original->addFunction(twice));
    auto copy = std::make_shared<HostContext>(*original);
    EXPECT_EQ(copy->getFunction(id)(json(2)), 4);
    // The copy has a text of its own but cannot be looked up by it. By contrast, assigned came
    // from make() and can still be found after its contents are overwritten.
    EXPECT_EQ(lumo::JsCallingContext::fromString(copy->toString()), nullptr);

    auto assigned = HostContext::make();
    const unsigned replaced = idOf(assigned->addFunction(twice));
    *assigned = *original;
    EXPECT_FALSE(assigned->getFunction(replaced));
    EXPECT_EQ(lumo::JsCallingContext::fromString(assigned->toString()), assigned);

    // The callables still belong to the original.
    original.reset();
    // The copied callables look for the context that issued them, so they throw once original has
    // ended, even though copy lives on.
    EXPECT_THROW(copy->getFunction(id)(json(2)), std::runtime_error);
}

TEST(CurrentContext, StackPerThread) {
    auto outer = HostContext::make();
    auto inner = HostContext::make();
    std::thread([] {
        EXPECT_EQ(lumo::JsCallingContext::popCurrent(), nullptr);
        EXPECT_EQ(lumo::JsCallingContext::current(), nullptr);
    }).join();

    lumo::JsCallingContext::pushCurrent(outer);
    lumo::JsCallingContext::pushCurrent(inner);
    EXPECT_EQ(lumo::JsCallingContext::current(), inner);
    std::thread([] { EXPECT_EQ(lumo::JsCallingContext::current(), nullptr); }).join();
    EXPECT_EQ(lumo::JsCallingContext::popCurrent(), inner);
    EXPECT_EQ(lumo::JsCallingContext::current(), outer);

    lumo::JsCallingContext::pushCurrent(nullptr);  // an empty pointer is pushed like any other
    EXPECT_EQ(lumo::JsCallingContext::current(), nullptr);
    EXPECT_EQ(lumo::JsCallingContext::popCurrent(), nullptr);
    EXPECT_EQ(lumo::JsCallingContext::popCurrent(), outer);
    // Null here means an empty stack, while the null two pops earlier was a pushed entry; the
    // return value alone does not tell them apart.
    EXPECT_EQ(lumo::JsCallingContext::popCurrent(), nullptr);
}

TEST(CurrentContext, ThreadEndReleasesItsStack) {
    auto context = HostContext::make();
    std::weak_ptr<HostContext> watched = context;
    // The lambda is mutable so that the captured pointer can be moved on into the stack. That
    // leaves the thread's stack as the sole owner, and join returns after the thread's own data is
    // destroyed, so the check below needs no waiting.
    std::thread([moved = std::move(context)]() mutable {
        lumo::JsCallingContext::pushCurrent(std::move(moved));
    }).join();
    EXPECT_TRUE(watched.expired());
}
