// Calling contexts under concurrent use: callables registered, resolved, called and removed on
// many threads while contexts are destroyed and end. Bounded in rounds and in time; it runs
// under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumo/context.hpp"
#include "throws_with.hpp"

using lumo::JsCallingContext;
using lumo::json;
using Subscription = lumo::subscription<json>;

namespace {

using namespace std::chrono_literals;

// Generous, for the sanitizer builds: only a deadlock takes this long.
constexpr auto bound = 120s;
const std::string endedText = "Function context already destroyed";

class Context : public JsCallingContext {
public:
    using JsCallingContext::destroy;
};

class Thing : public lumo::JsObject {
public:
    Thing() : JsObject({}, {}, nullptr) {}
    std::shared_ptr<void> getInstance() override { return nullptr; }
};

// Faults seen on any thread, counted by kind, reported by the test's thread.
class Faults {
public:
    void add(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        if (kinds.size() < 20 || kinds.count(what)) ++kinds[what];
        ++count;
    }
    std::string report() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string text = std::to_string(count) + " faults";
        for (const auto& [what, times] : kinds)
            text += "\n  " + std::to_string(times) + "x " + what;
        return text;
    }
    bool none() {
        std::lock_guard<std::mutex> lock(mutex);
        return count == 0;
    }

private:
    std::mutex mutex;
    std::map<std::string, int> kinds;
    int count = 0;
};

// Runs every job on a thread of its own; a job that does not finish within the bound ends
// the program instead of hanging it.
void runBounded(std::vector<std::function<void()>> jobs) {
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;
    std::vector<std::thread> threads;
    for (auto& job : jobs) {
        threads.emplace_back([&, job = std::move(job)] {
            job();
            std::lock_guard<std::mutex> lock(mutex);
            ++done;
            finished.notify_all();
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!finished.wait_for(lock, bound, [&] { return done == threads.size(); })) {
            std::fputs("FAILED: the stress threads did not finish within the bound\n", stderr);
            std::fflush(stderr);
            std::_Exit(1);
        }
    }
    for (auto& thread : threads) thread.join();
}

// A callable that adds `offset` to its argument and checks that its context is alive while
// it runs.
struct Adder {
    std::weak_ptr<JsCallingContext> owner;
    int offset;
    Faults* faults;
    bool yields;

    json operator()(const json& args) const {
        if (yields) std::this_thread::yield();
        if (owner.expired()) faults->add("a callable ran while its context ended");
        return args.get<int>() + offset;
    }
};

json registerAdder(const std::shared_ptr<JsCallingContext>& context, int offset, bool async,
                   Faults& faults) {
    Adder adder{context, offset, &faults, offset % 3 == 0};
    if (async) {
        return context->addFunction(
            [adder](const json& args) { return Subscription(adder(args)); });
    }
    return context->addFunction([adder](const json& args) { return adder(args); });
}

struct Tally {
    std::atomic<long> values{0};
    std::atomic<long> ended{0};
    std::atomic<long> empty{0};
};

// A resolved callable gives the right value, or, once its context ended, the one text;
// resolution gives an empty one once it was removed or its context ended.
template <class Callable>
void checkCall(const Callable& fn, int arg, int offset, Faults& faults, Tally& tally) {
    if (!fn) {
        ++tally.empty;
        return;
    }
    try {
        json value;
        if constexpr (std::is_same_v<Callable, JsCallingContext::Function>) {
            value = fn(arg);
        } else {
            value = fn(arg).get();
        }
        if (value != arg + offset) {
            faults.add("call gave " + value.dump() + ", expected " + std::to_string(arg + offset));
        }
        ++tally.values;
    } catch (const std::runtime_error& error) {
        if (error.what() != endedText) faults.add(std::string("call threw: ") + error.what());
        ++tally.ended;
    } catch (const std::exception& error) {
        faults.add(std::string("call threw another type: ") + error.what());
    }
}

// Resolving a function object whose context may have ended throws nothing here: the
// current context answers for a text that names nothing live.
template <class Resolve>
void staleResolution(Faults& faults, Resolve&& resolve) {
    try {
        resolve();
    } catch (const std::bad_weak_ptr&) {
        faults.add("resolving a stale function object threw std::bad_weak_ptr");
    } catch (const std::exception& error) {
        faults.add(std::string("resolving a stale function object threw: ") + error.what());
    }
}

struct Published {
    json function;
    int offset;
};

// The function objects handed out lately, as a host keeps them; their contexts may end.
class Board {
public:
    void put(Published entry) {
        std::lock_guard<std::mutex> lock(mutex);
        entries[next++ % entries.size()] = std::move(entry);
    }
    std::optional<Published> pick(unsigned random) {
        std::lock_guard<std::mutex> lock(mutex);
        const std::size_t filled = std::min(next, entries.size());
        if (filled == 0) return std::nullopt;
        return entries[random % filled];
    }

private:
    std::mutex mutex;
    std::vector<Published> entries = std::vector<Published>(64);
    std::size_t next = 0;
};

// Contexts shared by every thread; replacing one drops the pool's owner of the old one.
class Pool {
public:
    explicit Pool(std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) slots.push_back(std::make_shared<Context>());
    }
    std::shared_ptr<Context> get(unsigned random) {
        std::lock_guard<std::mutex> lock(mutex);
        return slots[random % slots.size()];
    }
    // The old context ends here, outside the pool's lock, unless another thread holds it.
    void replace(unsigned random) {
        auto fresh = std::make_shared<Context>();
        std::shared_ptr<Context> old;
        std::lock_guard<std::mutex> lock(mutex);
        old = std::exchange(slots[random % slots.size()], std::move(fresh));
    }

private:
    std::mutex mutex;
    std::vector<std::shared_ptr<Context>> slots;
};

