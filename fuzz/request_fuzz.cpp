// A host request as text, against the demo's modules: the entry point never throws and always
// answers an envelope of exactly two members.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "demo_modules.hpp"
#include "lumo/lumo.hpp"

using lumo::json;

namespace {

void checkEnvelope(const json& envelope) {
    const bool shaped = envelope.is_object() && envelope.size() == 2 &&
                        envelope.contains("success") && envelope["success"].is_boolean() &&
                        (envelope["success"] ? envelope.contains("result")
                                             : envelope.contains("message") &&
                                                   envelope["message"].is_string());
    if (!shaped) std::abort();
    // A host serialises the envelope; quoted bytes that are not UTF-8 must not stop it.
    (void)envelope.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    demo::registerModules(*lumo::JsModuleManager::getJsModuleManager());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string request(reinterpret_cast<const char*>(data), size);
    checkEnvelope(lumo::invokeJsFunction(request));
    return 0;
}
