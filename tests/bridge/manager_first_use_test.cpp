// Its own program, so that the process-wide manager does not exist before the test.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "lumo/bridge.hpp"

TEST(ProcessWideManagerFirstUse, ThreadsAskingAtOnceGetOneManager) {
    constexpr int threadCount = 8;
    std::atomic<int> waiting{threadCount};
    std::vector<std::shared_ptr<lumo::JsModuleManager>> seen(threadCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&, i] {
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();
            seen[i] = lumo::JsModuleManager::getJsModuleManager();
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& manager : seen) {
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(manager, seen[0]);
    }
}
