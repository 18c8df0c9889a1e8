/*
 * Runs both directions of one connection's message protocol. Incoming text is checked, parsed and
 * dispatched; a call is recorded as a flight, run on the executor and answered by finishCall(),
 * which removes the flight first so that it is answered once. Outgoing calls go through invoke(),
 * which stores a Wait until a "return" or close() settles it. `mutex` guards the flights, waits,
 * client functions and `closed`, while `sendMutex` guards the transport; where both are held,
 * `mutex` is taken first.
 */
#include "host/connection_state.hpp"

#include <atomic>
#include <iomanip>
#include <random>
#include <sstream>

#include "bridge/request_depth.hpp"
#include "host/connection_context.hpp"
#include "lumo/bridge.hpp"
#include "lumo/context.hpp"
#include "lumo/typed.hpp"

namespace lumo {

namespace {

constexpr int protocolVersion = 1;

// Accepts 0 and 7 but neither -1 nor 7.0, and leaves `id` untouched when it returns false.
bool readId(const json& message, std::uint64_t& id) {
    const auto found = message.find("id");
    if (found == message.end()) return false;
    if (found->is_number_unsigned()) {
        id = found->get<std::uint64_t>();
        return true;
    }
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
        id = static_cast<std::uint64_t>(found->get<std::int64_t>());
        return true;
    }
    return false;
}

// The stack of current contexts belongs to the thread, so a scope must end on the thread that
// began it, and nested scopes must end in reverse order.
class ContextScope {
public:
    explicit ContextScope(std::shared_ptr<JsCallingContext> context) {
        JsCallingContext::pushCurrent(std::move(context));
    }
    ~ContextScope() { JsCallingContext::popCurrent(); }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
};

}  // namespace

std::shared_ptr<Connection::State> Connection::State::make(Send send, ConnectionLimits limits) {
    auto state = std::make_shared<State>();
    state->sendFunction = std::move(send);
    // Zero stands for the bridge's own depth limit; the hello then announces the resolved number.
    if (limits.maxDepth == 0) limits.maxDepth = maxRequestDepth();
    state->settings = limits;
    // Random, so that no other connection's peer can name it by guessing.
    const std::string peer = unguessableHostText("peer:");
    // The context takes the state as a weak reference, so the two don't keep each other alive.
    // This needs the state to be owned by a shared_ptr already.
    state->ownContext = std::make_shared<detail::ConnectionContext>(state, peer);
    state->texts = HostFunctionTexts(state->ownContext->toString(), peer);
    return state;
}

void Connection::State::sendHello() {
    send({{"type", "hello"},
          {"protocol", protocolVersion},
          {"context", texts.native()},
          {"peer", texts.host()},
          {"limits",
           {{"maxMessageBytes", settings.maxMessageBytes},
            {"maxDepth", settings.maxDepth},
            {"maxCallsInFlight", settings.maxCallsInFlight}}}});
}

bool Connection::State::isClosed() const {
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
}

std::shared_ptr<JsCallingContext> Connection::State::context() const {
    return ownContext;
}

void Connection::State::send(const json& message) {
    // With the replace handler, a string that isn't valid UTF-8 is sent with replacement
    // characters instead of making dump() throw.
    std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    // Held during the transport call, so messages go out one at a time. Some callers hold `mutex`
    // as well; the transport function must therefore not call back into the connection on the same
    // thread.
    std::lock_guard<std::mutex> lock(sendMutex);
    if (sendClosed) return;
    try {
        sendFunction(std::move(text));
    } catch (...) {
        // The transport's trouble is its own; the connection goes on.
    }
}

void Connection::State::sendError(const std::string& message) {
    send({{"type", "error"}, {"message", message}});
}

void Connection::State::sendResult(std::uint64_t id, json envelope) {
    send({{"type", "result"}, {"id", id}, {"envelope", std::move(envelope)}});
}

void Connection::State::receive(std::string_view text) {
    if (isClosed()) return;
    // Checked before parsing, so an oversized text costs no parse. A text of exactly the limit
    // still passes.
    if (text.size() > settings.maxMessageBytes) {
        sendError("message exceeds the limit of " + std::to_string(settings.maxMessageBytes) +
                  " bytes");
        return;
    }
    json message;
    std::string error;
    switch (detail::parseMessage(text, settings.maxDepth, message, error)) {
        case detail::ParseOutcome::malformed:
            sendError("malformed message: " + error);
            return;
        case detail::ParseOutcome::tooDeep:
            sendError("message nested deeper than " + std::to_string(settings.maxDepth) +
                      " levels");
            return;
        case detail::ParseOutcome::ok:
            break;
    }
    dispatch(message);
}

