#include "platform/regular_file.hpp"

#include <cstddef>
#include <utility>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "platform/windows/wide_text.hpp"

namespace lumo::detail::platform {

namespace {

class Descriptor {
public:
    explicit Descriptor(int opened) : fd(opened) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::_close(fd);
    }
    int fd;
};

bool isRegular(const struct _stat64& status) {
    return (status.st_mode & _S_IFMT) == _S_IFREG;
}

}  // namespace

std::optional<std::string> readRegularFile(const std::string& path) {
    // Checked before opening, since opening a device such as CON has effects of its own; and
    // again on what was opened, should the path have changed meanwhile.
    const std::optional<std::wstring> name = wideFromUtf8(path);
    if (!name) return std::nullopt;
    struct _stat64 status;
    if (::_wstat64(name->c_str(), &status) != 0 || !isRegular(status)) return std::nullopt;
    Descriptor file(::_wopen(name->c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
    if (file.fd < 0) return std::nullopt;
    if (::_fstat64(file.fd, &status) != 0 || !isRegular(status)) return std::nullopt;

    // One byte more than the size, so that the read that finds the end needs no growing.
    std::string content(static_cast<std::size_t>(status.st_size) + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == content.size()) content.resize(content.size() * 2);
        const std::size_t room = content.size() - filled;
        const int got = ::_read(file.fd, &content[filled],
                                static_cast<unsigned>(room < 0x40000000 ? room : 0x40000000));
        if (got == 0) break;
        if (got < 0) return std::nullopt;
        filled += static_cast<std::size_t>(got);
    }
    content.resize(filled);
    return std::optional<std::string>(std::move(content));
}

}  // namespace lumo::detail::platform
