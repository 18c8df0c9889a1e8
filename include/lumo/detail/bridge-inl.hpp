// The template bodies of lumo/bridge.hpp, which includes it last; include that instead.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "lumo/detail/callable_traits.hpp"

namespace lumo {

template <class Callable, detail::IfOtherJsonCallable<Callable>>
JsFunctionContainer& JsFunctionContainer::addFunction(const std::string& name,
                                                      Callable&& function) {
    return addFunction(name, detail::toJsonFunction(std::forward<Callable>(function)));
}

template <class Callable, detail::IfOtherJsonCallable<Callable>>
std::shared_ptr<JsModule> JsModule::addJsonWrappedFunction(const std::string& name,
                                                           Callable&& function) {
    return addJsonWrappedFunction(name, detail::toJsonFunction(std::forward<Callable>(function)));
}

}  // namespace lumo
