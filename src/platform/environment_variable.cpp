/*
 * Copies getenv's result, since the pointer may not outlast a later change to the environment.
 */
#include "platform/environment_variable.hpp"

#include <cstdlib>

namespace lumo::detail::platform {

std::string environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace lumo::detail::platform
