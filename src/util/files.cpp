#include "lumo/util.hpp"
#include "platform/regular_file.hpp"

namespace lumo {

// Only a regular file: a FIFO's open would wait for a writer, and a device such as /dev/zero
// never ends. Linux translates no line ends, so the bytes are the text.
std::string stringFromFile(const std::string& path) {
    return detail::platform::readRegularFile(path).value_or(std::string());
}

}  // namespace lumo
