// A host unloads a module library while a pool task of the library runs, or just after it
// answered: the library stays loaded, so neither that task nor its registered functions
// outlive its code.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "lumo/bridge.hpp"
#include "settle_within.hpp"

using lumo::json;

namespace {

// The loader's calls, as the host of a module library makes them.
#if defined(_WIN32)
using Library = HMODULE;
const std::wstring modulePath = std::filesystem::path(LUMO_TEST_MODULE).wstring();
Library load() {
    return LoadLibraryW(modulePath.c_str());
}
bool unload(Library library) {
    return FreeLibrary(library) != 0;
}
bool isLoaded() {
    return GetModuleHandleW(modulePath.c_str()) != nullptr;
}
std::string loaderError() {
    return "error " + std::to_string(GetLastError());
}
#else
using Library = void*;
Library load() {
    return dlopen(LUMO_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
}
bool unload(Library library) {
    return dlclose(library) == 0;
}
bool isLoaded() {
    Library again = dlopen(LUMO_TEST_MODULE, RTLD_NOW | RTLD_NOLOAD);
    if (again != nullptr) dlclose(again);
    return again != nullptr;
}
std::string loaderError() {
    const char* text = dlerror();
    return text ? text : "no error text";
}
#endif

// Calls the library's echoLater through the host's entry point; the envelope comes on the
// pool thread that ran the library's task.
std::future<json> callLater(int value, int milliseconds) {
    auto answered = std::make_shared<std::promise<json>>();
    auto envelope = answered->get_future();
    lumo::subscriptionToJsFunction(json{{"moduleName", "unloadable"},
                                        {"funcName", "echoLater"},
                                        {"args", {value, milliseconds}}})
        .then([answered](json result) { answered->set_value(std::move(result)); })
        .start();
    return envelope;
}

json waitFor(std::future<json>& envelope) {
    if (envelope.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer within the bound";
        return json();
    }
    return envelope.get();
}

struct UnloadCase {
    const char* name;
    bool whileRunning;  // or just after the answer came
    int workMilliseconds;
};

void PrintTo(const UnloadCase& unloadCase, std::ostream* out) {
    *out << unloadCase.name;
}

class ModuleUnload : public ::testing::TestWithParam<UnloadCase> {};

TEST_P(ModuleUnload, LeavesTheLibraryAndItsFunctionsInPlace) {
    const UnloadCase& unloadCase = GetParam();
    constexpr int cycles = 40;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        Library library = load();
        ASSERT_NE(library, nullptr) << loaderError();
        auto envelope = callLater(cycle, unloadCase.workMilliseconds);
        if (unloadCase.whileRunning) {
            ASSERT_TRUE(unload(library)) << loaderError();
        }
        ASSERT_EQ(waitFor(envelope), ok(cycle));
        if (!unloadCase.whileRunning) {
            ASSERT_TRUE(unload(library)) << loaderError();
        }
        ASSERT_TRUE(isLoaded());
    }
    auto module = lumo::JsModuleManager::getJsModuleManager()->getModule("unloadable");
    EXPECT_EQ(module->getVariables().at("registrations"), 1) << "loaded afresh after an unload";
    EXPECT_EQ(lumo::invokeJsFunction(
                  json{{"moduleName", "unloadable"}, {"funcName", "twice"}, {"args", {21}}}),
              ok(42));
}

INSTANTIATE_TEST_SUITE_P(Cycles, ModuleUnload,
                         ::testing::Values(UnloadCase{"WhileItsTaskRuns", true, 20},
                                           UnloadCase{"JustAfterItsAnswer", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
