// A directory for the files the benchmarks write, removed when the program ends.
#pragma once

#include <string>

namespace bench {

const std::string& scratchDirectory();

}  // namespace bench
