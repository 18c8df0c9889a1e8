// The library's macros and the complete JSON value type, lumo::json. Headers that only name
// json include lumo/fwd.hpp instead; this one is for code that builds or reads JSON values.
#pragma once

#include <nlohmann/json.hpp>

#include "lumo/fwd.hpp"
#include "lumo/macros.hpp"
