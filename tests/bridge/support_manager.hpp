#pragma once

#include "lumo/bridge.hpp"

// A manager of the test's own, so that tests do not share the process-wide registry.
struct LocalManager : lumo::JsModuleManager {
    LocalManager() = default;
};