struct ListenerRecord {
    std::shared_ptr<std::atomic<int>> calls;
    // Not removed before a destroy() by the same thread: heard exactly once.
    bool mustBeHeard;
};

TEST(ContextStress, CallablesStayCorrectWhileContextsAreDestroyedAndEnd) {
    constexpr int workers = 8;
    constexpr int keepers = 3;
    constexpr int rounds = 4000;
    Faults faults;
    Tally tally;
    Board board;
    Pool pool(4);
    std::vector<std::vector<unsigned>> ids(workers);
    std::vector<std::vector<ListenerRecord>> listeners(keepers);

    auto worker = [&](int index) {
        std::mt19937 random(1000 + index);
        // Answers for function objects that name no live context: with nothing.
        JsCallingContext::pushCurrent(std::make_shared<JsCallingContext>());
        for (int round = 0; round < rounds; ++round) {
            const int offset = static_cast<int>(random() % 1000);
            const int arg = round;
            std::shared_ptr<Context> context = pool.get(random());
            const bool async = random() % 2 == 0;

            json function;
            if (round % 7 == 0) {
                // Through the conversion, with the context made current.
                JsCallingContext::pushCurrent(context);
                Adder adder{context, offset, &faults, false};
                function = JsCallingContext::Function([adder](const json& a) { return adder(a); });
                JsCallingContext::popCurrent();
            } else {
                function = registerAdder(context, offset, async, faults);
            }
            if (function.value("$$type", "") != "function" ||
                function.value("context", "") != context->toString() ||
                !function["id"].is_number_unsigned()) {
                faults.add("function object " + function.dump());
                continue;
            }
            ids[index].push_back(function["id"].get<unsigned>());
            if (JsCallingContext::fromString(context->toString()) != context) {
                faults.add("a held context was not found by its text");
            }
            board.put({function, offset});

            checkCall(JsCallingContext::getFunction(function), arg, offset, faults, tally);
            checkCall(JsCallingContext::getSubscriptionFunction(function), arg, offset, faults,
                      tally);
            checkCall(function.get<JsCallingContext::Function>(), arg, offset, faults, tally);

            // Another thread's function object, its context perhaps destroyed or ended, and its
            // address perhaps taken by a newer context.
            if (auto other = board.pick(random())) {
                const std::string text = other->function["context"].get<std::string>();
                staleResolution(faults, [&] {
                    checkCall(JsCallingContext::getFunction(other->function), arg, other->offset,
                              faults, tally);
                    checkCall(JsCallingContext::getSubscriptionFunction(other->function), arg,
                              other->offset, faults, tally);
                    if (auto named = JsCallingContext::fromString(text)) {
                        if (named->toString() != text)
                            faults.add("text " + text + " named another");
                    }
                    if (round % 11 == 0) JsCallingContext::removeFunction(other->function);
                });
                if (round % 13 == 0) {
                    // Without a current context a text that names nothing live is refused.
                    auto fallback = JsCallingContext::popCurrent();
                    staleResolution(faults, [&] {
                        try {
                            checkCall(JsCallingContext::getFunction(other->function), arg,
                                      other->offset, faults, tally);
                        } catch (const std::invalid_argument& error) {
                            if (error.what() != "Invalid context id:" + text) {
                                faults.add(std::string("resolution threw: ") + error.what());
                            }
                        }
                    });
                    JsCallingContext::pushCurrent(std::move(fallback));
                }
            }

            if (round % 2 == 0) {
                // Held here, the context is found, and no longer has the id.
                JsCallingContext::removeFunction(function);
                if (JsCallingContext::getFunction(function) ||
                    JsCallingContext::getSubscriptionFunction(function)) {
                    faults.add("a removed id still resolved");
                } else {
                    ++tally.empty;
                }
            }

            if (round % 5 == 0) {
                // A context of this thread alone, ended while its callables are held. Another
                // thread resolving an old text of the same address may hold it for a moment.
                auto own = std::make_shared<Context>();
                std::weak_ptr<Context> watch = own;
                json ownFunction = registerAdder(own, offset, async, faults);
                ids[index].push_back(ownFunction["id"].get<unsigned>());
                auto fn = JsCallingContext::getFunction(ownFunction);
                auto later = JsCallingContext::getSubscriptionFunction(ownFunction);
                own.reset();
                if (watch.expired()) {
                    if (!throwsWith<std::runtime_error>([&] { fn(arg); }, endedText) ||
                        !throwsWith<std::runtime_error>([&] { later(arg); }, endedText)) {
                        faults.add("a callable of an ended context did not refuse");
                    }
                    ++tally.ended;
                    staleResolution(faults, [&] {
                        if (JsCallingContext::getFunction(ownFunction)) {
                            faults.add("an ended context's id still resolved");
                        }
                    });
                } else {
                    checkCall(fn, arg, offset, faults, tally);
                    checkCall(later, arg, offset, faults, tally);
                }
            }
        }
        JsCallingContext::popCurrent();
    };

    auto keeper = [&](int index) {
        std::mt19937 random(2000 + index);
        const std::string name = "thing" + std::to_string(index);
        for (int round = 0; round < rounds; ++round) {
            switch (random() % 4) {
                case 0:
                    pool.replace(random());
                    break;
                case 1: {
                    std::shared_ptr<Context> context = pool.get(random());
                    auto calls = std::make_shared<std::atomic<int>>(0);
                    JsCallingContext* expected = context.get();
                    auto handle = context->addOnDestroyListener(
                        [calls, expected, &faults](std::shared_ptr<JsCallingContext> told) {
                            if (told.get() != expected) faults.add("listener told of another");
                            ++*calls;
                        });
                    const bool removed = random() % 3 == 0;
                    if (removed) context->removeListener(handle);
                    context->destroy();
                    listeners[index].push_back({calls, !removed});
                    // A destroyed context stays usable and findable.
                    if (JsCallingContext::fromString(context->toString()) != context) {
                        faults.add("a destroyed context was not found by its text");
                    }
                    break;
                }
                case 2: {
                    std::shared_ptr<Context> context = pool.get(random());
                    auto thing = std::make_shared<Thing>();
                    context->addObject(name, thing);
                    auto found = context->getObject(name.c_str());
                    if (found && found != thing) faults.add("object table mixed up names");
                    if (random() % 2 == 0) context->removeObject(name);
                    break;
                }
                default: {
                    std::shared_ptr<Context> context = pool.get(random());
                    auto handle =
                        context->addOnDestroyListener([](std::shared_ptr<JsCallingContext>) {});
                    context->removeListener(handle);
                    break;
                }
            }
        }
    };

    std::vector<std::function<void()>> jobs;
    for (int i = 0; i < workers; ++i) jobs.push_back([&, i] { worker(i); });
    for (int i = 0; i < keepers; ++i) jobs.push_back([&, i] { keeper(i); });
    runBounded(std::move(jobs));

    EXPECT_TRUE(faults.none()) << faults.report();
    std::vector<unsigned> all;
    for (const auto& own : ids) all.insert(all.end(), own.begin(), own.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end())
        << "an id was handed out twice";
    for (const auto& own : listeners) {
        for (const ListenerRecord& record : own) {
            // Another thread's destroy() may take a listener before it is removed.
            if (record.mustBeHeard) {
                EXPECT_EQ(record.calls->load(), 1);
            } else {
                EXPECT_LE(record.calls->load(), 1);
            }
        }
    }
    EXPECT_GT(tally.values.load(), 0);
    EXPECT_GT(tally.ended.load(), 0);
    EXPECT_GT(tally.empty.load(), 0);
}

