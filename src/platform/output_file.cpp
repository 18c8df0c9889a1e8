/*
 * Creates or empties the named file and reports a failed open as a null pointer.
 */
#include "platform/output_file.hpp"

namespace lumo::detail::platform {

std::unique_ptr<std::ofstream> openOutputFile(const std::string& name) {
    auto file = std::make_unique<std::ofstream>(name, std::ios::out | std::ios::trunc);
    if (!file->is_open()) return nullptr;
    return file;
}

}  // namespace lumo::detail::platform
