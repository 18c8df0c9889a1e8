// Reading the process environment: wide on Windows, bytes elsewhere.
#pragma once

#include <string>

namespace lumo::detail::platform {

// The value of the environment variable `name`, empty when it is not set. On Windows both are
// UTF-8, a lone surrogate of the value becomes U+FFFD, and a name that is not valid UTF-8 is
// not set.
std::string environmentVariable(const char* name);

}  // namespace lumo::detail::platform
