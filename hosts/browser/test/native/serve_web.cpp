// `serve_web DIR [options] LIBRARY...`: the web transport's command line, for the browser tests
// of a build without lumo-serve.
#include <dlfcn.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "web_main.hpp"

int main(int argc, char** argv) {
    try {
        auto options =
            lumo::serve::parseWebOptions(std::vector<std::string>(argv + 1, argv + argc));
        for (const auto& library : options.libraries) {
            if (!::dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
                std::fprintf(stderr, "serve_web: %s\n", ::dlerror());
                return 1;
            }
        }
        return lumo::serve::runWeb(options);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "serve_web: %s\n%s", failure.what(), lumo::serve::webUsage());
        return 2;
    }
}
