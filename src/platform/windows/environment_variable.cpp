#include "platform/environment_variable.hpp"

#include <optional>
#include <vector>

#include <windows.h>

#include "platform/windows/wide_text.hpp"

namespace lumo::detail::platform {

std::string environmentVariable(const char* name) {
    const std::optional<std::wstring> wideName = wideFromUtf8(name);
    if (!wideName || wideName->empty()) return std::string();
    // The process's own block, which SetEnvironmentVariableW and the runtime's _putenv both
    // change. Asked again if it grew meanwhile.
    std::vector<wchar_t> value(256);
    for (;;) {
        const DWORD length = GetEnvironmentVariableW(wideName->c_str(), value.data(),
                                                     static_cast<DWORD>(value.size()));
        if (length == 0) return std::string();
        if (length < value.size()) return utf8FromWide(value.data(), length);
        value.resize(length);
    }
}

}  // namespace lumo::detail::platform
