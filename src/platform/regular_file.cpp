#include "platform/regular_file.hpp"

#include <cerrno>
#include <cstddef>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumo::detail::platform {

namespace {

class Descriptor {
public:
    explicit Descriptor(int opened) : fd(opened) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

}  // namespace

std::optional<std::string> readRegularFile(const std::string& path) {
    // Checked before opening, since opening some devices has effects of its own; and again on
    // what was opened, should the path have changed meanwhile. O_NONBLOCK keeps a FIFO's open
    // from waiting for a writer.
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd < 0) return std::nullopt;
    if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;

    // One byte more than the size, so that the read that finds the end needs no growing. Some
    // regular files (those of /proc) report no size and have content all the same.
    std::string content(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 4095) + 1,
                        '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == content.size()) content.resize(content.size() * 2);
        const ssize_t got = ::read(file.fd, &content[filled], content.size() - filled);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(got);
    }
    content.resize(filled);
    return std::optional<std::string>(std::move(content));
}

}  // namespace lumo::detail::platform