// Threads register on contexts of their own and on one they share, by both kinds and through
// the conversion. Each reads the highest id that any registration has returned before it starts
// its own: the counter takes no lock, yet a registration that returns before another starts has
// the smaller id, no two share one, and none is skipped.
TEST(ContextStress, IdsIncreaseAcrossThreads) {
    constexpr int threadCount = 8;
    constexpr int registrations = 1500;
    const auto shared = std::make_shared<Context>();
    std::atomic<unsigned> highestReturned{0};
    Faults faults;
    std::vector<std::vector<unsigned>> ids(threadCount);
    const auto identity = [](const json& args) { return args; };
    const auto later = [](const json& args) { return Subscription(args); };

    auto registering = [&](int index) {
        const auto own = std::make_shared<Context>();
        for (int i = 0; i < registrations; ++i) {
            const std::shared_ptr<Context>& context = (index + i) % 2 == 0 ? own : shared;
            const unsigned before = highestReturned.load(std::memory_order_acquire);
            json function;
            switch (i % 3) {
                case 0:
                    function = context->addFunction(identity);
                    break;
                case 1:
                    function = context->addFunction(later);
                    break;
                default:
                    JsCallingContext::pushCurrent(context);
                    function = JsCallingContext::Function(identity);
                    JsCallingContext::popCurrent();
            }
            const unsigned id = function["id"].get<unsigned>();
            if (id <= before) {
                faults.add("id " + std::to_string(id) + " after " + std::to_string(before) +
                           " had been returned");
            }
            if (!ids[index].empty() && id <= ids[index].back()) {
                faults.add("a thread's ids went down");
            }
            ids[index].push_back(id);
            unsigned highest = highestReturned.load(std::memory_order_relaxed);
            while (highest < id &&
                   !highestReturned.compare_exchange_weak(highest, id, std::memory_order_release,
                                                          std::memory_order_relaxed)) {
            }
            if (i % 4 == 0) JsCallingContext::removeFunction(function);
        }
    };
    std::vector<std::function<void()>> jobs;
    for (int i = 0; i < threadCount; ++i) jobs.push_back([&, i] { registering(i); });
    runBounded(std::move(jobs));

    EXPECT_TRUE(faults.none()) << faults.report();
    std::vector<unsigned> all;
    for (const auto& own : ids) all.insert(all.end(), own.begin(), own.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), std::size_t{threadCount} * registrations);
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end())
        << "an id was handed out twice";
    // Nothing else registers meanwhile, so the ids are one unbroken run.
    EXPECT_EQ(all.back() - all.front() + 1, all.size()) << "an id was skipped";
}

