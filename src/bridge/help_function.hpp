#pragma once

#include "lumo/bridge.hpp"

namespace lumo::detail {

// The built-in "help" of every container. A named type rather than a lambda, so that copy
// and move can find it inside the std::function and point it at the new container.
struct HelpFunction {
    static constexpr const char* name = "help";
    static constexpr const char* signature = "JSON help (string name)";
    static const char* const description;

    json operator()(const json& args) const;

    const JsFunctionContainer* container;
};

}  // namespace lumo::detail
