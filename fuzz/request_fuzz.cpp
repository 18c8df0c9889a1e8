// A host request as text, against the demo's modules, through both entry points: neither
// throws, and each always answers an envelope of exactly two members whose message, if any,
// is valid UTF-8; the asynchronous one resolves, and in bounded time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "demo_modules.hpp"
#include "lumo/lumo.hpp"

using lumo::json;

namespace {

void checkEnvelope(const json& envelope) {
    const bool shaped =
        envelope.is_object() && envelope.size() == 2 && envelope.contains("success") &&
        envelope["success"].is_boolean() &&
        (envelope["success"] ? envelope.contains("result")
                             : envelope.contains("message") && envelope["message"].is_string());
    if (!shaped) std::abort();
    // A host serialises the envelope; quoted bytes that are not UTF-8 must not stop it. A
    // result may hold such bytes (split cuts through a delimiter), a message never does.
    (void)envelope.dump(-1, ' ', false, json::error_handler_t::replace);
    if (!envelope["success"]) (void)envelope["message"].dump();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    demo::registerModules(*lumo::JsModuleManager::getJsModuleManager());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string request(reinterpret_cast<const char*>(data), size);
    checkEnvelope(lumo::invokeJsFunction(request));

    const json parsed = json::parse(request, nullptr, false);
    if (parsed.is_discarded()) return 0;
    auto answered = std::make_shared<std::promise<json>>();
    auto envelope = answered->get_future();
    lumo::subscriptionToJsFunction(parsed)
        .then([answered](json value) { answered->set_value(std::move(value)); })
        .error([](std::exception&) { std::abort(); })
        .start();
    if (envelope.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
    checkEnvelope(envelope.get());
    return 0;
}