void Connection::State::dispatch(json& message) {
    const auto typeMember = message.is_object() ? message.find("type") : message.end();
    if (!message.is_object() || typeMember == message.end() || !typeMember->is_string()) {
        sendError("a message must be an object with a string member \"type\"");
        return;
    }
    const std::string type = typeMember->get<std::string>();
    if (type == "call") return startCall(CallKind::module, std::move(message));
    if (type == "callObject") return startCall(CallKind::object, std::move(message));
    if (type == "callFunction") return startCall(CallKind::function, std::move(message));
    if (type == "return") return answerReturn(message);
    if (type == "release") return releaseNative(message);
    // These requests are answered on the receiving thread, without a flight; only the three kinds
    // of call go to the executor.
    const bool listing = type == "modules" || type == "typeInformation" || type == "functions";
    if (!listing && type != "cancel") {
        sendError("unknown message type \"" + type + "\"");
        return;
    }
    std::uint64_t id = 0;
    if (!readId(message, id)) {
        sendError("message \"" + type + "\" needs an \"id\" that is a non-negative integer");
        return;
    }
    // A cancel gets no answer of its own; the cancelled call's result is the answer.
    if (type == "cancel") return cancelCall(id);
    json envelope;
    try {
        if (type == "modules")
            envelope = successResult(moduleNames());
        else if (type == "functions")
            envelope = successResult(moduleFunctions());
        else
            envelope = successResult(typeInformation());
    } catch (const std::exception& failure) {
        envelope = failResult(failure);
    }
    sendResult(id, std::move(envelope));
}

void Connection::State::startCall(CallKind kind, json message) {
    std::uint64_t id = 0;
    if (!readId(message, id)) {
        sendError("message \"" + message["type"].get<std::string>() +
                  "\" needs an \"id\" that is a non-negative integer");
        return;
    }
    // Declared outside the locked block, so that on a refusal or a closed connection the holders
    // are destroyed after `mutex` is released; their destructor takes the same lock.
    std::vector<std::shared_ptr<detail::ClientFunction>> held;
    try {
        const auto args = message.find("args");
        // The client's functions among the arguments are held from here until the call finishes,
        // so none is released while the native side works with it.
        if (args != message.end())
            texts.forEachFunction(
                *args, [&](unsigned function) { held.push_back(clientFunction(function, true)); });
        if (kind == CallKind::function) {
            const auto function = message.find("function");
            if (function == message.end() || !HostFunctionTexts::isFunctionObject(*function))
                throw JsException("callFunction needs a \"function\" that is a function object");
            // A function of the client's is the client's to call.
            if (texts.issuerOf(*function) != HostFunctionTexts::Issuer::native)
                HostFunctionTexts::refuse(texts.host());
        }
    } catch (const std::exception& failure) {
        // No flight exists yet, so the answer is sent directly rather than through finishCall().
        sendResult(id, failResult(failure));
        return;
    }
    std::string refusal;
    std::uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) return;
        if (flights.count(id)) {
            refusal = "call id " + std::to_string(id) + " is already in flight";
        } else if (flights.size() >= settings.maxCallsInFlight) {
            refusal = "too many calls in flight (the limit is " +
                      std::to_string(settings.maxCallsInFlight) + ")";
        } else {
            // Tells apart two calls that use the same id one after the other. If id 5 ran with
            // serial 8 and is reused with serial 9, a late completion carrying 8 finds 9 in the
            // flight and is dropped.
            serial = ++nextSerial;
            Flight& flight = flights[id];
            flight.serial = serial;
            flight.held = std::move(held);
        }
    }
    if (!refusal.empty()) {
        sendResult(id, failResult(refusal));
        return;
    }
    auto request = std::make_shared<json>(std::move(message));
    // The flight is already recorded, so a cancel that arrives before the executor gets to the
    // call still finds it. The captured `self` keeps the state alive until runCall() returns.
    executor::asynchronous()
        ->subscription([self = shared_from_this(), kind, request, id, serial] {
            self->runCall(kind, *request, id, serial);
        })
        .start();
}

