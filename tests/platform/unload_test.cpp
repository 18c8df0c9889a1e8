// Unloading the library while asynchronous work still runs waits for that work.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

using StartSlowWork = void (*)(std::atomic<int>*, int);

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

}  // namespace
