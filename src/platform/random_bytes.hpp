// Random bytes from the operating system's source, for secrets such as a server's token.
#pragma once

#include <cstddef>
#include <string>

namespace lumo::detail::platform {

// `count` bytes from the system's cryptographic source; throws std::runtime_error when the
// source fails (never falls back to a weaker one).
std::string randomBytes(std::size_t count);

}  // namespace lumo::detail::platform
