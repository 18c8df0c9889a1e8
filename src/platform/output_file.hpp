// Opening the log output: the system's names are wide on Windows, bytes elsewhere.
#pragma once

#include <fstream>
#include <memory>
#include <string>

namespace lumo::detail::platform {

// `name` opened for writing, its former content discarded, or null when it cannot be opened.
// Other readers and writers are not locked out. On Windows `name` is UTF-8, and a name that is
// not valid UTF-8 cannot be opened.
std::unique_ptr<std::ofstream> openOutputFile(const std::string& name);

}  // namespace lumo::detail::platform
