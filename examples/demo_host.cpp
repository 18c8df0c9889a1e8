// A stand-in for a JavaScript host: registers a few modules, then answers one JSON request
// per line of standard input with one result envelope per line of standard output.
//
//   demo_host [--echo] < requests.jsonl
//
// --echo also writes each request, prefixed with "> ", before its envelope.

#include <iostream>
#include <string>

#include "demo_modules.hpp"
#include "lumo/lumo.hpp"

int main(int argc, char** argv) {
    const bool echo = argc > 1 && std::string(argv[1]) == "--echo";
    auto manager = lumo::JsModuleManager::getJsModuleManager();
    demo::registerModules(*manager);

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (echo) std::cout << "> " << line << '\n';
        // Replace bytes that are not UTF-8 (a parse error may quote them) instead of throwing.
        std::cout << lumo::invokeJsFunction(line).dump(-1, ' ', false,
                                                       lumo::json::error_handler_t::replace)
                  << std::endl;
    }
    return 0;
}
