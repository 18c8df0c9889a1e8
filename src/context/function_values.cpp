#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string_view>

#include "context/registry.hpp"
#include "lumo/bridge.hpp"
#include "lumo/context.hpp"
#include "util/visible_text.hpp"

namespace lumo {

namespace detail {
namespace {

// As the JSON library converts to unsigned: an integer keeps its low 32 bits, a floating-point
// value is truncated toward zero. A float beyond the 64-bit range (or not finite) has no such
// conversion, so it is no id.
bool readId(const json& value, unsigned& id) {
    if (value.is_number_integer()) {
        id = value.get<unsigned>();
        return true;
    }
    if (!value.is_number_float()) return false;
    const double number = std::trunc(value.get<double>());
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (!(number > -limit && number < limit)) return false;
    id = static_cast<unsigned>(static_cast<std::int64_t>(number));
    return true;
}

// A member of an object; the key as a view, so the lookup measures no C string.
const json* member(const json& object, std::string_view key) {
    const auto& members = object.get_ref<const json::object_t&>();
    const auto found = members.find(key);
    return found == members.end() ? nullptr : &found->second;
}

// The virtual addFunction of the same kind, so a derived context may register differently.
template <class Callable>
void registerWithCurrentContext(json& target, const Callable& fn) {
    std::shared_ptr<JsCallingContext> context = JsCallingContext::current();
    if (!context) {
        throw std::logic_error("attempt to JSONify function outside of active calling context");
    }
    target = context->addFunction(fn);
}

}  // namespace
}  // namespace detail

// A function object as read, before any context is consulted.
struct JsCallingContext::FunctionObjectParts {
    // In the function object read; null when it has no string "context".
    const std::string* contextText = nullptr;
    std::uintptr_t address = 0;
    bool hasId = false;
    unsigned id = 0;

    void requireId() const {
        if (!hasId) throw std::invalid_argument("Missing function id");
    }
    // A copy for the hooks, which may drop the function object it came from.
    std::string text() const { return contextText ? *contextText : std::string(); }
    // Under one reader of the address's registry shard, which keeps the context from leaving: finds
    // the live context the text names and, given an id, applies `tableOperation` to it, which takes
    // the lock of that context's part for the id. Tells whether there was such a context.
    template <class TableOperation>
    bool withIssuer(TableOperation&& tableOperation) const {
        if (address == 0) return false;
        const detail::RegistryReader reader(address);
        JsCallingContext* issuer = ownedAt(address);
        if (!issuer) return false;
        if (hasId) tableOperation(*issuer);
        return true;
    }
    // For a function object that names no live context of this library.
    std::shared_ptr<JsCallingContext> answering() const {
        std::shared_ptr<JsCallingContext> current = JsCallingContext::current();
        if (!current) throw std::invalid_argument("Invalid context id:" + detail::showNul(text()));
        requireId();
        return current;
    }
};

JsCallingContext::FunctionObjectParts JsCallingContext::readFunctionObject(const json& value) {
    const json* tag = value.is_object() ? detail::member(value, "$$type") : nullptr;
    if (!tag || !tag->is_string() || tag->get_ref<const std::string&>() != FunctionTypeStr) {
        throw std::invalid_argument("Object is not a function");
    }
    FunctionObjectParts parts;
    const json* context = detail::member(value, "context");
    if (context && context->is_string()) {
        parts.contextText = &context->get_ref<const std::string&>();
        parts.address = addressOf(*parts.contextText);
    }
    const json* id = detail::member(value, "id");
    parts.hasId = id && detail::readId(*id, parts.id);
    return parts;
}

bool JsCallingContext::isWrappedFunction(const json& value) {
    if (!value.is_object()) return false;
    const auto tag = value.find("$$type");
    return tag != value.end() && tag->is_string() &&
           tag->get_ref<const std::string&>() == FunctionTypeStr && value.contains("id") &&
           value.contains("context");
}

// The errors come in the order of the reading: the context first, then the id.
JsCallingContext::Function JsCallingContext::getFunction(const json& functionObject) {
    const FunctionObjectParts parts = readFunctionObject(functionObject);
    StoredFunction now;
    StoredSubscriptionFunction later;
    if (parts.withIssuer(
            [&](JsCallingContext& issuer) { issuer.find(parts.id, now, later, true); })) {
        parts.requireId();
        return asFunction(now, later);
    }
    return parts.answering()->getFunction(parts.text(), parts.id);
}

JsCallingContext::SubscriptionFunction JsCallingContext::getSubscriptionFunction(
    const json& functionObject) {
    const FunctionObjectParts parts = readFunctionObject(functionObject);
    StoredFunction now;
    StoredSubscriptionFunction later;
    if (parts.withIssuer(
            [&](JsCallingContext& issuer) { issuer.find(parts.id, now, later, false); })) {
        parts.requireId();
        return asSubscriptionFunction(now, later);
    }
    return parts.answering()->getSubscriptionFunction(parts.text(), parts.id);
}

void JsCallingContext::removeFunction(const json& functionObject) {
    const FunctionObjectParts parts = readFunctionObject(functionObject);
    // Destroyed on return, after the lock was released.
    StoredFunction removed;
    StoredSubscriptionFunction removedLater;
    if (parts.withIssuer(
            [&](JsCallingContext& issuer) { issuer.extract(parts.id, removed, removedLater); })) {
        parts.requireId();
        return;
    }
    parts.answering()->removeFunction(parts.text(), parts.id);
}

JsCallingContext::Caller JsCallingContext::caller() {
    return [](const std::string& name, const json&, std::function<void(const json&)>,
              std::function<void(std::exception&)> reject) {
        FunctionNotFoundException notFound("default", name);
        reject(notFound);
    };
}

lumo::subscription<json> JsCallingContext::subscription(const std::string& name, const json& args) {
    using Subscription = lumo::subscription<json>;
    return Subscription(Subscription::SimpleStarter(
        [call = caller(), name, args](Subscription::ResolveCallback resolve,
                                      Subscription::Reject reject) {
            call(name, args, std::move(resolve), std::move(reject));
        }));
}

}  // namespace lumo

namespace std {

void to_json(lumo::json& target, const function<lumo::json(const lumo::json&)>& fn) {
    lumo::detail::registerWithCurrentContext(target, fn);
}

void to_json(lumo::json& target,
             const function<lumo::subscription<lumo::json>(const lumo::json&)>& fn) {
    lumo::detail::registerWithCurrentContext(target, fn);
}

void from_json(const lumo::json& source, function<lumo::json(const lumo::json&)>& fn) {
    fn = lumo::JsCallingContext::getFunction(source);
}

void from_json(const lumo::json& source,
               function<lumo::subscription<lumo::json>(const lumo::json&)>& fn) {
    fn = lumo::JsCallingContext::getSubscriptionFunction(source);
}

}  // namespace std
