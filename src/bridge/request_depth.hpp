// The nesting limit of the values that the bridge takes from a host.
#pragma once

#include <string>

#include "lumo/common.hpp"

namespace lumo::detail {

// Parses `text` strictly, as json::parse does, but throws JsException as soon as the value
// nests deeper than maxRequestDepth().
json parseRequest(const std::string& text);

// Throws the same JsException for a value built by the caller that nests too deep. Iterative:
// the value may be as deep as its builder could make it.
void checkRequestDepth(const json& value);

}  // namespace lumo::detail
