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

}  // namespace lumo
