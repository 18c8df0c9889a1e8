// Module libraries loaded at start: their static initializers register their modules.
#pragma once

#include <string>
#include <vector>

namespace lumo_serve {

// Loads each library and keeps it loaded; false, with a line on standard error, at the first
// that does not load.
bool loadLibraries(const std::vector<std::string>& paths);

}  // namespace lumo_serve
