// The answers of "modules" and "functions": what the registered modules offer.
#pragma once

#include "lumo/common.hpp"

namespace lumo::detail {

// Sorted module names.
json listModules();
// {module: {function: {"async": bool, "documentation": JSON text}}}, "help" left out; the
// documentation is there when the function has an entry of its own.
json listFunctions();

}  // namespace lumo::detail
