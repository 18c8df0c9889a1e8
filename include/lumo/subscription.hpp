// Promise-like results that settle once, the executors that decide where work runs, timers,
// the all-of combination and the scope guard.
//
// A subscription's timeout is set and it is started on one thread; handlers may be added from any
// thread, also after start. Its outcome may be reported from any thread and reaches the handlers
// once, on the reporting thread. Copies share one state, which lives while a copy, the starter's
// work, a timer or a stored callback holds it.
// Nothing runs before start():
//     lumo::subscription<lumo::json> answer([](auto resolve, auto) { resolve(42); });
//     answer.then([](const lumo::json& value) { use(value); })
//         .error([](std::exception& reason) { report(reason.what()); })
//         .start();
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumo/detail/subscription_fwd.hpp"
#include "lumo/fwd.hpp"

namespace lumo {

// ---- Exceptions

class LUMO_API cancel_exception : public std::exception {
public:
    cancel_exception() = default;
    cancel_exception(const cancel_exception&) = default;
    cancel_exception(cancel_exception&&) = default;
    cancel_exception& operator=(const cancel_exception&) = default;
    cancel_exception& operator=(cancel_exception&&) = default;
    ~cancel_exception() override;

    // "execution cancelled"
    const char* what() const noexcept override;
};

class LUMO_API timeout_exception : public std::exception {
public:
    timeout_exception() = default;
    timeout_exception(const timeout_exception&) = default;
    timeout_exception(timeout_exception&&) = default;
    timeout_exception& operator=(const timeout_exception&) = default;
    timeout_exception& operator=(timeout_exception&&) = default;
    ~timeout_exception() override;

    // "timeout expired"
    const char* what() const noexcept override;
};

// ---- Subscriptions

// A shared handle on a result that arrives later. Set its timeout and start it on one thread;
// the outcome may be reported from any thread, and reaches the handlers once.
//
// then, error, finally and onTimeout may be called from any thread, before or after start(),
// also while another thread settles the subscription: a handler added before it settles runs
// once; one added after never runs for that outcome (a finally handler still runs when the last
// reference goes).
template <class T>
class subscription {
public:
    // What the starter reports the value with, and what a value handler receives.
    using ResolveCallback = typename detail::SubscriptionCallbacks<T>::ResolveCallback;
    using Resolve = typename detail::SubscriptionCallbacks<T>::Resolve;
    using Reject = std::function<void(std::exception&)>;
    // Returns a cancel function, possibly empty.
    using Starter = std::function<std::function<void()>(ResolveCallback, Reject)>;
    using SimpleStarter = std::function<void(ResolveCallback, Reject)>;
    using Data = __implementation::_subscription_data_t<T, Resolve, Starter>;

    // Empty: meant to receive a subscription by assignment before any other use.
    subscription();
    subscription(Starter starter, bool async = false);
    subscription(SimpleStarter starter, bool async = false);
    // Any other starter callable: one that returns a cancel function is a Starter, any other a
    // SimpleStarter.
    template <class F,
              std::enable_if_t<!std::is_same_v<std::decay_t<F>, subscription> &&
                                   !std::is_same_v<std::decay_t<F>, Starter> &&
                                   !std::is_same_v<std::decay_t<F>, SimpleStarter> &&
                                   std::is_invocable_v<std::decay_t<F>&, ResolveCallback, Reject>,
                               int> = 0>
    subscription(F&& starter, bool async = false)
        : subscription(toStarter(std::forward<F>(starter)), async) {}
    // A ready value, reported on the starting thread as soon as the subscription is started.
    template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
    subscription(detail::NonDeduced<U> value, bool async = false);

    subscription(const subscription& other);
    subscription(subscription&& other) noexcept;
    subscription& operator=(const subscription& other);
    subscription& operator=(subscription&& other) noexcept;
    // Only drops this reference: it neither starts nor cancels anything.
    ~subscription();

    // A handler taking `const json&` reads the value in place; one taking it by value gets a
    // value of its own, the value itself if no later handler and no blocking wait uses it.
    // Safe on any thread, also while the subscription settles; added after it settled, never
    // runs.
    subscription& then(Resolve handler);
    // Receives the rejection reason, a timeout_exception or a cancel_exception. Safe on any
    // thread, also while the subscription settles; added after it settled, never runs.
    subscription& error(std::function<void(std::exception&)> handler);
    // Runs when the last reference to a settled subscription goes, also if added after it
    // settled. Safe on any thread.
    subscription& finally(std::function<void()> handler);
    // Runs before the error handlers when the subscription times out. Safe on any thread, also
    // while the subscription settles; added after it settled, never runs.
    subscription& onTimeout(std::function<void()> handler);
    // Takes effect when the subscription is started.
    subscription& withTimeout(std::chrono::milliseconds timeout);

    // Starting twice does nothing.
    void start();
    void cancel(bool withException);
    // Starts the subscription and blocks until it settles. Every failure arrives as a plain
    // std::exception, also a settling without outcome; a second call throws std::future_error.
    // Never call it on the thread that is to report the outcome.
    T get();

    // A subscription whose value comes from the one that `next` makes out of this one's value.
    // This subscription must not have settled before the chained one starts.
    template <class U = T, std::enable_if_t<std::is_same_v<U, json>, int> = 0>
    subscription<U> chain(detail::NonDeduced<std::function<subscription<U>(U)>> next);

