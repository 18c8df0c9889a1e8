// The host kit: one connection of a host that speaks in messages (docs/protocol.md).
//
// The transport hands each message it reads to receive() and sends each message that the
// connection hands to its Send function. Calls run on the pool; receive() never waits for them.
//     auto connection = lumo::Connection::create([&](std::string message) { write(message); });
//     while (read(line)) connection->receive(line);
//     connection->close();
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lumo/fwd.hpp"
#include "lumo/macros.hpp"

namespace lumo {

class JsCallingContext;

struct ConnectionLimits {
    // A larger message is answered with an "error" message and not read.
    std::size_t maxMessageBytes = std::size_t{16} << 20;
    // The nesting limit of a message; 0 takes lumo::maxRequestDepth() when the connection is made.
    std::size_t maxDepth = 0;
    // Calls beyond it answer a failure envelope at once.
    std::size_t maxCallsInFlight = 1024;
};

class LUMO_API Connection {
public:
    // Called with one message at a time, in the order the messages were made, from whichever
    // thread made it (the transport's in receive(), a pool thread for an outcome). It must not
    // call receive() or close() of this connection. Never called after close() returns.
    using Send = std::function<void(std::string message)>;

    // Sends the "hello" message before it returns.
    static std::shared_ptr<Connection> create(Send send, ConnectionLimits limits = {});

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Closes.
    ~Connection();

    // Any thread. Answers what it can at once; calls run on the pool.
    void receive(std::string_view message);
    // Idempotent. Cancels the calls in flight and drops their outcomes, fails the native callers
    // waiting on the peer's functions with "the connection closed", and releases what it held.
    void close();
    bool isClosed() const;

    // The connection's calling context: the "context" text of the hello.
    std::shared_ptr<JsCallingContext> context() const;
    // The context text that the peer's function objects carry: the "peer" text of the hello.
    const std::string& peerText() const;
    const ConnectionLimits& limits() const;

    // The connection's machinery, defined in the library.
    struct State;

private:
    explicit Connection(std::shared_ptr<State> state);
    std::shared_ptr<State> state;
};

}  // namespace lumo