// Checks for a cancel twice: before any native work is set up, and again once the subscription has
// a key. In between, cancelCall() can only leave a mark.
void Connection::State::runCall(CallKind kind, const json& message, std::uint64_t id,
                                std::uint64_t serial) {
    {
        std::unique_lock<std::mutex> lock(mutex);
        const auto flight = flights.find(id);
        if (flight == flights.end() || flight->second.serial != serial) return;
        if (flight->second.cancelled) {
            // finishCall() locks `mutex` itself, so it has to be free by then.
            lock.unlock();
            finishCall(id, serial, failResult(cancel_exception()));
            return;
        }
    }
    // Makes this connection's context the current one on the executor's thread, so that functions
    // converted to json here are registered with it.
    ContextScope scope(ownContext);
    lumo::subscription<json> sub;
    // The module's own subscription, not the bridge's envelope of it, so that a cancel reaches
    // the native work.
    const bool wrap = kind != CallKind::object;
    try {
        if (kind == CallKind::module) {
            sub = JsModuleManager::getJsModuleManager()->subscription(message);
        } else if (kind == CallKind::object) {
            const auto name = message.find("objName");
            if (name == message.end() || !name->is_string())
                throw JsonFieldNotFoundException("objName");
            auto object = ownContext->getObject(name->get_ref<const std::string&>().c_str());
            if (!object) throw ObjectNotFoundException("Object", name->get<std::string>());
            // This subscription already delivers an envelope, which is why `wrap` is false for
            // objects; wrapping it again would nest one envelope in another.
            sub = object->subscription(message);
        } else {
            auto function = JsCallingContext::getSubscriptionFunction(message.at("function"));
            if (!function)
                throw JsException("No function " +
                                  message.at("function").value("id", json()).dump() +
                                  " in this connection");
            const auto args = message.find("args");
            // A function called without "args" receives an empty array.
            sub = function(args == message.end() ? json::array() : *args);
        }
    } catch (const std::exception& failure) {
        finishCall(id, serial, failResult(failure));
        return;
    }
    // The handlers hold the state weakly because the state's `calls` are given this subscription;
    // a strong reference could keep both alive.
    std::weak_ptr<State> weak = weak_from_this();
    sub.then([weak, id, serial, wrap](const json& value) {
           if (auto self = weak.lock())
               self->finishCall(id, serial, wrap ? successResult(json(value)) : value);
       })
        .error([weak, id, serial](std::exception& failure) {
            if (auto self = weak.lock()) self->finishCall(id, serial, failResult(failure));
        });
    // Added before the start, so that a cancel has a key to use as soon as work is under way. Zero
    // is no usable key: in a flight it means that there is no subscription yet.
    const std::uint64_t key = calls.add(sub);
    if (key == 0) return;
    {
        std::unique_lock<std::mutex> lock(mutex);
        const auto flight = flights.find(id);
        // The flight can have gone meanwhile, as close() takes them all, or its id can belong to a
        // newer call.
        const bool gone = flight == flights.end() || flight->second.serial != serial;
        if (gone || flight->second.cancelled) {
            lock.unlock();
            calls.remove(key);
            if (!gone) finishCall(id, serial, failResult(cancel_exception()));
            return;
        }
        // From here on cancelCall() cancels the subscription itself instead of marking the flight.
        flight->second.call = key;
    }
    // Started without the lock, because a handler may run at once and finishCall() takes it.
    sub.start();
}

// The result handlers, a cancel and close() can compete for the same call. Whoever takes the
// flight out under the lock wins; a later caller finds no matching serial and returns silently.
// Since the flight is erased before the answer is sent, the client may reuse the id as soon as it
// has the answer.
void Connection::State::finishCall(std::uint64_t id, std::uint64_t serial, json envelope) {
    // Destroyed after the answer went, outside the lock.
    std::vector<std::shared_ptr<detail::ClientFunction>> held;
    std::uint64_t key = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto flight = flights.find(id);
        if (flight == flights.end() || flight->second.serial != serial) return;
        held = std::move(flight->second.held);
        key = flight->second.call;
        flights.erase(flight);
    }
    calls.remove(key);
    sendResult(id, std::move(envelope));
}

// An unknown or finished id is ignored, since a cancel may cross the result on its way.
void Connection::State::cancelCall(std::uint64_t id) {
    std::uint64_t key = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto flight = flights.find(id);
        if (flight == flights.end()) return;
        // No subscription to cancel yet; runCall() sees the mark at its next check and answers.
        if (flight->second.call == 0) {
            flight->second.cancelled = true;
            return;
        }
        key = flight->second.call;
    }
    // Called without the lock, since a rejection caused by the cancel may end in finishCall().
    calls.cancel(key);
}

void Connection::State::answerReturn(const json& message) {
    std::uint64_t id = 0;
    const auto envelope = message.find("envelope");
    if (!readId(message, id) || envelope == message.end()) {
        sendError("message \"return\" needs an \"id\" and an \"envelope\"");
        return;
    }
    // Taken out under the lock, destroyed outside it: it may hold the last holder of a function.
    decltype(waits)::node_type wait;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Extracting the entry means that a second "return" with the same id finds nothing, so a
        // Wait is settled once at most.
        wait = waits.extract(id);
    }
    // A late answer, or one to no invoke of ours: nobody waits for it.
    if (wait) wait.mapped().settle(*envelope);
}