    // The shared state; the library's machinery reaches into it.
    std::shared_ptr<Data> data;

private:
    template <class U>
    friend void __implementation::_start_released(subscription<U>&& handle);

    template <class F>
    static Starter toStarter(F&& starter);
    static void startState(const std::shared_ptr<Data>& state);
    void adoptHandle() noexcept;
};

// Resolves with the array of the members' values, in their order, once every member resolved;
// an empty list resolves with an empty array. The first failure of a member rejects it with
// that reason and cancels the members still pending; a member timing out times it out. A
// timeout or cancellation of the combined subscription cancels the members still pending too.
// Starting it starts the members; members must not have settled before that.
LUMO_API subscription<json> all_of(std::vector<subscription<json>> members);

// ---- Executors

// Decides on which thread work runs. Always owned by a std::shared_ptr.
class LUMO_API executor : public std::enable_shared_from_this<executor> {
public:
    virtual void run(std::function<void()> work) = 0;
    virtual ~executor();

    executor();
    executor(const executor& other);
    executor& operator=(const executor& other);

    // The installed executor of each role, else the built-in one. The built-in ones live until
    // unload, and a handle on one owns nothing (use_count() is 0, a weak_ptr of it is expired;
    // shared_from_this() owns), so that fetching per call writes no shared memory.
    static std::shared_ptr<executor> synchronous();
    static std::shared_ptr<executor> asynchronous();
    // Empty pointers fall back to the built-in executors.
    static void init(std::shared_ptr<executor> asynchronousExecutor,
                     std::shared_ptr<executor> synchronousExecutor);

    // Runs `work` on this executor when the subscription is started.
    lumo::subscription<void> subscription(std::function<void()> work);
};

// ---- Timers

// Arranges delayed calls for timers. A host installs one that fits its event loop.
class LUMO_API timer_factory {
public:
    virtual ~timer_factory();
    // Calls `callback` once after `delay` and returns a non-null token for that call.
    virtual void* startTimer(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
    // Called exactly once per token, when its timer is cancelled or forgotten, also after the
    // callback ran and also from inside that callback; releases what the token holds.
    virtual void cancelTimer(void* handle) = 0;

    timer_factory();
    timer_factory(const timer_factory& other);
    timer_factory& operator=(const timer_factory& other);

    // An empty pointer makes the built-in factory current again.
    static void init(std::shared_ptr<timer_factory> factory);
    // The installed factory, else the built-in default_timer_factory.
    static std::shared_ptr<timer_factory> current();
};

// Waits in the calling thread: startTimer returns only after the callback ran.
class LUMO_API default_timer_factory : public timer_factory {
public:
    ~default_timer_factory() override;
    void* startTimer(std::chrono::milliseconds delay, std::function<void()> callback) override;
    void cancelTimer(void* handle) override;
};

namespace detail {
class TimerQueue;
}

// A deadline queue with a waiter of its own, started on first use: a thread on Linux, callbacks
// on the system thread pool on Windows; callbacks run there, one at a time, in deadline order.
// A host without an event loop of its own installs it for real timeouts:
//     lumo::timer_factory::init(std::make_shared<lumo::thread_timer_factory>());
// Destroying it waits for a callback that is running; calls still queued then never run.
class LUMO_API thread_timer_factory : public timer_factory {
public:
    thread_timer_factory();
    thread_timer_factory(const thread_timer_factory&) = delete;
    thread_timer_factory& operator=(const thread_timer_factory&) = delete;
    ~thread_timer_factory() override;

    void* startTimer(std::chrono::milliseconds delay, std::function<void()> callback) override;
    void cancelTimer(void* handle) override;

private:
    std::shared_ptr<detail::TimerQueue> queue;
};

// Calls a function once after a delay unless cancelled first. Copies share the scheduling;
// destroying every copy does not stop it.
class LUMO_API timer {
public:
    struct _data;

    timer();
    timer(const timer& other);
    timer(timer&& other) noexcept;
    // Does not cancel what this timer scheduled before.
    timer& operator=(const timer& other);
    timer& operator=(timer&& other) noexcept;
    ~timer();

    // The future becomes ready once `function` ran, holds what it threw, or holds a
    // cancel_exception when the timer is cancelled first.
    template <class F>
    std::future<void> start(std::chrono::milliseconds delay, F function);
    void cancel();

private:
    void start_impl(std::chrono::milliseconds delay, std::function<void()> callback,
                    std::function<void()> onCancel);

    std::shared_ptr<_data> data;
};

// ---- Scope guard

// Runs its action when it goes out of scope, unless dismissed. A copy runs the action as well.
class LUMO_API scope_guard {
public:
    scope_guard(std::function<void()> action);
    scope_guard(const scope_guard& other);
    // The replaced action is dropped without being run.
    scope_guard& operator=(const scope_guard& other);
    ~scope_guard();

    void dismiss();

private:
    std::function<void()> action;
};

}  // namespace lumo

#include "lumo/detail/all_subscriptions.hpp"
#include "lumo/detail/subscription-inl.hpp"
#include "lumo/detail/subscription_state.hpp"
