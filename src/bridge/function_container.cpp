/*
 * Keeps a container's callable functions in two tables, one for synchronous functions and one for
 * those returning a subscription, and calls them by name. Lookups try the synchronous table first,
 * then the subscriptions, and throw if neither has the name. Either kind can be invoked for a
 * value or asked for a subscription; the result is adapted to what the caller wants. Arguments
 * given as text are parsed here and, being owned, can be moved into functions that take them by
 * value.
 */
#include <utility>

#include "bridge/find_by_name.hpp"
#include "bridge/help_function.hpp"
#include "bridge/owned_arguments.hpp"
#include "bridge/request_depth.hpp"
#include "lumo/bridge.hpp"

namespace lumo {

// Every new container starts with a working help function, which a later addFunction() under the
// same name replaces.
JsFunctionContainer::JsFunctionContainer(const std::string& id) : containerId(id) {
    addHelp();
}

JsFunctionContainer::JsFunctionContainer(const JsFunctionContainer& other)
    : containerId(other.containerId),
      functions(other.functions),
      subscriptions(other.subscriptions),
      documentation(other.documentation),
      typeRecords(other.typeRecords) {
    // The copied help still points at the source container and would answer from its
    // documentation, or dangle once the source is gone.
    rebindHelp();
}

// Exchanging each member leaves the source with an empty id and empty tables, so it has no help
// function either until something is assigned or added to it.
JsFunctionContainer::JsFunctionContainer(JsFunctionContainer&& other) noexcept
    : containerId(std::exchange(other.containerId, {})),
      functions(std::exchange(other.functions, {})),
      subscriptions(std::exchange(other.subscriptions, {})),
      documentation(std::exchange(other.documentation, {})),
      typeRecords(std::exchange(other.typeRecords, {})) {
    rebindHelp();
}

JsFunctionContainer& JsFunctionContainer::operator=(const JsFunctionContainer& other) {
    if (this != &other) {
        containerId = other.containerId;
        functions = other.functions;
        subscriptions = other.subscriptions;
        documentation = other.documentation;
        typeRecords = other.typeRecords;
        rebindHelp();
    }
    return *this;
}

JsFunctionContainer& JsFunctionContainer::operator=(JsFunctionContainer&& other) noexcept {
    if (this != &other) {
        containerId = std::exchange(other.containerId, {});
        functions = std::exchange(other.functions, {});
        subscriptions = std::exchange(other.subscriptions, {});
        documentation = std::exchange(other.documentation, {});
        typeRecords = std::exchange(other.typeRecords, {});
        rebindHelp();
    }
    return *this;
}

JsFunctionContainer::~JsFunctionContainer() = default;

// The built-in help answers from the container holding it, so copies and moves point it at
// their new home. A user's own "help" is not a HelpFunction and is copied like any other.
void JsFunctionContainer::rebindHelp() {
    auto entry = functions.find(detail::HelpFunction::name);
    if (entry == functions.end()) return;
    if (auto* help = entry->second.target<detail::HelpFunction>()) help->container = this;
}

JsFunctionContainer& JsFunctionContainer::addFunction(const std::string& name,
                                                      json (*function)(const json&)) {
    return addFunction(name, tofunc(function));
}

// A synchronous function replaces a typed one of its name, or hides a typed subscription
// function; a subscription function replaces only a typed one of its own table.
JsFunctionContainer& JsFunctionContainer::addFunction(const std::string& name, Function function) {
    functions[name] = std::move(function);
    // The record belonged to the function just replaced and must not go on describing the new one.
    typeRecords.erase(name);
    return *this;
}

JsFunctionContainer& JsFunctionContainer::addFunction(const std::string& name,
                                                      SubscriptionFunction function) {
    subscriptions[name] = std::move(function);
    // While a synchronous function has this name, calls reach that one, so the record is left
    // alone.
    if (functions.count(name) == 0) typeRecords.erase(name);
    return *this;
}

// A null pointer becomes an empty function, which throws std::bad_function_call when called
// instead of jumping to address zero.
JsFunctionContainer::Function JsFunctionContainer::tofunc(json (*function)(const json&)) {
    return Function(function);
}

JsFunctionContainer::Function JsFunctionContainer::tofunc(void (*function)(const json&)) {
    // A lambda around a null pointer would count as a filled function and crash when called; an
    // empty one throws instead.
    if (!function) return {};
    // The wrapped function returns nothing, so callers receive a json null as its result.
    return [function](const json& args) -> json {
        function(args);
        return nullptr;
    };
}

// Looks at both tables, and so is true for "help" in a freshly built container.
bool JsFunctionContainer::contains(const std::string& name) const {
    return functions.count(name) != 0 || subscriptions.count(name) != 0;
}

const JsFunctionContainer::SubscriptionMap& JsFunctionContainer::getSubscriptions() const {
    return subscriptions;
}

std::string JsFunctionContainer::getContainerId() const {
    return containerId;
}

// A subscription function is started and its value fetched with get() before this returns, so the
// caller sees a plain result either way.
json JsFunctionContainer::invoke(const std::string& name, const json& args) {
    auto entry = detail::findByName(functions, name);
    if (entry != functions.end()) return entry->second(args);
    auto later = detail::findByName(subscriptions, name);
    if (later != subscriptions.end()) return later->second(args).get();
    throw FunctionNotFoundException(containerId, name);
}

// The parsed arguments are a temporary nobody else sees, which is what allows invokeOwned() to
// move them.
json JsFunctionContainer::invoke(const std::string& name, const std::string& args) {
    return detail::invokeOwned(*this, name, parseRequest(args));
}

// A synchronous function runs to its end inside this call; the subscription returned merely
// carries its result. What the function throws therefore leaves from here and not through the
// subscription.
lumo::subscription<json> JsFunctionContainer::subscription(const std::string& name,
                                                           const json& args) {
    auto entry = detail::findByName(functions, name);
    if (entry != functions.end()) return lumo::subscription<json>(entry->second(args), false);
    auto later = detail::findByName(subscriptions, name);
    if (later != subscriptions.end()) return later->second(args);
    throw FunctionNotFoundException(containerId, name);
}

lumo::subscription<json> JsFunctionContainer::subscription(const std::string& name,
                                                           const std::string& args) {
    return detail::subscriptionOwned(*this, name, parseRequest(args));
}

namespace detail {

// Takes the shortcut for synchronous functions only. A name missing from that table goes to the
// container's own invoke(), which tries the subscriptions and throws the not-found error.
json invokeOwned(JsFunctionContainer& container, const std::string& name, json&& args) {
    const auto& functions = container.getFunctions();
    auto entry = detail::findByName(functions, name);
    if (entry == functions.end()) return container.invoke(name, std::as_const(args));
    // Yields null unless the std::function holds exactly a TakingFunction; other callables get the
    // arguments by const reference.
    if (const auto* taking = entry->second.target<TakingFunction>()) {
        return (*taking)(std::move(args));
    }
    return entry->second(args);
}

lumo::subscription<json> subscriptionOwned(JsFunctionContainer& container, const std::string& name,
                                           json&& args) {
    const auto& functions = container.getFunctions();
    auto entry = detail::findByName(functions, name);
    if (entry == functions.end()) return container.subscription(name, std::as_const(args));
    const auto* taking = entry->second.target<TakingFunction>();
    // Either branch runs the function before the subscription is built. After the first one the
    // caller's arguments are moved from and must not be read again.
    return lumo::subscription<json>(taking ? (*taking)(std::move(args)) : entry->second(args),
                                    false);
}

}  // namespace detail
}  // namespace lumo
