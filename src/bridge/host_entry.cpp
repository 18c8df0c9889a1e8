#include "lumo/bridge.hpp"

namespace lumo {

namespace {

template <class Request>
json answer(const Request& request) {
    try {
        return successResult(JsModuleManager::getJsModuleManager()->invoke(request));
    } catch (const std::exception& error) {
        return failResult(error);
    } catch (...) {
        return failResult("unknown run-time error");
    }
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
    try {
        Subscription inner = JsModuleManager::getJsModuleManager()->subscription(request);
        // Every outcome reaches the host as a resolved envelope; reject is never called.
        return Subscription(Subscription::SimpleStarter(
            [inner](Subscription::ResolveCallback resolve, Subscription::Reject) mutable {
                inner.then([resolve](json value) { resolve(successResult(std::move(value))); })
                    .error([resolve](std::exception& error) { resolve(failResult(error)); });
                inner.start();
            }));
    } catch (const std::exception& error) {
        return Subscription(failResult(error));
    } catch (...) {
        return Subscription(failResult("unknown run-time error"));
    }
}

}  // namespace lumo
