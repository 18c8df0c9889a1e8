/*
 * Converts between UTF-8 and UTF-16 with two system calls each way, one to measure and one to fill
 * a string of that size. Malformed UTF-8 gives no value, while the other direction returns an
 * empty string on failure.
 */
#include "platform/windows/wide_text.hpp"

#include <climits>

#include <windows.h>

namespace lumo::detail::platform {

std::optional<std::wstring> wideFromUtf8(const std::string& text) {
    // The system call fails on a length of zero, which would make empty text look malformed.
    if (text.empty()) return std::wstring();
    if (text.size() > INT_MAX) return std::nullopt;
    const int length = static_cast<int>(text.size());
    const int needed =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (needed <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), needed);
    return wide;
}

std::string utf8FromWide(const wchar_t* text, std::size_t length) {
    // The call takes an int length, so longer text is turned away before the cast.
    if (length == 0 || length > INT_MAX) return std::string();
    const int wideLength = static_cast<int>(length);
    // Without WC_ERR_INVALID_CHARS a lone surrogate is replaced rather than refused.
    const int needed =
        WideCharToMultiByte(CP_UTF8, 0, text, wideLength, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return std::string();
    std::string utf8(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, wideLength, utf8.data(), needed, nullptr, nullptr);
    return utf8;
}

}  // namespace lumo::detail::platform
