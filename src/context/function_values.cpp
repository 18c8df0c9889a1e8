#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "lumo/bridge.hpp"
#include "lumo/context.hpp"

namespace lumo {

namespace detail {
namespace {

// A function object as read by the resolution: either the live context it names, or the
// current context that answers for it through its hooks.
struct FunctionReference {
    std::shared_ptr<JsCallingContext> issuer;
    std::shared_ptr<JsCallingContext> current;
    std::string contextText;
    unsigned id = 0;
};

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

FunctionReference readFunctionObject(const json& value) {
    FunctionReference reference;
    const auto tag = value.is_object() ? value.find("$$type") : value.end();
    if (!value.is_object() || tag == value.end() || !tag->is_string() ||
        tag->get_ref<const std::string&>() != JsCallingContext::FunctionTypeStr) {
        throw std::invalid_argument("Object is not a function");
    }
    const auto context = value.find("context");
    if (context != value.end() && context->is_string()) {
        reference.contextText = context->get<std::string>();
        reference.issuer = JsCallingContext::fromString(reference.contextText);
    }
    if (!reference.issuer) {
        reference.current = JsCallingContext::current();
        if (!reference.current) {
            throw std::invalid_argument("Invalid context id:" + reference.contextText);
        }
    }
    const auto id = value.find("id");
    if (id == value.end() || !readId(*id, reference.id)) {
        throw std::invalid_argument("Missing function id");
    }
    return reference;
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

using detail::FunctionReference;
using detail::readFunctionObject;

bool JsCallingContext::isWrappedFunction(const json& value) {
    if (!value.is_object()) return false;
    const auto tag = value.find("$$type");
    return tag != value.end() && tag->is_string() &&
           tag->get_ref<const std::string&>() == FunctionTypeStr && value.contains("id") &&
           value.contains("context");
}

JsCallingContext::Function JsCallingContext::getFunction(const json& functionObject) {
    FunctionReference reference = readFunctionObject(functionObject);
    if (reference.issuer) return reference.issuer->getFunction(reference.id);
    return reference.current->getFunction(reference.contextText, reference.id);
}

JsCallingContext::SubscriptionFunction JsCallingContext::getSubscriptionFunction(
    const json& functionObject) {
    FunctionReference reference = readFunctionObject(functionObject);
    if (reference.issuer) return reference.issuer->getSubscriptionFunction(reference.id);
    return reference.current->getSubscriptionFunction(reference.contextText, reference.id);
}

void JsCallingContext::removeFunction(const json& functionObject) {
    FunctionReference reference = readFunctionObject(functionObject);
    if (reference.issuer) {
        reference.issuer->removeFunction(reference.id);
    } else {
        reference.current->removeFunction(reference.contextText, reference.id);
    }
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
