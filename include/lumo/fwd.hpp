// Declarations of the library's main types and of lumo::json, for headers that only name them.
// lumo::json is declared, not defined: include lumo/common.hpp, or the header of the family
// that works with it, to build or read JSON values.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "lumo/macros.hpp"

namespace lumo {

using json = nlohmann::json;

template <class T>
class subscription;
class executor;
class timer_factory;

class JsFunctionContainer;
class JsModule;
class JsModuleManager;

class JsCallingContext;
class JsObject;

}  // namespace lumo
