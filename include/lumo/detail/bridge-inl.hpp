// The template bodies of lumo/bridge.hpp, which includes it last; include that instead.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "lumo/detail/callable_traits.hpp"
#include "lumo/detail/subscription_values.hpp"

namespace lumo {

namespace detail {

// A synchronous function that takes its arguments by value. Stored in the function table, it
// is called with a const reference and copies them, like any other; the text entry points,
// which own the parsed request, find it by its type and move the arguments in instead.
class TakingFunction {
public:
    explicit TakingFunction(std::function<json(json&&)> function) : body(std::move(function)) {}

    json operator()(const json& args) const { return body(json(args)); }
    json operator()(json&& args) const { return body(std::move(args)); }

private:
    std::function<json(json&&)> body;
};

template <class Callable>
inline constexpr bool takesArgumentsByValue =
    std::is_same_v<typename SoleParameter<std::decay_t<Callable>>::type, json> ||
    std::is_same_v<typename SoleParameter<std::decay_t<Callable>>::type, json&&>;

template <class Callable>
auto toTableFunction(Callable&& function) {
    if constexpr (takesArgumentsByValue<Callable> &&
                  !isSubscription<CallResult<Callable, const json&>>) {
        return JsonFunction(TakingFunction(std::forward<Callable>(function)));
    } else {
        return toJsonFunction(std::forward<Callable>(function));
    }
}

}  // namespace detail

template <class Callable, detail::IfOtherJsonCallable<Callable>>
JsFunctionContainer& JsFunctionContainer::addFunction(const std::string& name,
                                                      Callable&& function) {
    return addFunction(name, detail::toTableFunction(std::forward<Callable>(function)));
}

template <class Callable, detail::IfOtherJsonCallable<Callable>>
std::shared_ptr<JsModule> JsModule::addJsonWrappedFunction(const std::string& name,
                                                           Callable&& function) {
    return addJsonWrappedFunction(name, detail::toTableFunction(std::forward<Callable>(function)));
}

}  // namespace lumo
