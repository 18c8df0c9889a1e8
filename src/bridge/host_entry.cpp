#include "bridge/envelope_guard.hpp"
#include "lumo/bridge.hpp"

namespace lumo {

namespace {

template <class Request>
json answer(const Request& request) {
    return detail::answerWithEnvelope<json>(
        [&] { return successResult(JsModuleManager::getJsModuleManager()->invoke(request)); });
}

}  // namespace

json invokeJsFunction(const json& request) {
    return answer(request);
}

json invokeJsFunction(const std::string& request) {
    return answer(request);
}

lumo::subscription<json> subscriptionToJsFunction(const json& request) {
    using Subscription = lumo::subscription<json>;
    return detail::answerWithEnvelope<Subscription>([&] {
        Subscription inner = JsModuleManager::getJsModuleManager()->subscription(request);
        // Every outcome reaches the host as a resolved envelope; reject is never called.
        return Subscription(Subscription::SimpleStarter(
            [inner](Subscription::ResolveCallback resolve, Subscription::Reject) mutable {
                inner.then([resolve](json value) { resolve(successResult(std::move(value))); })
                    .error([resolve](std::exception& error) { resolve(failResult(error)); });
                // Without a handle of ours, nobody waits on it: its value moves into the
                // envelope uncopied.
                __implementation::_start_released(std::move(inner));
            }));
    });
}

}  // namespace lumo
