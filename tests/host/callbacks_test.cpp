// Native code calling the client's functions, and when the connection tells the client that
// native code no longer holds them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kit_module.hpp"
#include "lumo/lumo.hpp"
#include "peer.hpp"
#include "within_bound.hpp"

using lumo::json;
using namespace std::chrono_literals;

namespace {

// The reply carries the id of the invoke it answers, which is how the connection finds the waiting
// caller. The envelope goes out as given, so a test can send a malformed one.
void answer(Peer& peer, const json& invoke, json envelope) {
    peer.send({{"type", "return"}, {"id", invoke["id"]}, {"envelope", std::move(envelope)}});
}

bool isRelease(const json& message) {
    return message["type"] == "release";
}

}  // namespace

TEST(ConnectionCallbacks, NativeCodeCallsClientFunctionsAndGetsTheirAnswers) {
    kit::registerOnce();
    Peer peer;
    struct Case {
        const char* name;
        const char* function;
        json envelope;  // what the client answers
        json expected;  // what the call answers
    };
    // Both outcomes run through a blocking caller and through a subscription. The last row answers
    // with a bare 5, which the library must replace with a failed envelope of its own.
    const std::vector<Case> cases = {
        {"blocking on a pool thread",
         "callSync",
         {{"success", true}, {"result", 42}},
         {{"success", true}, {"result", 42}}},
        {"a subscription from another pool thread",
         "callOnPool",
         {{"success", true}, {"result", "x"}},
         {{"success", true}, {"result", "x"}}},
        {"a failure of the client's",
         "callSync",
         {{"success", false}, {"message", "no luck"}},
         {{"success", false}, {"message", "no luck"}}},
        {"a failure, later",
         "callOnPool",
         {{"success", false}, {"message", "no luck"}},
         {{"success", false}, {"message", "no luck"}}},
        {"an envelope that is none",
         "callSync",
         5,
         {{"success", false}, {"message", "the client's function failed"}}},
    };
    std::uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Incremented before use, so the rows take ids 1 to 5 and stay clear of the 50 and 51 used
        // afterwards.
        ++id;
        peer.send({{"type", "call"},
                   {"id", id},
                   {"moduleName", "kit"},
                   {"funcName", c.function},
                   {"args", {peer.clientFunction(3), "arg"}}});
        // The native function cannot finish before the client has answered, so the invoke has to
        // be taken and answered before the result is asked for.
        json invoke = peer.invoke();
        EXPECT_EQ(invoke["function"], peer.clientFunction(3));
        EXPECT_EQ(invoke["args"], json::array({"arg"}));
        answer(peer, invoke, c.envelope);
        EXPECT_EQ(peer.result(id)["envelope"], c.expected);
        // Takes the release that follows the result. Every row passes the same client function, so
        // one left over here would be mistaken for the next row's.
        peer.release();
    }

    peer.send({{"type", "call"},
               {"id", 50},
               {"moduleName", "kit"},
               {"funcName", "byName"},
               {"args", {"log", {1, 2}}}});
    json invoke = peer.invoke();
    // A function called by name has no handle, so the invoke carries `name` in place of
    // `function`.
    EXPECT_EQ(invoke["name"], "log");
    EXPECT_FALSE(invoke.contains("function"));
    EXPECT_EQ(invoke["args"], json({1, 2}));
    answer(peer, invoke, {{"success", true}, {"result", "logged"}});
    EXPECT_EQ(peer.result(50)["envelope"]["result"], "logged");
    // A return for no invoke in flight is dropped.
    peer.send({{"type", "return"}, {"id", 12345}, {"envelope", {{"success", true}}}});
    // An ordinary call still works after the stray return, so that message did not disturb the
    // connection.
    EXPECT_EQ(peer.call(51, "kit", "sum", {1, 2})["result"], 3.0);
}

