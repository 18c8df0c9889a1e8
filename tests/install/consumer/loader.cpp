// Loads a module library and calls it: its registrations reach this process's manager. Unloading
// it leaves it loaded.
#include <dlfcn.h>

#include <iostream>

#include <lumo/lumo.hpp>

int main(int argc, char** argv) {
    void* library = argc == 2 ? dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (library == nullptr) {
        std::cerr << "cannot load module: " << (argc == 2 ? dlerror() : "no path") << '\n';
        return 1;
    }
    const char* request = R"({"moduleName":"loaded","funcName":"twice","args":[21]})";
    const auto answer = lumo::invokeJsFunction(request);
    if (dlclose(library) != 0 || dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) == nullptr) {
        std::cerr << "the module library was unloaded\n";
        return 1;
    }
    std::cout << answer << '\n';
}
