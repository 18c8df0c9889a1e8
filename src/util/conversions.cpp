#include <codecvt>
#include <cwchar>
#include <locale>
#include <vector>

#include "lumo/util.hpp"

namespace lumo {

// wstring_convert and codecvt_utf8 are deprecated since C++17 but have no standard successor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using Utf8Converter = std::wstring_convert<std::codecvt_utf8<wchar_t>>;

}  // namespace

std::wstring toWString(const std::string& text) {
    Utf8Converter converter;
    try {
        std::wstring result = converter.from_bytes(text);
        // libstdc++ drops a sequence cut short at the end instead of failing.
        if (converter.converted() == text.size()) return result;
    } catch (const std::range_error&) {
    }
    throw std::range_error("bad conversion");
}

std::string toString(const std::wstring& text) {
    Utf8Converter converter;
    try {
        std::string result = converter.to_bytes(text);
        if (converter.converted() == text.size()) return result;
    } catch (const std::range_error&) {
    }
    throw std::range_error("bad conversion");
}

#pragma GCC diagnostic pop

std::wstring toWideChar(const std::string& text) {
    const char* source = text.c_str();
    std::mbstate_t state{};
    const std::size_t length = std::mbsrtowcs(nullptr, &source, 0, &state);
    if (length == static_cast<std::size_t>(-1)) throw std::range_error("bad conversion");

    std::vector<wchar_t> buffer(length + 1, L'\0');
    source = text.c_str();
    state = std::mbstate_t{};
    std::mbsrtowcs(buffer.data(), &source, buffer.size(), &state);
    return std::wstring(buffer.data());
}

}  // namespace lumo