TEST(ConnectionCallbacks, AClientFunctionIsReleasedWhenNativeCodeNoLongerReachesIt) {
    kit::registerOnce();
    Peer peer;
    // Held by the call only: released after its result.
    peer.send({{"type", "call"},
               {"id", 1},
               {"moduleName", "kit"},
               {"funcName", "callSync"},
               {"args", {peer.clientFunction(1), 0}}});
    json invoke = peer.invoke();
    // The native call is still waiting for its answer and holds the function, so a release now
    // would be too early.
    EXPECT_TRUE(peer.none(isRelease, 30ms));
    answer(peer, invoke, {{"success", true}, {"result", 0}});
    peer.result(1);
    EXPECT_EQ(peer.release()["function"], peer.clientFunction(1));

    // Kept by native code: held past the call, callable from a pool thread, released when
    // dropped.
    const json kept = peer.call(2, "kit", "keep", json::array({peer.clientFunction(2)}));
    EXPECT_EQ(kept["success"], true) << kept;
    // The call has returned, but the module kept the callable, so the client must go on holding
    // its function.
    EXPECT_TRUE(peer.none(isRelease, 30ms));
    peer.send({{"type", "call"},
               {"id", 3},
               {"moduleName", "kit"},
               {"funcName", "callKeptLater"},
               {"args", {7}}});
    invoke = peer.invoke();
    EXPECT_EQ(invoke["function"], peer.clientFunction(2));
    answer(peer, invoke, {{"success", true}, {"result", 8}});
    EXPECT_EQ(peer.result(3)["envelope"]["result"], 8);
    // Calling a kept function does not use it up; it stays held until the drop below.
    EXPECT_TRUE(peer.none(isRelease, 30ms));
    EXPECT_EQ(peer.call(4, "kit", "drop")["success"], true);
    EXPECT_EQ(peer.release()["function"], peer.clientFunction(2));
    // The drop is announced once, with no second release following.
    EXPECT_TRUE(peer.none(isRelease, 30ms));

    // Removed explicitly by native code: one release, none when the callable goes after.
    peer.call(5, "kit", "keep", json::array({peer.clientFunction(3)}));
    // The release comes from the explicit removal while the module still has the callable.
    // Dropping the callable afterwards must not announce the same function again.
    peer.call(6, "kit", "removeKept");
    EXPECT_EQ(peer.release()["function"], peer.clientFunction(3));
    peer.call(7, "kit", "drop");
    EXPECT_TRUE(peer.none(isRelease, 30ms));
}

TEST(ConnectionCallbacks, TheClientReleasesANativeCallable) {
    kit::registerOnce();
    Peer peer;
    json adder = peer.call(1, "kit", "adder", {1})["result"];
    peer.send({{"type", "callFunction"}, {"id", 2}, {"function", adder}, {"args", {1}}});
    EXPECT_EQ(peer.result(2)["envelope"]["result"], 2.0);
    // No answer is awaited for a release. The next call names the same function and must find it
    // gone, so the two messages have to be handled in the order they were sent.
    peer.send({{"type", "release"}, {"function", adder}});
    peer.send({{"type", "callFunction"}, {"id", 3}, {"function", adder}, {"args", {1}}});
    EXPECT_EQ(peer.result(3)["envelope"]["success"], false);
}

TEST(ConnectionCallbacks, AThousandConcurrentCallsEachAnswerOnce) {
    kit::registerOnce();
    Peer peer;
    constexpr int threads = 4;
    constexpr int perThread = 250;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&peer, t] {
            for (int i = 0; i < perThread; ++i) {
                // Gives each thread a range of its own, so ids never collide: thread 2 at i = 3
                // sends 2 * 250 + 3 = 503, and together the threads cover 0 to 999.
                const int id = t * perThread + i;
                if (id % 2)
                    peer.send({{"type", "call"},
                               {"id", id},
                               {"moduleName", "kit"},
                               {"funcName", "sum"},
                               {"args", {id, 1}}});
                else
                    peer.send({{"type", "call"},
                               {"id", id},
                               {"moduleName", "kit"},
                               {"funcName", "later"},
                               {"args", {id, 1}}});
            }
        });
    }
    for (auto& sender : senders) sender.join();
    for (int id = 0; id < threads * perThread; ++id) {
        const json envelope = peer.result(id)["envelope"];
        // Odd ids went to `sum`, which adds 1 as a floating-point number, so 503 gives 504.0. Even
        // ids went to `later`, which hands back its first argument, so 502 gives 502. An answer
        // delivered under the wrong id would therefore show.
        const json expected = id % 2 ? json(id + 1.0) : json(id);
        ASSERT_EQ(envelope["result"], expected) << id;
    }
    // One result per id has been taken by now, so any that remains would be a second answer to
    // some call.
    EXPECT_TRUE(peer.none([](const json& m) { return m["type"] == "result"; }, 30ms));
}

