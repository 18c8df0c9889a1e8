#include "platform/output_file.hpp"

#include <optional>

#include "platform/windows/wide_text.hpp"

namespace lumo::detail::platform {

std::unique_ptr<std::ofstream> openOutputFile(const std::string& name) {
    const std::optional<std::wstring> wide = wideFromUtf8(name);
    if (!wide) return nullptr;
    // The runtime opens it without a share mode that would lock others out.
    auto file = std::make_unique<std::ofstream>(wide->c_str(), std::ios::out | std::ios::trunc);
    if (!file->is_open()) return nullptr;
    return file;
}

}  // namespace lumo::detail::platform
