// Modules of the webview tests, registered in the test program itself.
#include "test_modules.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "lumo/lumo.hpp"

namespace webview_test {

std::atomic<int> touched{0};
std::atomic<int> hangsStarted{0};
std::atomic<int> hangsCancelled{0};

namespace {

using lumo::json;
using Sub = lumo::subscription<json>;

std::mutex heldMutex;
json held;

const bool registered = [] {
    auto manager = lumo::JsModuleManager::getJsModuleManager();
    manager->createModule("probe")->addJsonWrappedFunction(
        "touch", [](const json&) { return json(++touched); });
    // A value kept as it came, function objects and all, for another window to take.
    manager->createModule("handoff")
        ->addJsonWrappedFunction("put",
                                 [](const json& args) {
                                     std::lock_guard<std::mutex> lock(heldMutex);
                                     held = args.at(0);
                                     return json(true);
                                 })
        ->addJsonWrappedFunction("take", [](const json&) {
            std::lock_guard<std::mutex> lock(heldMutex);
            return held;
        });
    manager
        ->createModule("hang")
        // Settles only when cancelled.
        ->addJsonWrappedFunction("forever",
                                 [](const json&) -> Sub {
                                     ++hangsStarted;
                                     Sub sub([](Sub::ResolveCallback, Sub::Reject) {});
                                     sub.error([](std::exception&) { ++hangsCancelled; });
                                     return sub;
                                 })
        // Settles on a pool thread after the time given, whether anyone still waits or not.
        ->addJsonWrappedFunction("later", [](const json& args) -> Sub {
            const int ms = args.at(0).get<int>();
            return Sub([ms](Sub::ResolveCallback resolve, Sub::Reject) {
                lumo::executor::asynchronous()->run([ms, resolve] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                    resolve(json(ms));
                });
            });
        });
    // Calls the page's function "seen" with 0 .. n-1 from a pool thread without waiting for
    // its answers, then answers: the page must read the calls first, in order.
    manager->createModule("order")->addJsonWrappedFunction("burst", [](const json& args) -> Sub {
        const int n = args.at(0).get<int>();
        auto context = lumo::JsCallingContext::current();
        return Sub([n, context](Sub::ResolveCallback resolve, Sub::Reject) {
            lumo::executor::asynchronous()->run([n, context, resolve] {
                for (int i = 0; i < n; ++i) context->subscription("seen", json::array({i})).start();
                resolve(json(n));
            });
        });
    });
    return true;
}();

}  // namespace

}  // namespace webview_test
