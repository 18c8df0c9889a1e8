/*
 * Fills a string from the system's random generator and throws if that fails.
 */
#include "platform/random_bytes.hpp"

#include <stdexcept>

#include <windows.h>

#include <bcrypt.h>

namespace lumo::detail::platform {

std::string randomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    // The null algorithm handle goes with the system-preferred flag; a negative status is an
    // error.
    const NTSTATUS status =
        BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(count),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) throw std::runtime_error("the system's random source failed");
    return bytes;
}

}  // namespace lumo::detail::platform
