// The directory for the log benchmark's configuration and log files, removed when the program
// ends.
#pragma once

#include <string>

namespace bench {

const std::string& temporaryLogDirectory();

}  // namespace bench
