#include <codecvt>
#include <cstdint>
#include <cwchar>
#include <locale>
#include <type_traits>
#include <vector>

#include "lumo/util.hpp"

namespace lumo {

// wstring_convert and codecvt_utf8 are deprecated since C++17 but have no standard successor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// A 16-bit wchar_t holds UTF-16, with surrogate pairs above U+FFFF; a 32-bit one code points.
using Utf8Converter =
    std::wstring_convert<std::conditional_t<sizeof(wchar_t) == 2, std::codecvt_utf8_utf16<wchar_t>,
                                            std::codecvt_utf8<wchar_t>>>;

// UTF-8 has no form for a surrogate, yet the converters decode one, alone or as half of an
// encoded pair (which UTF-16 would then hold as a valid pair). 0xED is always a lead byte, and
// its sequences from 0xED 0xA0 on are those of U+D800 to U+DFFF.
bool hasEncodedSurrogate(const std::string& text) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) == 0xED &&
            static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
            return true;
        }
    }
    return false;
}

// A surrogate that is not half of a pair; in 32-bit wide text every surrogate is one.
bool hasLoneSurrogate(const std::wstring& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto unit = static_cast<std::uint32_t>(text[i]);
        if (unit < 0xD800 || unit > 0xDFFF) continue;
        const bool high = unit < 0xDC00;
        if (sizeof(wchar_t) != 2 || !high || i + 1 == text.size()) return true;
        const auto next = static_cast<std::uint32_t>(text[i + 1]);
        if (next < 0xDC00 || next > 0xDFFF) return true;
        ++i;
    }
    return false;
}

}  // namespace

std::wstring toWString(const std::string& text) {
    if (hasEncodedSurrogate(text)) throw std::range_error("bad conversion");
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
    if (hasLoneSurrogate(text)) throw std::range_error("bad conversion");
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
