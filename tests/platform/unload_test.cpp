// Unloading the library while asynchronous work still runs waits for that work.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include <memory>

#include "lumo/subscription.hpp"
#else
#include <dlfcn.h>
#endif

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using StartSlowWork = void (*)(std::atomic<int>*, int);

#if defined(_WIN32)

// The pool's callbacks keep the library loaded: FreeLibrary returns at once, nothing waits
// under the loader lock, and the library goes after the last task, from the thread that ran
// it. The work is the test's own code, which stays: a plugin's would be gone with the plugin
// while it still runs, so the library is loaded directly, as the host of such work would.
TEST(Unload, WaitsForRunningWork) {
    HMODULE library = LoadLibraryA(LUMO_LIBRARY);
    ASSERT_NE(library, nullptr) << GetLastError();
    using Asynchronous = std::shared_ptr<lumo::executor> (*)();
    auto asynchronous = reinterpret_cast<Asynchronous>(
        reinterpret_cast<void*>(GetProcAddress(library, "_ZN4lumo8executor12asynchronousEv")));
    ASSERT_NE(asynchronous, nullptr) << GetLastError();

    std::atomic<int> done{0};
    {
        auto executor = asynchronous();
        for (int i = 0; i < 8; ++i) {
            executor->run([&done] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                done.fetch_add(1);
            });
        }
    }
    ASSERT_TRUE(FreeLibrary(library)) << GetLastError();
    EXPECT_LT(done.load(), 8) << "FreeLibrary should not have waited";
    EXPECT_NE(GetModuleHandleA(LUMO_LIBRARY), nullptr) << "gone while its work ran";

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (GetModuleHandleA(LUMO_LIBRARY) != nullptr &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(done.load(), 8);
    EXPECT_EQ(GetModuleHandleA(LUMO_LIBRARY), nullptr);
}

// The timer queue waits through a pool timer that does not hold the library: unloading goes
// ahead and drops the call still pending. The plugin's call never runs, so it may go too.
TEST(Unload, LeavesNoPendingTimerBehind) {
    HMODULE plugin = LoadLibraryA(LUMO_UNLOAD_PROBE);
    ASSERT_NE(plugin, nullptr) << GetLastError();
    auto start = reinterpret_cast<void (*)()>(
        reinterpret_cast<void*>(GetProcAddress(plugin, "startLongTimer")));
    ASSERT_NE(start, nullptr) << GetLastError();
    start();
    ASSERT_TRUE(FreeLibrary(plugin)) << GetLastError();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (GetModuleHandleA(LUMO_LIBRARY) != nullptr &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(GetModuleHandleA(LUMO_LIBRARY), nullptr);
}

#else

TEST(Unload, WaitsForRunningWork) {
    void* plugin = dlopen(LUMO_UNLOAD_PROBE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    auto start = reinterpret_cast<StartSlowWork>(dlsym(plugin, "startSlowWork"));
    ASSERT_NE(start, nullptr) << dlerror();

    std::atomic<int> done{0};
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) start(&done, 200);
    EXPECT_LT(done.load(), 8) << "the work should still be running";

    ASSERT_EQ(dlclose(plugin), 0) << dlerror();
    EXPECT_EQ(done.load(), 8);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(200));
    // Gone for real: nothing of it can still run.
    EXPECT_EQ(dlopen(LUMO_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

#endif

}  // namespace
