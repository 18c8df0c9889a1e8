/*
 * Keeps a class's callable methods by name and runs them on an untyped instance pointer. Two
 * tables hold the methods that return json and those that return a subscription; either kind of
 * call can reach both, with the result converted on the way. A lookup tries the plain table, then
 * the subscription table, then the base dispatchers in the order they were added, and the first
 * hit ends it.
 */
#include <utility>

#include "lumo/context.hpp"

namespace lumo::__implementation {

JsClass::JsClass() = default;
JsClass::JsClass(const JsClass& other) = default;
JsClass& JsClass::operator=(const JsClass& other) = default;
JsClass::~JsClass() = default;

// Adding a name twice replaces the earlier method.
void JsClass::addMethod(const std::string& name, Method method) {
    methods[name] = std::move(method);
}

void JsClass::addMethod(const std::string& name, SubscriptionMethod method) {
    subscriptionMethods[name] = std::move(method);
}

// Calls go through the two dispatchers; the class object is used just for listing names, where a
// null one is skipped.
void JsClass::addBaseClass(InvokeDispatcher invoke, SubscriptionDispatcher subscribe,
                           std::shared_ptr<JsClass> base) {
    baseInvokeDispatchers.push_back(std::move(invoke));
    baseSubscriptionDispatchers.push_back(std::move(subscribe));
    baseClasses.push_back(std::move(base));
}

bool JsClass::invokeIfExists(json& result, void* instance, const std::string& name,
                             const json& args) {
    if (auto method = methods.find(name); method != methods.end()) {
        result = method->second(instance, args);
        return true;
    }
    if (auto later = subscriptionMethods.find(name); later != subscriptionMethods.end()) {
        // get() turns the subscription into the plain value this overload has to store.
        result = later->second(instance, args).get();
        return true;
    }
    for (const InvokeDispatcher& base : baseInvokeDispatchers) {
        if (base(result, instance, name, args)) return true;
    }
    return false;
}

bool JsClass::invokeIfExists(lumo::subscription<json>& result, void* instance,
                             const std::string& name, const json& args) {
    if (auto method = methods.find(name); method != methods.end()) {
        // The method has already run when the subscription is built, so an exception from it
        // leaves this call directly.
        result = lumo::subscription<json>(method->second(instance, args));
        return true;
    }
    if (auto later = subscriptionMethods.find(name); later != subscriptionMethods.end()) {
        result = later->second(instance, args);
        return true;
    }
    for (const SubscriptionDispatcher& base : baseSubscriptionDispatchers) {
        if (base(result, instance, name, args)) return true;
    }
    return false;
}

std::set<std::string> JsClass::listMethods() {
    std::set<std::string> names;
    for (const auto& entry : methods) names.insert(entry.first);
    for (const auto& entry : subscriptionMethods) names.insert(entry.first);
    for (const std::shared_ptr<JsClass>& base : baseClasses) {
        if (base) names.merge(base->listMethods());
    }
    return names;
}

}  // namespace lumo::__implementation
