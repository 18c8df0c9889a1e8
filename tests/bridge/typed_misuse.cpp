// Must not compile: a typed parameter of a type that the JSON library cannot read.
#include "lumo/typed.hpp"

struct NotJson {};

void registerMisuse() {
    lumo::JsModuleManager::getJsModuleManager()->createModule("misuse")->addTypedFunction(
        "f", [](NotJson) { return 1; });
}
