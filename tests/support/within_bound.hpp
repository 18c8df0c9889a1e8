#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <utility>

// Runs `call` on a thread of its own and returns what it returns (or throws what it throws).
// For calls that block until another thread reports: one that does not return within the
// bound ends the test program instead of hanging it.
template <class Call>
auto withinBound(Call&& call) -> decltype(call()) {
    using Result = decltype(call());
    auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Call>(call));
    std::future<Result> result = task->get_future();
    std::thread runner([task] { (*task)(); });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fputs("FAILED: a blocking call did not return within the bound\n", stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
    runner.join();
    return result.get();
}
