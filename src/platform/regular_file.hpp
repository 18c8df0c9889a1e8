// Reading a whole file without ever waiting on a FIFO or a device.
#pragma once

#include <optional>
#include <string>

namespace lumo::detail::platform {

// The content of `path` if it names a regular file that can be read, else nothing. A FIFO,
// a device, a directory or a socket reads as nothing, at once: opening one could block, and
// reading one might never end. The content is read into one buffer of the file's size. On
// Windows `path` is UTF-8, and a path that is not valid UTF-8 names nothing.
std::optional<std::string> readRegularFile(const std::string& path);

}  // namespace lumo::detail::platform
