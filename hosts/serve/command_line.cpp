/*
 * Turns option names and number texts into connection limits and loads the module libraries,
 * reporting failure through return values and leaving the exit to the caller.
 */
#include "command_line.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace lumo_serve {

// The pointer leads into `limits`, so a count stored through it sets the limit directly.
std::size_t* limitOption(const std::string& option, lumo::ConnectionLimits& limits) {
    if (option == "--max-message-bytes") return &limits.maxMessageBytes;
    if (option == "--max-depth") return &limits.maxDepth;
    if (option == "--max-calls") return &limits.maxCallsInFlight;
    return nullptr;
}

// Leaves `value` alone on failure. Empty text and "12k" fail; "-5" needs its own test because
// strtoull would wrap it to a huge number.
bool readCount(const char* text, std::size_t& value) {
    char* end = nullptr;
    const unsigned long long number = std::strtoull(text, &end, 10);
    if (!*text || *end || text[0] == '-') return false;
    value = static_cast<std::size_t>(number);
    return true;
}

bool loadLibraries(const std::vector<std::string>& paths, const char* program) {
    for (const std::string& path : paths) {
        // Kept loaded for the life of the process: its modules are registered process-wide.
        if (dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
            const char* reason = dlerror();
            std::fprintf(stderr, "%s: cannot load '%s': %s\n", program, path.c_str(),
                         reason ? reason : "unknown error");
            return false;
        }
    }
    return true;
}

}  // namespace lumo_serve
