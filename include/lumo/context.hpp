// Calling contexts: native callables and objects that cross the bridge as JSON values.
#pragma once

#include "lumo/common.hpp"

namespace lumo {

class JsCallingContext;
class JsObject;

}  // namespace lumo
