// The module that lumo-serve's tests load: answers now and later, a call of the client's
// function from a pool thread, and prints that must not reach the protocol's output.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include <lumo/lumo.hpp>

namespace {

using lumo::json;
using Sub = lumo::subscription<json>;

const bool registered = [] {
    auto module = lumo::JsModuleManager::getJsModuleManager()->createModule("serve");
    module->addTypedFunction("sum", [](double a, double b) { return a + b; }, {"a", "b"});
    module->addFunction("later", [](const json& args) -> Sub {
        json value = args.at(0);
        return Sub([value](Sub::ResolveCallback resolve, Sub::Reject) {
            lumo::executor::asynchronous()->run([value, resolve] {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                resolve(value);
            });
        });
    });
    module->addFunction("forever", [](const json&) -> Sub {
        return Sub([](Sub::ResolveCallback, Sub::Reject) {});
    });
    module->addFunction("callBack", [](const json& args) -> json {
        lumo::JsCallingContext::Function fn = args.at(0);
        return fn(json::array({args.at(1)}));
    });
    module->addFunction("chatty", [](const json&) -> json {
        std::printf("printed\n");
        std::fflush(stdout);
        std::cout << "streamed" << std::endl;
        return "said";
    });
    return true;
}();

}  // namespace
