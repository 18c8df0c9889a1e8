/*
 * Registers a function in module m, then calls it through JSON text; registering first lets the
 * name resolve.
 */
#include <iostream>

#include <lumo/lumo.hpp>

int main() {
    lumo::JsModuleManager::getJsModuleManager()->createModule("m")->addJsonWrappedFunction(
        "add", [](const lumo::json& a) -> lumo::json { return a[0].get<int>() + a[1].get<int>(); });
    std::cout << lumo::invokeJsFunction(R"({"moduleName":"m","funcName":"add","args":[2,3]})")
              << '\n';
}