TEST(ConnectionClose, CancelsCallsDropsOutcomesAndFailsWaitingNativeCallers) {
    kit::registerOnce();
    // The recorded outcome belongs to the module and outlasts a connection. Without the reset, the
    // wait loop below could end at once on a value from earlier.
    kit::resetBlockedOutcome();
    Peer peer;
    // The counter is shared by the whole process, so the test compares with its value at the start
    // and not with zero.
    const int before = kit::cancellations.load();
    peer.call(1, "kit", "keep", json::array({peer.clientFunction(9)}));
    peer.send({{"type", "call"}, {"id", 2}, {"moduleName", "kit"}, {"funcName", "forever"}});
    peer.send({{"type", "call"},
               {"id", 3},
               {"moduleName", "kit"},
               {"funcName", "later"},
               {"args", {1, 50}}});
    // A native caller blocked on the client's answer.
    peer.send({{"type", "call"},
               {"id", 4},
               {"moduleName", "kit"},
               {"funcName", "callKeptSync"},
               {"args", json::array()}});
    // Receiving the invoke shows that the native caller has already asked the client and is
    // waiting. Closing before this point might test a call that had not started.
    peer.invoke();
    withinBound([&] {
        peer.close();
        return 0;
    });
    EXPECT_TRUE(peer.connection->isClosed());
    EXPECT_EQ(kit::cancellations.load(), before + 1);
    // The blocked caller wakes on its own thread and may record its outcome after close() has
    // returned, so the test polls for it. If the deadline passes, the outcome is still empty and
    // the next check fails.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (kit::lastBlockedOutcome().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(kit::lastBlockedOutcome(), "the connection closed");
    // A native caller after the close fails at once.
    EXPECT_EQ(withinBound([] {
                  try {
                      kit::callKept(json::array());
                  } catch (const std::exception& error) {
                      return std::string(error.what());
                  }
                  return std::string("returned");
              }),
              "the connection closed");
    // Leaves time for the `later` call that was pending at the close to finish; its outcome must
    // not be sent.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(peer.afterClose(), 0);
    // Messages after the close are not read.
    peer.send({{"type", "modules"}, {"id", 5}});
    peer.close();
    EXPECT_EQ(peer.afterClose(), 0);
    // Goes straight to the connection, past the peer's own sending, and must be ignored as well.
    peer.connection->receive("{}");
    kit::registerOnce();
    Peer next;
    // The callable kept at the start lives in the module and has survived its connection, so a
    // second connection is needed to drop it before other tests run.
    next.call(1, "kit", "drop");
}

// A transport's function may hold what dies with the transport (a socket's executor); calls
// still running on the pool must not keep it past the close.
TEST(ConnectionClose, DropsTheTransportsFunctionBeforeItReturns) {
    kit::registerOnce();
    auto transportPart = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = transportPart;
    auto connection = lumo::Connection::create([transportPart](std::string) { ++*transportPart; });
    // Now the function given to the connection holds the last reference, so the weak pointer shows
    // exactly when that function is destroyed.
    transportPart.reset();
    connection->receive(
        R"({"type":"call","id":1,"moduleName":"kit","funcName":"later","args":[1,300]})");
    // Shows that the connection still has its function while open; without this the final check
    // could pass for the wrong reason.
    EXPECT_FALSE(watched.expired());
    connection->close();
    // Checked at once and with `connection` still in scope, so it is close() that has to drop the
    // function, and neither the end of the pending call nor the connection's destructor.
    EXPECT_TRUE(watched.expired());
}
