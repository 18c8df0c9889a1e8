// The library's text is UTF-8; the wide Windows interfaces take and give UTF-16. The narrow
// ones would go through the ANSI code page, which holds few of the characters UTF-8 can name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace lumo::detail::platform {

// Nothing when `text` is not valid UTF-8: no file or variable can have such a name.
std::optional<std::wstring> wideFromUtf8(const std::string& text);

// A lone surrogate, which Windows names and values may hold, becomes U+FFFD, so the result is
// always valid UTF-8.
std::string utf8FromWide(const wchar_t* text, std::size_t length);

}  // namespace lumo::detail::platform