// A successful release sends nothing back. Failures go out as a general "error", because the
// message is not read for an id to answer to.
void Connection::State::releaseNative(const json& message) {
    const auto function = message.find("function");
    if (function == message.end() || !HostFunctionTexts::isFunctionObject(*function)) {
        sendError("message \"release\" needs a \"function\" that is a function object");
        return;
    }
    try {
        // The client's own functions are the client's to drop.
        if (texts.issuerOf(*function) != HostFunctionTexts::Issuer::native)
            HostFunctionTexts::refuse(texts.host());
        JsCallingContext::removeFunction(*function);
    } catch (const std::exception& failure) {
        sendError(std::string("release refused: ") + failure.what());
    }
}

// `key` names the member that carries the target: "function" with a function object, or "name"
// with a string, as in {"type": "invoke", "id": 3, "name": "add", "args": [1, 2]}. These ids are
// counted here and are unrelated to the client's call ids.
void Connection::State::invoke(const char* key, const json& target, const json& args, Wait wait) {
    std::uint64_t id = 0;
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (closed) {
            // The callback may run code of the waiting caller, which must not find `mutex` held.
            lock.unlock();
            wait.fail("the connection closed");
            return;
        }
        id = nextInvoke++;
        // Stored before the message is sent, so even an immediate answer finds it. Sharing the
        // lock with the `closed` test ensures that close() either collects this wait or makes the
        // invoke fail.
        waits.emplace(id, std::move(wait));
    }
    send({{"type", "invoke"}, {"id", id}, {key, target}, {"args", args}});
}

// While a holder lives, each request for its id returns that same one, so the client gets one
// release for all the users together. The map's references are weak and keep nothing alive.
std::shared_ptr<detail::ClientFunction> Connection::State::clientFunction(unsigned id,
                                                                          bool create) {
    std::lock_guard<std::mutex> lock(mutex);
    auto& entry = clientFunctions[id];
    if (auto holder = entry.lock()) return holder;
    if (!create || closed) {
        // The subscript above inserted an empty entry if there was none; a mere lookup must not
        // leave it behind.
        clientFunctions.erase(id);
        return nullptr;
    }
    auto holder = std::make_shared<detail::ClientFunction>(weak_from_this(), id);
    entry = holder;
    return holder;
}

// Called by the holder's destructor, when weak references to it have already expired. An entry
// that hasn't expired therefore belongs to a newer holder. Because this takes `mutex`, the last
// reference to a holder must never be dropped while that lock is held.
void Connection::State::clientFunctionGone(unsigned id, const detail::ClientFunction* holder) {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) return;
    const auto entry = clientFunctions.find(id);
    if (entry != clientFunctions.end()) {
        // A newer holder took over: it tells the peer when it goes.
        if (!entry->second.expired()) return;
        clientFunctions.erase(entry);
    }
    // Under the lock, so that no call that makes a new holder is answered before it.
    if (!holder->released)
        send({{"type", "release"},
              {"function", detail::ConnectionContext::functionObject(texts.host(), id)}});
}

// Drops the function early, even if callables still hold it. The `released` mark keeps the
// holder's destructor from sending a second release, and with the entry erased a later lookup
// finds nothing.
void Connection::State::releaseClientFunction(unsigned id) {
    // Outlives the locked block: this may become the last reference, and the destructor takes
    // `mutex`.
    std::shared_ptr<detail::ClientFunction> holder;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) return;
        const auto entry = clientFunctions.find(id);
        if (entry != clientFunctions.end()) {
            holder = entry->second.lock();
            if (holder) holder->released = true;
            clientFunctions.erase(entry);
        }
        send({{"type", "release"},
              {"function", detail::ConnectionContext::functionObject(texts.host(), id)}});
    }
}

// The first caller does the work and later ones return at once. Flights and waits are swapped out
// under the lock and dealt with outside it, because their callbacks and destructors lock it again.
// With the flights gone, calls that end later find nothing to answer.
void Connection::State::close() {
    std::unordered_map<std::uint64_t, Flight> ended;
    std::unordered_map<std::uint64_t, Wait> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) return;
        closed = true;
        ended.swap(flights);
        waiting.swap(waits);
        clientFunctions.clear();
    }
    // The transport's function goes here, on the closing thread: what it holds (a socket's
    // executor, a window) may not outlive the transport, while calls on the pool may outlive
    // the connection.
    Send transport;
    {
        // Waits for a send in progress; after this block the transport function is not called
        // again.
        std::lock_guard<std::mutex> lock(sendMutex);
        sendClosed = true;
        transport.swap(sendFunction);
    }
    transport = nullptr;
    calls.cancelAll();
    // Wakes native callers blocked on an answer that can no longer come.
    for (auto& wait : waiting) wait.second.fail("the connection closed");
    ownContext->end();
}

namespace detail {

// Once the state is gone there is no connection left to tell, so the holder just disappears.
ClientFunction::~ClientFunction() {
    if (auto owner = state.lock()) owner->clientFunctionGone(id, this);
}

}  // namespace detail

}  // namespace lumo
