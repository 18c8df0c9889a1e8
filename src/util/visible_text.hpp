// Host text made safe to echo in messages.
#pragma once

#include <string>

namespace lumo::detail {

// A NUL becomes the six characters \u0000, so that a what() text is not cut there.
std::string showNul(const std::string& text);

// Valid UTF-8: each maximal ill-formed subsequence becomes U+FFFD, the rest is kept as it is.
std::string validUtf8(const std::string& text);

}  // namespace lumo::detail
