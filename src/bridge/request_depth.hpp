// The nesting limit of the values that the bridge takes from a host.
#pragma once

#include <string>

#include "lumo/common.hpp"

namespace lumo::detail {

// Throws the JsException of parseRequest for a value built by the caller that nests too deep. Iterative:
// the value may be as deep as its builder could make it.
void checkRequestDepth(const json& value);

}  // namespace lumo::detail
