/*
 * Turns function objects that name the peer into native callables. A callable keeps a
 * ClientFunction holder alive; when called, it sends an "invoke" through the connection's state
 * and gets its outcome through a Wait, which has one path for a "return" envelope and one for a
 * failure. The plain kind blocks its thread until the Wait is settled, the subscription kind
 * passes the outcome to its callbacks. The state is referenced weakly throughout, so a callable
 * that outlives the connection fails instead of prolonging it.
 */
#include "host/connection_context.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "lumo/bridge.hpp"

namespace lumo::detail {

namespace {

// The value of a "return" envelope, or false with its message.
bool readEnvelope(const json& envelope, json& value, std::string& message) {
    // A success without "result" counts as null: {"success": true} yields true and a null value.
    // Anything else is a failure, and without a string "message" it gets the general text below.
    if (envelope.is_object()) {
        const auto success = envelope.find("success");
        if (success != envelope.end() && success->is_boolean() && success->get<bool>()) {
            const auto result = envelope.find("result");
            value = result == envelope.end() ? json() : *result;
            return true;
        }
        const auto text = envelope.find("message");
        if (text != envelope.end() && text->is_string()) {
            message = text->get<std::string>();
            return false;
        }
    }
    message = "the client's function failed";
    return false;
}

// Both paths of the Wait share `reject`: a failure envelope and a lost connection reach the caller
// alike, as a JsException.
Connection::State::Wait settleWith(std::function<void(json)> resolve,
                                   std::function<void(std::exception&)> reject) {
    return {[resolve, reject](const json& envelope) {
                json value;
                std::string message;
                if (readEnvelope(envelope, value, message)) {
                    resolve(std::move(value));
                } else {
                    JsException failure(message);
                    reject(failure);
                }
            },
            [reject](const std::string& message) {
                JsException failure(message);
                reject(failure);
            }};
}

// One native caller blocked on a client's answer.
struct Blocked {
    // Guards the members below, which are written by the settling thread and read by the blocked
    // one.
    std::mutex mutex;
    std::condition_variable settled;
    bool done = false;
    bool ok = false;
    json value;
    std::string message;

    void finish(bool success, json result, std::string text) {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        ok = success;
        value = std::move(result);
        message = std::move(text);
        settled.notify_all();
    }
};

}  // namespace

json ConnectionContext::functionObject(const std::string& context, unsigned id) {
    return {{"$$type", FunctionTypeStr}, {"context", context}, {"id", id}};
}

// The text is checked before the state is asked, so a foreign context is refused even after the
// connection is gone. The lookup passes false and so never makes a holder: only functions that are
// still held can be found.
std::shared_ptr<ClientFunction> ConnectionContext::held(const std::string& context, unsigned id) {
    if (context != peer) HostFunctionTexts::refuse(context);
    auto owner = state.lock();
    return owner ? owner->clientFunction(id, false) : nullptr;
}

JsCallingContext::Function ConnectionContext::getFunction(const std::string& context, unsigned id) {
    auto holder = held(context, id);
    // The caller gets an empty function, not an error, and has to test it before calling.
    if (!holder) return {};
    return [holder](const json& args) -> json {
        // Shared with the Wait, because finish() may still be inside notify_all() when the woken
        // caller returns and drops its own reference.
        auto blocked = std::make_shared<Blocked>();
        Connection::State::Wait wait{
            [blocked](const json& envelope) {
                json value;
                std::string message;
                const bool ok = readEnvelope(envelope, value, message);
                blocked->finish(ok, std::move(value), std::move(message));
            },
            [blocked](const std::string& message) { blocked->finish(false, json(), message); }};
        // `owner` is released before the wait below, so a blocked caller doesn't keep the state
        // alive. The answer comes through receive() or close(), so this must not run on the only
        // thread that delivers messages.
        if (auto owner = holder->state.lock()) {
            owner->invoke("function", functionObject(owner->peerText(), holder->id), args,
                          std::move(wait));
        } else {
            // Sets `done` on this same thread, so the wait below returns at once.
            wait.fail("the connection closed");
        }
        std::unique_lock<std::mutex> lock(blocked->mutex);
        blocked->settled.wait(lock, [&] { return blocked->done; });
        if (!blocked->ok) throw JsException(blocked->message);
        return std::move(blocked->value);
    };
}

JsCallingContext::SubscriptionFunction ConnectionContext::getSubscriptionFunction(
    const std::string& context, unsigned id) {
    auto holder = held(context, id);
    if (!holder) return {};
    return [holder](const json& args) {
        using Subscription = lumo::subscription<json>;
        // Nothing is sent until the subscription is started; the arguments are copied to last
        // until then.
        return Subscription(Subscription::SimpleStarter(
            [holder, args](Subscription::ResolveCallback resolve, Subscription::Reject reject) {
                // The holder stays with the wait, so the function is held until it answers.
                auto wait = settleWith([holder, resolve](json value) { resolve(std::move(value)); },
                                       reject);
                if (auto owner = holder->state.lock()) {
                    owner->invoke("function", functionObject(owner->peerText(), holder->id), args,
                                  std::move(wait));
                } else {
                    wait.fail("the connection closed");
                }
            }));
    };
}

void ConnectionContext::removeFunction(const std::string& context, unsigned id) {
    if (context != peer) HostFunctionTexts::refuse(context);
    if (auto owner = state.lock()) owner->releaseClientFunction(id);
}

// Calls by name instead of by function object, so no holder is involved. The weak reference lets
// the returned caller outlive the connection and then reject.
JsCallingContext::Caller ConnectionContext::caller() {
    return [weak = state](const std::string& name, const json& args,
                          std::function<void(const json&)> resolve,
                          std::function<void(std::exception&)> reject) {
        auto wait = settleWith([resolve](json value) { resolve(value); }, reject);
        if (auto owner = weak.lock()) {
            owner->invoke("name", name, args, std::move(wait));
        } else {
            wait.fail("the connection closed");
        }
    };
}

}  // namespace lumo::detail