// Ends the program when `future` is not ready within the bound: the thread it waits for would
// otherwise stay blocked.
template <class Future>
void awaitOrEnd(const Future& future, const char* what) {
    if (future.wait_for(bound) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: %s did not happen within the bound\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }
}

json functionObject(const std::string& context, unsigned id) {
    json object = json::object();
    object["$$type"] = "function";
    object["context"] = context;
    object["id"] = id;
    return object;
}

TEST(ContextLifetime, ACallKeepsItsContextUntilItReturns) {
    auto context = std::make_shared<Context>();
    std::weak_ptr<Context> watch = context;
    const std::string text = context->toString();
    std::promise<void> entered;
    std::promise<void> resume;
    json function = context->addFunction([&, resumed = resume.get_future().share()](const json&) {
        entered.set_value();
        awaitOrEnd(resumed, "resuming the call");
        return json("done");
    });
    auto fn = JsCallingContext::getFunction(function);
    auto call = std::async(std::launch::async, [fn] { return fn(json()); });
    awaitOrEnd(entered.get_future(), "entering the call");

    context.reset();
    // The running call owns it now: still alive, and still found by its text.
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(JsCallingContext::fromString(text), watch.lock());
    resume.set_value();
    awaitOrEnd(call, "returning from the call");
    EXPECT_EQ(call.get(), "done");

    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(JsCallingContext::fromString(text));
    EXPECT_TRUE(throwsWith<std::runtime_error>([&] { fn(json()); }, endedText));
    EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { JsCallingContext::getFunction(function); },
                                                  "Invalid context id:" + text));
}

