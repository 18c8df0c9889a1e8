#include <atomic>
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

namespace {

// A control block of its own, on lines of its own, that keeps the executor alive.
struct alignas(64) KeepsExecutor {
    std::shared_ptr<executor> kept;
    void operator()(executor*) const noexcept {}
};

// Whether an executor of that role is installed: written under a _synchronizer, by init alone.
std::atomic<bool> asynchronousInstalled{false};
std::atomic<bool> synchronousInstalled{false};

// Called per submission. Without an installed executor the handle is on the built-in one, which
// lives until unload: a handle that owns nothing, so fetching writes no shared line at all.
// Otherwise the shared hold writes only this thread's gate slot, and the copy counts on this
// slot's own control block.
template <class Make>
std::shared_ptr<executor> fetch(const std::atomic<bool>& installedFlag,
                                detail::PerSlotHandles& slots,
                                const std::shared_ptr<executor>& installed,
                                detail::BuiltinSlot<executor>& builtinSlot, Make make) {
    if (!installedFlag.load(std::memory_order_acquire)) {
        executor* builtin = builtinSlot.made.load(std::memory_order_acquire)
                                ? builtinSlot.value.get()
                                : detail::builtin(builtinSlot, make).get();
        return std::shared_ptr<executor>(std::shared_ptr<executor>(), builtin);
    }
    const std::size_t mine = detail::LifecycleGate::threadSlot();
    {
        detail::SharedLifecycleHold hold(detail::asyncGate);
        if (slots.handles[mine]) return slots.handles[mine];
    }
    // Made first: making it takes no gate.
    std::shared_ptr<executor> fallback = detail::builtin(builtinSlot, make);
    __implementation::_synchronizer lock;
    if (!slots.handles[0]) {
        const std::shared_ptr<executor>& current = installed ? installed : fallback;
        for (auto& handle : slots.handles) {
            handle = std::shared_ptr<executor>(current.get(), KeepsExecutor{current});
        }
    }
    return slots.handles[mine];
}

}  // namespace

std::shared_ptr<executor> executor::synchronous() {
    return fetch(synchronousInstalled, detail::synchronousBySlot,
                 detail::installedSynchronousExecutor, detail::builtinSynchronousExecutor,
                 [] { return std::make_shared<calling_thread_executor>(); });
}

std::shared_ptr<executor> executor::asynchronous() {
    return fetch(asynchronousInstalled, detail::asynchronousBySlot,
                 detail::installedAsynchronousExecutor, detail::builtinAsynchronousExecutor,
                 [] { return std::make_shared<pool_executor>(); });
}

void executor::init(std::shared_ptr<executor> asynchronousExecutor,
                    std::shared_ptr<executor> synchronousExecutor) {
    // The next fetch fills them again, with the new executors.
    detail::PerSlotHandles asynchronousHandles;
    detail::PerSlotHandles synchronousHandles;
    {
        __implementation::_synchronizer lock;
        asynchronousExecutor.swap(detail::installedAsynchronousExecutor);
        synchronousExecutor.swap(detail::installedSynchronousExecutor);
        std::swap(asynchronousHandles, detail::asynchronousBySlot);
        std::swap(synchronousHandles, detail::synchronousBySlot);
        asynchronousInstalled.store(detail::installedAsynchronousExecutor != nullptr,
                                    std::memory_order_release);
        synchronousInstalled.store(detail::installedSynchronousExecutor != nullptr,
                                   std::memory_order_release);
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
