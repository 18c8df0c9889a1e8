// The demo's modules, shared by the demo host and the request fuzzer.
#pragma once

#include "lumo/bridge.hpp"

namespace demo {

// "calc": sum, subtract, divide, their asynchronous twins sumLater and divideLater, and the
// variable pi; "text": upper, split, expand.
void registerModules(lumo::JsModuleManager& manager);

}  // namespace demo
