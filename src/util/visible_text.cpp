/*
 * Makes strings fit to echo: one function spells out NUL bytes, the other replaces ill-formed
 * UTF-8, and neither calls the other. The UTF-8 repair first scans up to the first bad byte and
 * returns a plain copy if it meets none. Otherwise it keeps the good prefix and walks on from
 * there, with sequenceAt telling it how far to step and whether to copy or replace.
 */
#include "util/visible_text.hpp"

#include <cstddef>

namespace lumo::detail {

std::string showNul(const std::string& text) {
    if (text.find('\0') == std::string::npos) return text;
    std::string shown;
    // Each NUL adds five bytes, so the spare eight cover one of them; further ones may make the
    // string grow.
    shown.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\0') {
            shown += "\\u0000";
        } else {
            shown += c;
        }
    }
    return shown;
}

namespace {

// Length of the well-formed sequence at `at`, or 0 with `bad` set to the bytes of its maximal
// ill-formed prefix (at least 1), as the Unicode standard counts them for U+FFFD.
std::size_t sequenceAt(const std::string& text, std::size_t at, std::size_t& bad) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    bad = 1;
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= text.size()) return 0;
        const unsigned char next = byte(at + i);
        if (next < low || next > high) return 0;
        // The narrowed range holds for the second byte alone. E0 80 fails against A0, while in E0
        // A0 80 the last byte is checked against 80 to BF.
        low = 0x80;
        high = 0xBF;
        // Counts the bytes accepted so far: E2 82 41 fails at 41 with bad at 2, so the caller
        // writes one U+FFFD and goes on at the 41.
        bad = i + 1;
    }
    return length;
}

}  // namespace

std::string validUtf8(const std::string& text) {
    std::size_t at = 0;
    std::size_t bad = 0;
    while (at < text.size()) {
        const std::size_t length = sequenceAt(text, at, bad);
        if (length == 0) break;
        at += length;
    }
    if (at == text.size()) return text;

    std::string repaired(text, 0, at);
    while (at < text.size()) {
        const std::size_t length = sequenceAt(text, at, bad);
        if (length == 0) {
            repaired += "\xEF\xBF\xBD";
            at += bad;
        } else {
            repaired.append(text, at, length);
            at += length;
        }
    }
    return repaired;
}

}  // namespace lumo::detail
