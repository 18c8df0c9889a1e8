// What a connection holds, shared with the calls it runs and with its calling context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumo/common.hpp"
#include "lumo/host.hpp"
#include "lumo/subscription.hpp"

namespace lumo {

namespace detail {
class ConnectionContext;
struct ClientFunction;
}  // namespace detail

struct Connection::State : std::enable_shared_from_this<Connection::State> {
    // Settles one "invoke" the connection sent: with the "return" envelope, or with a message
    // when the connection closed first.
    struct Wait {
        std::function<void(const json& envelope)> settle;
        std::function<void(const std::string& message)> fail;
    };

    static std::shared_ptr<State> make(Send send, ConnectionLimits limits);

    void sendHello();
    void receive(std::string_view message);
    void close();
    bool isClosed() const;
    std::shared_ptr<JsCallingContext> context() const;
    const std::string& peerText() const { return texts.host(); }
    const ConnectionLimits& limits() const { return settings; }

    // Serialised: one message at a time reaches the transport, none after close.
    void send(const json& message);
    void sendError(const std::string& message);
    void sendResult(std::uint64_t id, json envelope);

    // Native code calling the peer: sends an "invoke" with `target` (a function object or a
    // name) and reports through `wait`. Fails it at once when closed.
    void invoke(const char* key, const json& target, const json& args, Wait wait);
    // The holder of a peer function while native code reaches it: the existing one, else a new
    // one when `create`, else null.
    std::shared_ptr<detail::ClientFunction> clientFunction(unsigned id, bool create);
    // A holder went: tell the peer, unless native code said so already or the connection closed.
    void clientFunctionGone(unsigned id, const detail::ClientFunction* holder);
    // Native code released the peer function `id` explicitly.
    void releaseClientFunction(unsigned id);

private:
    struct Flight {
        std::uint64_t serial = 0;
        bool cancelled = false;
        // Its key in `calls` once started, else 0.
        std::uint64_t call = 0;
        std::vector<std::shared_ptr<detail::ClientFunction>> held;
    };
    enum class CallKind { module, object, function };

    void dispatch(json& message);
    void startCall(CallKind kind, json message);
    void runCall(CallKind kind, const json& message, std::uint64_t id, std::uint64_t serial);
    void finishCall(std::uint64_t id, std::uint64_t serial, json envelope);
    void cancelCall(std::uint64_t id);
    void answerReturn(const json& message);
    void releaseNative(const json& message);

    Send sendFunction;
    ConnectionLimits settings;
    HostFunctionTexts texts;
    CallsInFlight calls;
    std::shared_ptr<detail::ConnectionContext> ownContext;

    std::mutex sendMutex;
    bool sendClosed = false;

    // Guards what follows.
    mutable std::mutex mutex;
    bool closed = false;
    std::uint64_t nextSerial = 0;
    std::unordered_map<std::uint64_t, Flight> flights;
    std::uint64_t nextInvoke = 0;
    std::unordered_map<std::uint64_t, Wait> waits;
    std::unordered_map<unsigned, std::weak_ptr<detail::ClientFunction>> clientFunctions;
};

namespace detail {

// Keeps a peer function reachable: owned by the calls that carried it and by the callables made
// from its function object; the last one to go tells the peer.
struct ClientFunction {
    ClientFunction(std::weak_ptr<Connection::State> owner, unsigned functionId)
        : state(std::move(owner)), id(functionId) {}
    ClientFunction(const ClientFunction&) = delete;
    ClientFunction& operator=(const ClientFunction&) = delete;
    ~ClientFunction();

    std::weak_ptr<Connection::State> state;
    unsigned id;
    // Set under the state's lock when native code released it or the connection closed.
    bool released = false;
};

}  // namespace detail

}  // namespace lumo
