/*
 * Turns the pool's end-of-task callback into a future, and hands stats and idle times through to
 * the pool.
 */
#include "pool_hooks.hpp"

#include <exception>
#include <memory>
#include <utility>

namespace lumo::detail::platform {

namespace {

// The promise of one task; it goes once the task has ended.
class FutureEnd final : public TaskEnd {
public:
    void ended(std::exception_ptr failure) noexcept override {
        if (failure) {
            done.set_exception(std::move(failure));
        } else {
            done.set_value();
        }
        // The result outlives this object: the future shares its state.
        delete this;
    }
    std::promise<void> done;
};

}  // namespace

std::future<void> runOnPool(std::function<void()> task) {
    auto end = std::make_unique<FutureEnd>();
    // Taken before submitting, since the task may end and delete `end` before submitToPool
    // returns.
    auto future = end->done.get_future();
    submitToPool(std::move(task), *end);
    // ended() does the deleting, so ownership is dropped here; if submitToPool throws, `end` still
    // frees it.
    end.release();
    return future;
}

PoolStats poolStats() {
    return threadPool.stats();
}

void setPoolIdleTimes(std::chrono::milliseconds extraThreads,
                      std::chrono::milliseconds coreThreads) {
    threadPool.setIdleTimes(extraThreads, coreThreads);
}

}  // namespace lumo::detail::platform
