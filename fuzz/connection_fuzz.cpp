// A peer's messages, one per line, into one connection over the demo's modules: nothing
// throws or crashes, every message the connection sends is a JSON object with a "type", and
// closing with calls in flight returns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "demo_modules.hpp"
#include "lumo/lumo.hpp"

using lumo::json;

namespace {

void checkMessage(const std::string& message) {
    const json parsed = json::parse(message, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("type") ||
        !parsed["type"].is_string())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    demo::registerModules(*lumo::JsModuleManager::getJsModuleManager());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Small limits, so that short inputs reach them too.
    lumo::ConnectionLimits limits;
    limits.maxMessageBytes = 4096;
    limits.maxDepth = 64;
    limits.maxCallsInFlight = 8;
    std::mutex sent;
    auto connection = lumo::Connection::create(
        [&](std::string message) {
            std::lock_guard<std::mutex> lock(sent);
            checkMessage(message);
        },
        limits);
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const std::size_t end = input.find('\n');
        connection->receive(input.substr(0, end));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    connection->close();
    return 0;
}
