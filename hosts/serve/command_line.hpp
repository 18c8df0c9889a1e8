// What the message hosts' programs (lumo-serve, lumo-webview) read from their command lines
// alike: the connection's limits, and the module libraries loaded at start.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "lumo/host.hpp"

namespace lumo_serve {

// The limit that `option` (--max-message-bytes, --max-depth, --max-calls) sets, or null.
std::size_t* limitOption(const std::string& option, lumo::ConnectionLimits& limits);
// A whole decimal number, no sign.
bool readCount(const char* text, std::size_t& value);

// Loads each library and keeps it loaded, so that its static initializers register its
// modules; false, with a line "PROGRAM: cannot load ..." on standard error, at the first that
// does not load.
bool loadLibraries(const std::vector<std::string>& paths, const char* program);

}  // namespace lumo_serve
