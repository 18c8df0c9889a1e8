/*
 * Implements the bridge's exceptions, which carry one finished message each. The not-found types
 * only put together a kind and a name; their common base formats the text, and what() exposes the
 * stored string.
 */
#include <utility>

#include "lumo/bridge.hpp"
#include "util/visible_text.hpp"

namespace lumo {

JsException::JsException(const std::string& text) : message(text) {}
JsException::JsException(const JsException& other) = default;
// Moving std::string leaves the source unspecified; the moved-from exception must read empty.
JsException::JsException(JsException&& other) noexcept
    : std::exception(other), message(std::exchange(other.message, {})) {}
JsException& JsException::operator=(const JsException& other) = default;
JsException& JsException::operator=(JsException&& other) noexcept {
    if (this != &other) message = std::exchange(other.message, {});
    return *this;
}
JsException::~JsException() = default;

// The pointer is valid only while this exception lives and its message is not assigned or moved
// away.
const char* JsException::what() const noexcept {
    return message.c_str();
}

// The text goes through showNul before it is stored, since what() returns a C string, which ends
// at the first NUL.
ObjectNotFoundException::ObjectNotFoundException(const std::string& kind, const std::string& name)
    : JsException(detail::showNul(kind + " '" + name + "' not found")) {}

ModuleNotFoundException::ModuleNotFoundException(const std::string& moduleName)
    : ObjectNotFoundException("Module", moduleName) {}

// Container "math" and function "add" are reported as Function 'math.add' not found.
FunctionNotFoundException::FunctionNotFoundException(const std::string& containerId,
                                                     const std::string& functionName)
    : ObjectNotFoundException("Function", containerId + "." + functionName) {}

JsonFieldNotFoundException::JsonFieldNotFoundException(const std::string& fieldName)
    : ObjectNotFoundException("Wrong JSON argument format: Field", fieldName) {}

}  // namespace lumo
