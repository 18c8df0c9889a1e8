// The host kit: one connection of a host that speaks in messages (docs/protocol.md).
//
// The transport hands each message it reads to receive() and sends each message that the
// connection hands to its Send function. Calls run on the pool; receive() never waits for them.
//     auto connection = lumo::Connection::create([&](std::string message) { write(message); });
//     while (read(line)) connection->receive(line);
//     connection->close();
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lumo/common.hpp"
#include "lumo/macros.hpp"
#include "lumo/subscription.hpp"

namespace lumo {

class JsCallingContext;

// ---- What every host needs

// The two context texts a host honours in function objects: its calling context's (native
// callables) and the one its JavaScript side puts into the functions it issues, a text that names
// no context of the library so that the library hands those to the context's hooks. Any other
// function object is refused, with the same error in every host.
class LUMO_API HostFunctionTexts {
public:
    enum class Issuer { native, host };

    HostFunctionTexts() = default;
    HostFunctionTexts(std::string nativeText, std::string hostText);

    const std::string& native() const { return nativeText; }
    const std::string& host() const { return hostText; }

    // Which side issued `functionObject` (a value isFunctionObject accepts); throws the refusal
    // for any other.
    Issuer issuerOf(const json& functionObject) const;
    // Checks every function object in `value` and calls `onHost`, when given, with the id of
    // each that the host side issued; throws the refusal at the first foreign one, and with
    // `onHost` std::invalid_argument for one of the host's without a usable id.
    void forEachFunction(const json& value,
                         const std::function<void(unsigned)>& onHost = nullptr) const;

    // As JsCallingContext::isWrappedFunction.
    static bool isFunctionObject(const json& value);
    // Throws std::invalid_argument: "lumo: refused a function object that this JavaScript
    // environment did not issue (context '<text>')".
    [[noreturn]] static void refuse(const std::string& contextText);

private:
    std::string nativeText;
    std::string hostText;
};

// The registered modules' names, sorted.
LUMO_API json moduleNames();
// {module: {function: {"async": bool, "documentation": JSON text}}}, "help" left out: what
// declarations need beyond the typed registrations. The documentation is there when the
// function has an entry of its own; a name in both tables is the synchronous function.
LUMO_API json moduleFunctions();

// `prefix` and random digits: a host text that no other host's peer can name by guessing.
LUMO_API std::string unguessableHostText(const std::string& prefix);

// The subscriptions a host started for its JavaScript side, cancelled at its end. Any thread.
class LUMO_API CallsInFlight {
public:
    // Kept until removed; after cancelAll() not kept, and 0 returned.
    std::uint64_t add(lumo::subscription<json> sub);
    // Drops it, outside the lock.
    void remove(std::uint64_t key);
    // Cancels it with a cancel_exception, if still kept.
    void cancel(std::uint64_t key);
    // Once: cancels every one kept, outside the lock, and keeps none from then on.
    void cancelAll();
    std::size_t size() const;

private:
    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, lumo::subscription<json>> calls;
    std::uint64_t next = 0;
    bool ended = false;
};

// ---- A connection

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
    // call receive() or close() of this connection. Never called after close() returns, and
    // destroyed by the first close(), on its thread: what it holds need not outlive the
    // transport, though calls on the pool may outlive the connection.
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
