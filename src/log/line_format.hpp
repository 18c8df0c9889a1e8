// What the log line is written with.
#pragma once

#include <regex>
#include <string>

namespace lumo::detail {

// Finds compiler-made lambda call operators in function names, to write them short.
extern const std::regex lambdaNamePattern;
extern const std::string logSeparator;

}  // namespace lumo::detail
