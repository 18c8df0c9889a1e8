#include "load_libraries.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace lumo_serve {

bool loadLibraries(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        // Kept loaded for the life of the process: its modules are registered process-wide.
        if (dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
            const char* reason = dlerror();
            std::fprintf(stderr, "lumo-serve: cannot load '%s': %s\n", path.c_str(),
                         reason ? reason : "unknown error");
            return false;
        }
    }
    return true;
}

}  // namespace lumo_serve