// "found", "nothing", or what was thrown.
template <class Call>
std::string outcomeOf(Call&& call) {
    try {
        return call() ? "found" : "nothing";
    } catch (const std::exception& error) {
        return std::string("threw: ") + error.what();
    }
}

// Held in its constructor until the test lets it finish: no shared pointer owns it yet. It
// reports the text that an ended context at its address had.
class HeldInConstruction : public JsCallingContext {
public:
    HeldInConstruction(std::promise<std::string>& registered, std::shared_future<void> resume) {
        char text[32];
        std::snprintf(text, sizeof text, "ctxaddr:%016" PRIXPTR,
                      reinterpret_cast<std::uintptr_t>(static_cast<JsCallingContext*>(this)));
        registered.set_value(text);
        awaitOrEnd(resume, "resuming the construction");
    }
};

// A host may still hold function objects of an ended context whose address a context being
// made on another thread has taken.
TEST(ContextTexts, AContextStillBeingMadeIsNotAnError) {
    std::promise<std::string> registered;
    std::promise<void> resume;
    auto made = std::async(std::launch::async, [&] {
        return std::make_shared<HeldInConstruction>(registered, resume.get_future().share());
    });
    auto textFuture = registered.get_future();
    awaitOrEnd(textFuture, "registering the context");
    const std::string text = textFuture.get();
    const json stale = functionObject(text, 1);

    JsCallingContext::pushCurrent(std::make_shared<JsCallingContext>());
    EXPECT_EQ(outcomeOf([&] { return bool(JsCallingContext::fromString(text)); }), "nothing");
    EXPECT_EQ(outcomeOf([&] { return bool(JsCallingContext::getFunction(stale)); }), "nothing");
    EXPECT_EQ(outcomeOf([&] { return bool(JsCallingContext::getSubscriptionFunction(stale)); }),
              "nothing");
    EXPECT_EQ(outcomeOf([&] {
                  JsCallingContext::removeFunction(stale);
                  return false;
              }),
              "nothing");
    JsCallingContext::popCurrent();

    resume.set_value();
    awaitOrEnd(made, "making the context");
    std::shared_ptr<JsCallingContext> context = made.get();
    // Once owned and named, the same text finds it.
    EXPECT_EQ(context->toString(), text);
    EXPECT_EQ(JsCallingContext::fromString(text), context);
}

}  // namespace
