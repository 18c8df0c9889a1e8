#include <mutex>
#include <stdexcept>
#include <utility>

#include "async/async_mutex.hpp"
#include "async/executors_and_timers.hpp"
#include "async/pending_tasks.hpp"
#include "lumo/subscription.hpp"

namespace lumo {

namespace {

class calling_thread_executor : public executor {
public:
    void run(std::function<void()> work) override { work(); }
};

// Through the pending tasks, so that unloading waits for what it started.
class pool_executor : public executor {
public:
    void run(std::function<void()> work) override { detail::pendingTasks.launch(std::move(work)); }
};

}  // namespace

executor::executor() = default;
executor::executor(const executor& other) = default;
executor& executor::operator=(const executor&) {
    return *this;
}
executor::~executor() = default;

std::shared_ptr<executor> executor::synchronous() {
    std::lock_guard<std::recursive_mutex> lock(detail::asyncMutex);
    if (detail::installedSynchronousExecutor) return detail::installedSynchronousExecutor;
    if (!detail::builtinSynchronousExecutor) {
        detail::builtinSynchronousExecutor = std::make_shared<calling_thread_executor>();
    }
    return detail::builtinSynchronousExecutor;
}

std::shared_ptr<executor> executor::asynchronous() {
    std::lock_guard<std::recursive_mutex> lock(detail::asyncMutex);
    if (detail::installedAsynchronousExecutor) return detail::installedAsynchronousExecutor;
    if (!detail::builtinAsynchronousExecutor) {
        detail::builtinAsynchronousExecutor = std::make_shared<pool_executor>();
    }
    return detail::builtinAsynchronousExecutor;
}

void executor::init(std::shared_ptr<executor> asynchronousExecutor,
                    std::shared_ptr<executor> synchronousExecutor) {
    {
        std::lock_guard<std::recursive_mutex> lock(detail::asyncMutex);
        asynchronousExecutor.swap(detail::installedAsynchronousExecutor);
        synchronousExecutor.swap(detail::installedSynchronousExecutor);
    }
    // The replaced executors are released here, without the lock.
}

lumo::subscription<void> executor::subscription(std::function<void()> work) {
    std::shared_ptr<executor> self = shared_from_this();
    using Subscription = lumo::subscription<void>;
    // `work` is owned here and the starter runs once: moved, so that nothing it captured is
    // copied.
    return Subscription(Subscription::SimpleStarter(
                            [self, work = std::move(work)](Subscription::ResolveCallback resolve,
                                                           Subscription::Reject reject) mutable {
                                self->run([work = std::move(work), resolve = std::move(resolve),
                                           reject = std::move(reject)] {
                                    try {
                                        work();
                                        resolve();
                                    } catch (std::exception& error) {
                                        reject(error);
                                    } catch (...) {
                                        // Else the subscription never settles on the pool, or the
                                        // host gets it.
                                        std::runtime_error unknown("unknown run-time error");
                                        reject(unknown);
                                    }
                                });
                            }),
                        false);
}

}  // namespace lumo
