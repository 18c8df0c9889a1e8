// Calls for the entry points that own the arguments they pass, having parsed them from text.
#pragma once

#include <string>

#include "lumo/bridge.hpp"

namespace lumo::detail {

// As container.invoke(name, args), but a function that takes its arguments by value receives
// `args` moved.
json invokeOwned(JsFunctionContainer& container, const std::string& name, json&& args);
// As container.subscription(name, args), with the same for its synchronous functions.
lumo::subscription<json> subscriptionOwned(JsFunctionContainer& container, const std::string& name,
                                           json&& args);

}  // namespace lumo::detail
