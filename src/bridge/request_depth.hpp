// The nesting limit of the values that the bridge takes from a host.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lumo/common.hpp"

namespace lumo::detail {

enum class ParseOutcome { ok, malformed, tooDeep };
// Strict JSON stopped at `levels` (the outer value counting as one), for a limit other than the
// process-wide one. On `malformed`, `error` holds the parser's message.
ParseOutcome parseMessage(std::string_view text, std::size_t levels, json& result,
                          std::string& error);

// Throws the JsException of parseRequest for a value built by the caller that nests too deep.
// Iterative: the value may be as deep as its builder could make it.
void checkRequestDepth(const json& value);

}  // namespace lumo::detail
