// Reading one message: strict JSON, stopped at the connection's nesting limit.
#pragma once

#include <cstddef>
#include <string_view>

#include "lumo/common.hpp"

namespace lumo::detail {

enum class ParseOutcome { ok, malformed, tooDeep };

// `levels` counts the message object as one level, as the request limit does. On `malformed`,
// `error` holds the parser's message.
ParseOutcome parseMessage(std::string_view text, std::size_t levels, json& result,
                          std::string& error);

}  // namespace lumo::detail
