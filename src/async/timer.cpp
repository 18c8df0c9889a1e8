/*
 * Starts, fires and cancels one-shot timers through a replaceable factory. Starting a timer builds
 * a shared state block, gives the factory a callback holding it, and later stores the token the
 * factory returned. The mutex timerMutex guards that token, the armed flag and the self reference.
 * Firing and cancelling both clear the flag under the mutex, so one of them wins and runs its
 * callback, after the mutex has been released here.
 */
#include <mutex>
#include <thread>
#include <utility>

#include "async/async_mutex.hpp"
#include "async/deadline.hpp"
#include "async/executors_and_timers.hpp"
#include "lumo/subscription.hpp"

namespace lumo {

// ---- Factories

timer_factory::timer_factory() = default;
timer_factory::timer_factory(const timer_factory&) = default;
timer_factory& timer_factory::operator=(const timer_factory&) {
    return *this;
}
timer_factory::~timer_factory() = default;

void timer_factory::init(std::shared_ptr<timer_factory> factory) {
    {
        __implementation::_synchronizer lock;
        factory.swap(detail::installedTimerFactory);
    }
    // The replaced factory is released here, without the lock.
}

// Hands out a shared copy, so a caller keeps its factory even if init() replaces it a moment
// later. After init() with a null pointer the built-in factory answers again.
std::shared_ptr<timer_factory> timer_factory::current() {
    {
        detail::SharedLifecycleHold hold(detail::asyncGate);
        if (detail::installedTimerFactory) return detail::installedTimerFactory;
    }
    return detail::builtin(detail::builtinTimerFactory,
                           [] { return std::make_shared<default_timer_factory>(); });
}

default_timer_factory::~default_timer_factory() = default;

// Blocks the calling thread for the whole delay; the callback has already run when the token comes
// back.
void* default_timer_factory::startTimer(std::chrono::milliseconds delay,
                                        std::function<void()> callback) {
    // Some systems wake a sleeper a little early: sleep again until the clock says so.
    const auto deadline = detail::deadlineAfter(delay);
    while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_until(deadline);
    // Runs before the token is allocated, so a throwing callback leaves no token behind.
    callback();
    return new char;
}

void default_timer_factory::cancelTimer(void* handle) {
    delete static_cast<char*>(handle);
}

// ---- Timer

struct timer::_data {
    // Kept per scheduling, so the token goes back to the factory that made it even after init()
    // installs another.
    std::shared_ptr<timer_factory> factory;
    void* handle = nullptr;
    bool armed = true;
    std::function<void()> callback;
    std::function<void()> onCancel;
    // Set while scheduled, so that the scheduling outlives every timer object.
    std::shared_ptr<_data> self;

    _data(std::shared_ptr<timer_factory> scheduler, std::function<void()> onFire,
          std::function<void()> onCancelled)
        : factory(std::move(scheduler)),
          callback(std::move(onFire)),
          onCancel(std::move(onCancelled)) {}
    _data(const _data&) = delete;
    _data& operator=(const _data&) = delete;

    ~_data() {
        try {
            cancel();
        } catch (...) {
            // A destructor has nobody to report an onCancel failure to.
        }
    }

    // Exactly one of fire() and cancel() finds the timer armed.
    void fire() {
        bool wasArmed;
        {
            std::lock_guard<std::recursive_mutex> lock(detail::timerMutex);
            wasArmed = std::exchange(armed, false);
        }
        // Also when the callback throws, or the scheduling would never be released.
        struct DropSelf {
            _data* fired;
            // The lock is declared after the released pointer and so goes first: if this was the
            // last reference, the state is destroyed with the mutex free.
            ~DropSelf() {
                std::shared_ptr<_data> released;
                std::lock_guard<std::recursive_mutex> lock(detail::timerMutex);
                released.swap(fired->self);
            }
        } dropSelf{this};
        if (wasArmed) callback();
    }

    void cancel() {
        void* token;
        bool wasArmed;
        std::shared_ptr<_data> released;
        {
            std::lock_guard<std::recursive_mutex> lock(detail::timerMutex);
            token = std::exchange(handle, nullptr);
            wasArmed = std::exchange(armed, false);
            released.swap(self);
        }
        // `released` keeps this alive until the end, even if it was the last reference.
        if (wasArmed) onCancel();
        // The token is null when cancel() comes before startTimer() has returned; start_impl()
        // stores it later and the destructor hands it back.
        if (token) factory->cancelTimer(token);
    }
};

timer::timer() = default;
timer::timer(const timer& other) = default;
timer::timer(timer&& other) noexcept = default;
timer& timer::operator=(const timer& other) = default;
timer& timer::operator=(timer&& other) noexcept = default;
// Does not stop a pending call: the state keeps itself alive through self.
timer::~timer() = default;

void timer::start_impl(std::chrono::milliseconds delay, std::function<void()> callback,
                       std::function<void()> onCancel) {
    cancel();
    std::shared_ptr<timer_factory> factory = timer_factory::current();
    auto scheduled = std::make_shared<_data>(factory, std::move(callback), std::move(onCancel));
    std::shared_ptr<_data> replaced;
    {
        std::lock_guard<std::recursive_mutex> lock(detail::timerMutex);
        replaced = std::exchange(data, scheduled);
        // Must be set before startTimer(), which may run fire() before returning; set afterwards,
        // the reference would never be dropped and the state would own itself forever.
        scheduled->self = scheduled;
    }
    void* token = factory->startTimer(delay, [scheduled] { scheduled->fire(); });
    {
        std::lock_guard<std::recursive_mutex> lock(detail::timerMutex);
        scheduled->handle = token;
    }
}

void timer::cancel() {
    std::shared_ptr<_data> scheduled;
    {
        std::lock_guard<std::recursive_mutex> lock(detail::timerMutex);
        scheduled.swap(data);
    }
    if (scheduled) scheduled->cancel();
}

}  // namespace lumo
