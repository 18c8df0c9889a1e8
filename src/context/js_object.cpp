/*
 * Answers a request object by running a method on the wrapped instance. Both entry points pass
 * through dispatch(), which checks the depth, reads the method name and arguments, and hands them
 * to the dispatcher for the wanted kind of result. The result is then put into a success envelope,
 * directly for invoke() and through a chained step for subscription().
 */
#include <utility>

#include "bridge/envelope_guard.hpp"
#include "bridge/request_depth.hpp"
#include "lumo/bridge.hpp"
#include "lumo/context.hpp"

namespace lumo {

namespace {

using Subscription = lumo::subscription<json>;

// The returned reference points into the request, so the request must outlive it.
const std::string& methodName(const json& request) {
    const auto name = request.is_object() ? request.find("funcName") : request.end();
    if (!request.is_object() || name == request.end() || !name->is_string()) {
        throw JsonFieldNotFoundException("funcName");
    }
    return name->get_ref<const std::string&>();
}

// A request without "args" passes null to the method rather than failing.
json argumentsOf(const json& request) {
    const auto args = request.find("args");
    return args == request.end() ? json() : *args;
}

// An "objName" that is missing or not a string gives the error an empty object name.
FunctionNotFoundException methodNotFound(const json& request, const std::string& name) {
    const auto object = request.find("objName");
    const std::string objectName =
        object != request.end() && object->is_string() ? object->get<std::string>() : "";
    return FunctionNotFoundException(objectName, name);
}

// Both kinds of call read the request alike and keep the instance alive while the dispatcher
// runs; only what the dispatcher stores differs.
template <class Result, class Dispatcher>
Result dispatch(JsObject& object, const Dispatcher& dispatcher, const json& request) {
    // Before the arguments are copied: the copy recurses once per level.
    detail::checkRequestDepth(request);
    const std::string& name = methodName(request);
    Result result;
    const json args = argumentsOf(request);
    std::shared_ptr<void> instance = object.getInstance();
    if (!dispatcher(result, instance.get(), name, args)) throw methodNotFound(request, name);
    return result;
}

}  // namespace

JsObject::JsObject(InvokeDispatcher invoke, SubscriptionDispatcher subscribe,
                   std::shared_ptr<__implementation::JsClass> objectClass)
    : invokeDispatcher(std::move(invoke)),
      subscriptionDispatcher(std::move(subscribe)),
      jsClass(std::move(objectClass)) {}

JsObject::JsObject(const JsObject& other) = default;
JsObject& JsObject::operator=(const JsObject& other) = default;
JsObject::~JsObject() = default;

json JsObject::invoke(const json& request) {
    return detail::answerWithEnvelope<json>(
        [&] { return successResult(dispatch<json>(*this, invokeDispatcher, request)); });
}

// Parsing happens before the envelope is set up, so malformed text leaves this call as an
// exception.
json JsObject::invoke(const std::string& request) {
    return invoke(json::parse(request));
}

Subscription JsObject::subscription(const json& request) {
    return detail::answerWithEnvelope<Subscription>([&] {
        // The chained step wraps the value once it arrives; nothing here waits for it.
        return dispatch<Subscription>(*this, subscriptionDispatcher, request).chain([](json value) {
            return Subscription(successResult(std::move(value)));
        });
    });
}

Subscription JsObject::subscription(const std::string& request) {
    return subscription(json::parse(request));
}

std::set<std::string> JsObject::listMethods() {
    return jsClass ? jsClass->listMethods() : std::set<std::string>{};
}

}  // namespace lumo
