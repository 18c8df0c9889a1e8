// The far side of a connection in a test: collects what the connection sends and waits, within
// a bound, for the message a test expects.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lumo/lumo.hpp"

// The connection's callback fills a queue under the mutex, and the waiting methods search it, so
// messages may arrive on any thread and in any order. Copying is ruled out because the callback
// holds this object's address.
class Peer {
public:
    using json = lumo::json;

    explicit Peer(lumo::ConnectionLimits limits = {}) {
        connection = lumo::Connection::create(
            [this](std::string text) {
                std::lock_guard<std::mutex> lock(mutex);
                // Still queued as well as counted, so a late message can be inspected.
                if (closed) ++sentAfterClose;
                messages.push_back(json::parse(text));
                arrived.notify_all();
            },
            limits);
        // Taken out here, so a test that expects silence does not trip over the greeting.
        hello = next([](const json& m) { return m["type"] == "hello"; });
    }
    ~Peer() { close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void close() {
        // Called without the mutex, which the callback needs if closing sends something. The flag
        // is set only after close() returns, so messages sent while closing are not counted as
        // late.
        connection->close();
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }

    void send(const json& message) { connection->receive(message.dump()); }
    void sendText(const std::string& text) { connection->receive(text); }

    // The first message that `match` accepts, taken out; null and a failure after the bound.
    json next(const std::function<bool(const json&)>& match,
              std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex);
        json found;
        // `match` runs with the mutex held, so it must not call back into this object. Messages it
        // turns down stay queued in their order for later calls.
        const bool ok = arrived.wait_for(lock, bound, [&] {
            for (auto it = messages.begin(); it != messages.end(); ++it) {
                if (match(*it)) {
                    found = std::move(*it);
                    messages.erase(it);
                    return true;
                }
            }
            return false;
        });
        if (!ok) ADD_FAILURE() << "no expected message within the bound";
        return found;
    }
    // True when no message that `match` accepts comes within `wait`.
    bool none(const std::function<bool(const json&)>& match, std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(mutex);
        // Messages already queued count too, and none are taken out.
        return !arrived.wait_for(lock, wait, [&] {
            for (const json& message : messages)
                if (match(message)) return true;
            return false;
        });
    }

    json result(std::uint64_t id) {
        // The type is compared first because a const json must not be indexed with a missing key,
        // and other messages may have no "id".
        return next([id](const json& m) { return m["type"] == "result" && m["id"] == id; });
    }
    json error() {
        return next([](const json& m) { return m["type"] == "error"; });
    }
    json invoke() {
        return next([](const json& m) { return m["type"] == "invoke"; });
    }
    json release() {
        return next([](const json& m) { return m["type"] == "release"; });
    }
    // The envelope of a module call.
    json call(std::uint64_t id, const std::string& module, const std::string& function,
              json args = json::array()) {
        send({{"type", "call"},
              {"id", id},
              {"moduleName", module},
              {"funcName", function},
              {"args", std::move(args)}});
        return result(id)["envelope"];
    }
    json clientFunction(unsigned id) const {
        // Carries this connection's own peer text, so it passes as the client's. No function
        // stands behind it: the test has to answer the "invoke" itself.
        return {{"$$type", "function"}, {"context", connection->peerText()}, {"id", id}};
    }
    int afterClose() {
        std::lock_guard<std::mutex> lock(mutex);
        return sentAfterClose;
    }

    // Declared first and so destroyed last, after the mutex and queue its callback uses; hence the
    // destructor closes it beforehand.
    std::shared_ptr<lumo::Connection> connection;
    json hello;

private:
    // Guards the queue, `closed` and `sentAfterClose`.
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<json> messages;
    bool closed = false;
    int sentAfterClose = 0;
};
