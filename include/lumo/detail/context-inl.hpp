// The template bodies of lumo/context.hpp, which includes it last; include that instead.
#pragma once

#include <nlohmann/json.hpp>  // the bodies return json values

#include <utility>

#include "lumo/detail/callable_traits.hpp"

namespace lumo {

template <class Callable, detail::IfOtherJsonCallable<Callable>>
json JsCallingContext::addFunction(Callable&& fn) {
    return addFunction(detail::toJsonFunction(std::forward<Callable>(fn)));
}

}  // namespace lumo
