// Loads a module library and calls it: its registrations reach this process's manager.
#include <dlfcn.h>

#include <iostream>

#include <lumo/lumo.hpp>

int main(int argc, char** argv) {
    if (argc != 2 || !dlopen(argv[1], RTLD_NOW | RTLD_LOCAL)) {
        std::cerr << "cannot load module: " << (argc == 2 ? dlerror() : "no path") << '\n';
        return 1;
    }
    std::cout << lumo::invokeJsFunction(R"({"moduleName":"loaded","funcName":"twice","args":[21]})")
              << '\n';
}
