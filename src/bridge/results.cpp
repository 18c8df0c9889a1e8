#include "lumo/bridge.hpp"
#include "lumo/util.hpp"
#include "util/visible_text.hpp"

namespace lumo {

json successResult(json&& result) {
    // Built member by member: an initializer list would copy each value once more.
    json envelope(json::value_t::object);
    envelope.emplace("success", true);
    envelope.emplace("result", std::move(result));
    result = nullptr;
    return envelope;
}

// A null text would be undefined behaviour in std::string; it reads as empty instead.
json failResult(const char* message) {
    return failResult(std::string(message ? message : ""));
}

// Whole, NULs included, and valid UTF-8, so that a host's dump() of the envelope never throws.
json failResult(const std::string& message) {
    json envelope(json::value_t::object);
    envelope.emplace("message", detail::validUtf8(message));
    envelope.emplace("success", false);
    return envelope;
}

json failResult(const std::exception& error) {
    return failResult(error.what());
}

namespace JSON {

bool hasField(const json& value, const char* key) {
    return value.is_object() && value.contains(key);
}

namespace __implementation {

void check_arg_is_array(const json& value) {
    if (!value.is_array()) throw json::type_error::create(5202, "Expected array argument", nullptr);
}

void check_arg_is_object(const json& value) {
    if (!value.is_object()) {
        throw json::type_error::create(5201, "Expected object argument", nullptr);
    }
}

void check_function_args_size(std::size_t supplied, std::size_t expected) {
    if (supplied >= expected) return;
    throw json::out_of_range::create(
        5101,
        vsprintf("too few arguments in function call, expected %zu, supplied %zu", expected,
                 supplied),
        nullptr);
}

}  // namespace __implementation
}  // namespace JSON
}  // namespace lumo
