/*
 * Fills a string from getrandom, retrying when a signal interrupts it.
 */
#include "platform/random_bytes.hpp"

#include <cerrno>
#include <stdexcept>

#include <sys/random.h>

namespace lumo::detail::platform {

std::string randomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::getrandom(&bytes[filled], count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("the system's random source failed");
        }
        // A call may deliver less than asked: with 300 wanted and 256 got, the next asks for 44.
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

}  // namespace lumo::detail::platform
