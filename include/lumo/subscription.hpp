// Promise-like results that settle once, with their executors and timers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumo/common.hpp"

namespace lumo {

template <class T>
class subscription;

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
class TimerThread;
}

// One timer thread with a deadline queue, started on first use; callbacks run on that thread.
// A host without an event loop of its own installs it for real timeouts:
//     lumo::timer_factory::init(std::make_shared<lumo::thread_timer_factory>());
// Destroying it stops and joins the thread; calls still queued then never run.
class LUMO_API thread_timer_factory : public timer_factory {
public:
    thread_timer_factory();
    thread_timer_factory(const thread_timer_factory&) = delete;
    thread_timer_factory& operator=(const thread_timer_factory&) = delete;
    ~thread_timer_factory() override;

    void* startTimer(std::chrono::milliseconds delay, std::function<void()> callback) override;
    void cancelTimer(void* handle) override;

private:
    std::shared_ptr<detail::TimerThread> thread;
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

template <class F>
std::future<void> timer::start(std::chrono::milliseconds delay, F function) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    start_impl(
        delay,
        [done, function = std::move(function)]() mutable {
            try {
                function();
                done->set_value();
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        },
        [done] { done->set_exception(std::make_exception_ptr(cancel_exception())); });
    return future;
}

// ---- Executors

// Decides on which thread work runs. Always owned by a std::shared_ptr.
class LUMO_API executor : public std::enable_shared_from_this<executor> {
public:
    virtual void run(std::function<void()> work) = 0;
    virtual ~executor();

    executor();
    executor(const executor& other);
    executor& operator=(const executor& other);

    // The installed executor of each role, else the built-in one.
    static std::shared_ptr<executor> synchronous();
    static std::shared_ptr<executor> asynchronous();
    // Empty pointers fall back to the built-in executors.
    static void init(std::shared_ptr<executor> asynchronousExecutor,
                     std::shared_ptr<executor> synchronousExecutor);

    // Runs `work` on this executor when the subscription is started.
    lumo::subscription<void> subscription(std::function<void()> work);
};

namespace __implementation {

// Holds the library's asynchronous lock for its lifetime; it may be nested on one thread.
class LUMO_API _synchronizer {
public:
    _synchronizer();
    _synchronizer(const _synchronizer&) = delete;
    _synchronizer& operator=(const _synchronizer& other);
    ~_synchronizer();
};

template <class U>
struct _identity {
    using type = U;
};

// The callback types of a subscription of T.
template <class T>
struct _callbacks {
    using ResolveCallback = std::function<void(const T&)>;
    using Resolve = std::function<void(T)>;
};

template <>
struct _callbacks<void> {
    using ResolveCallback = std::function<void()>;
    using Resolve = std::function<void()>;
};

// What a blocking wait throws for a failure: nothing more specific than a std::exception, but
// with the reason's text, which a std::exception of this standard library cannot hold.
class LUMO_API _plain_exception : public std::exception {
public:
    explicit _plain_exception(const std::string& text);
    ~_plain_exception() override;
    const char* what() const noexcept override;

private:
    std::string text;
};

// ---- Subscription state

struct LUMO_API _subscription_data {
    static constexpr std::int32_t notStarted = 0;
    static constexpr std::int32_t pending = 1;
    static constexpr std::int32_t settled = 2;

    using ExceptionHandler = std::function<void(std::exception&)>;
    using Handler = std::function<void()>;

    std::int32_t state = notStarted;
    bool exceptionHandled = false;
    // Absent until the first handler is added.
    std::optional<std::vector<ExceptionHandler>> exceptionHandlers;
    std::optional<std::vector<Handler>> timeoutHandlers;
    std::optional<std::vector<Handler>> finallyHandlers;
    std::chrono::milliseconds timeout{-1};
    timer timeoutTimer;
    std::shared_ptr<void> keepAlive;
    Handler cancelHandler;
    bool asyncStart = false;

    _subscription_data();
    _subscription_data(const _subscription_data& other);
    _subscription_data& operator=(const _subscription_data& other);
    virtual ~_subscription_data();

    void handleException(ExceptionHandler handler);
    void handleFinally(Handler handler);
    void handleTimeout(Handler handler);
    // Takes effect at the next start.
    void setTimeout(std::chrono::milliseconds timeout);
    // `self` must own this very state.
    void start(std::shared_ptr<_subscription_data> self, std::function<void()> work);
    bool reject(std::exception& reason);
    void timedout();
    void cancel(bool withException);
    bool clear();
    void exceptionOfHandled();
    bool isExceptionOfHandled();

    // The outcome will never reach a blocking wait: the subscription settled without one, or a
    // handler threw before the wait was fed. The typed state fails the wait instead of leaving
    // it blocked.
    virtual void endBlockingWait();
};

template <class T, class Resolve, class Starter>
struct _subscription_data_t_base : _subscription_data {
    std::promise<T> promise;
    std::future<T> future;
    Starter starter;
    std::optional<std::vector<Resolve>> resolveHandlers;

    _subscription_data_t_base();
    ~_subscription_data_t_base() override;

    void handleResolve(Resolve handler);
    bool prepareStart(Resolve finalHandler);
    template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
    void resolve(const typename _identity<U>::type& value);
    template <class U = T, std::enable_if_t<std::is_void_v<U>, int> = 0>
    void resolve();
    bool clear();

    void endBlockingWait() override;

    // Settles a pending subscription and calls each resolve handler through `callHandler`. If
    // one throws, `feedWait` hands the value to the blocking wait, which would otherwise block.
    template <class Call, class Feed>
    void settleWith(Call&& callHandler, Feed&& feedWait);
};

template <class T, class Resolve, class Starter>
struct _subscription_data_t : _subscription_data_t_base<T, Resolve, Starter> {
    _subscription_data_t();
    ~_subscription_data_t() override;
};

template <class T, class Resolve, class Starter>
_subscription_data_t_base<T, Resolve, Starter>::_subscription_data_t_base() = default;

template <class T, class Resolve, class Starter>
_subscription_data_t_base<T, Resolve, Starter>::~_subscription_data_t_base() {
    try {
        _subscription_data_t_base::clear();
    } catch (...) {
        // Nobody to report to during destruction.
    }
}

template <class T, class Resolve, class Starter>
_subscription_data_t<T, Resolve, Starter>::_subscription_data_t() = default;

template <class T, class Resolve, class Starter>
_subscription_data_t<T, Resolve, Starter>::~_subscription_data_t() = default;

template <class T, class Resolve, class Starter>
void _subscription_data_t_base<T, Resolve, Starter>::handleResolve(Resolve handler) {
    if (!resolveHandlers) {
        // Room for the usual one handler and the final one that start adds.
        resolveHandlers.emplace().reserve(2);
    }
    resolveHandlers->push_back(std::move(handler));
}

template <class T, class Resolve, class Starter>
bool _subscription_data_t_base<T, Resolve, Starter>::prepareStart(Resolve finalHandler) {
    _synchronizer lock;
    if (this->state != notStarted) return false;
    this->state = pending;
    future = promise.get_future();
    // The wait sees a plain exception, never the reason's own type.
    this->handleException([this](std::exception& reason) {
        promise.set_exception(std::make_exception_ptr(_plain_exception(reason.what())));
    });
    handleResolve(std::move(finalHandler));
    return true;
}

template <class T, class Resolve, class Starter>
template <class Call, class Feed>
void _subscription_data_t_base<T, Resolve, Starter>::settleWith(Call&& callHandler,
                                                                Feed&& feedWait) {
    std::optional<std::vector<Resolve>> handlers;
    {
        _synchronizer lock;
        if (this->state == pending) {
            this->state = settled;
            handlers.swap(resolveHandlers);
        }
    }
    if (handlers) {
        try {
            for (const Resolve& handler : *handlers) callHandler(Resolve(handler));
        } catch (...) {
            try {
                feedWait();
            } catch (const std::future_error&) {
                // The wait was fed already.
            }
            throw;
        }
    }
    _subscription_data_t_base::clear();
}

template <class T, class Resolve, class Starter>
template <class U, std::enable_if_t<!std::is_void_v<U>, int>>
void _subscription_data_t_base<T, Resolve, Starter>::resolve(
    const typename _identity<U>::type& value) {
    settleWith([&value](Resolve handler) { handler(value); },
               [this, &value] { promise.set_value(value); });
}

template <class T, class Resolve, class Starter>
template <class U, std::enable_if_t<std::is_void_v<U>, int>>
void _subscription_data_t_base<T, Resolve, Starter>::resolve() {
    settleWith([](Resolve handler) { handler(); }, [this] { promise.set_value(); });
}

template <class T, class Resolve, class Starter>
bool _subscription_data_t_base<T, Resolve, Starter>::clear() {
    std::optional<std::vector<Resolve>> released;
    {
        _synchronizer lock;
        released.swap(resolveHandlers);
    }
    released.reset();
    return _subscription_data::clear();
}

template <class T, class Resolve, class Starter>
void _subscription_data_t_base<T, Resolve, Starter>::endBlockingWait() {
    try {
        promise.set_exception(
            std::make_exception_ptr(_plain_exception("subscription ended without a result")));
    } catch (const std::future_error&) {
        // The wait was fed already.
    }
}

}  // namespace __implementation

// ---- Subscriptions

// A shared handle on a result that arrives later. Build it (handlers, timeout) and start it on
// one thread; the outcome may be reported from any thread, and reaches the handlers once.
template <class T>
class subscription {
public:
    // What the starter reports the value with, and what a value handler receives.
    using ResolveCallback = typename __implementation::_callbacks<T>::ResolveCallback;
    using Resolve = typename __implementation::_callbacks<T>::Resolve;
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
    subscription(typename __implementation::_identity<U>::type value, bool async = false);

    subscription(const subscription& other);
    subscription(subscription&& other) noexcept;
    subscription& operator=(const subscription& other);
    subscription& operator=(subscription&& other) noexcept;
    // Only drops this reference: it neither starts nor cancels anything.
    ~subscription();

    subscription& then(Resolve handler);
    // Receives the rejection reason, a timeout_exception or a cancel_exception.
    subscription& error(std::function<void(std::exception&)> handler);
    // Runs when the last reference to a settled subscription goes.
    subscription& finally(std::function<void()> handler);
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
    subscription<U> chain(
        typename __implementation::_identity<std::function<subscription<U>(U)>>::type next);

    // The shared state; the library's machinery reaches into it.
    std::shared_ptr<Data> data;

private:
    template <class F>
    static Starter toStarter(F&& starter);
};

template <class T>
subscription<T>::subscription() = default;

template <class T>
subscription<T>::subscription(Starter starter, bool async) : data(std::make_shared<Data>()) {
    data->starter = std::move(starter);
    data->asyncStart = async;
}

template <class T>
subscription<T>::subscription(SimpleStarter starter, bool async)
    : subscription(Starter([simple = std::move(starter)](ResolveCallback resolve,
                                                         Reject reject) -> std::function<void()> {
                       simple(std::move(resolve), std::move(reject));
                       return {};
                   }),
                   async) {}

template <class T>
template <class F>
typename subscription<T>::Starter subscription<T>::toStarter(F&& starter) {
    using Result = std::invoke_result_t<std::decay_t<F>&, ResolveCallback, Reject>;
    if constexpr (std::is_convertible_v<Result, std::function<void()>> && !std::is_void_v<Result>) {
        return Starter(std::forward<F>(starter));
    } else {
        return Starter(
            [simple = std::decay_t<F>(std::forward<F>(starter))](
                ResolveCallback resolve, Reject reject) mutable -> std::function<void()> {
                simple(std::move(resolve), std::move(reject));
                return {};
            });
    }
}

template <class T>
template <class U, std::enable_if_t<!std::is_void_v<U>, int>>
subscription<T>::subscription(typename __implementation::_identity<U>::type value, bool async)
    : subscription(Starter([value = std::move(value)](ResolveCallback resolve,
                                                      Reject) -> std::function<void()> {
                       resolve(value);
                       return {};
                   }),
                   async) {}

template <class T>
subscription<T>::subscription(const subscription& other) = default;
template <class T>
subscription<T>::subscription(subscription&& other) noexcept = default;
template <class T>
subscription<T>& subscription<T>::operator=(const subscription& other) = default;
template <class T>
subscription<T>& subscription<T>::operator=(subscription&& other) noexcept = default;
template <class T>
subscription<T>::~subscription() = default;

template <class T>
subscription<T>& subscription<T>::then(Resolve handler) {
    data->handleResolve(std::move(handler));
    return *this;
}

template <class T>
subscription<T>& subscription<T>::error(std::function<void(std::exception&)> handler) {
    data->handleException(std::move(handler));
    return *this;
}

template <class T>
subscription<T>& subscription<T>::finally(std::function<void()> handler) {
    data->handleFinally(std::move(handler));
    return *this;
}

template <class T>
subscription<T>& subscription<T>::onTimeout(std::function<void()> handler) {
    data->handleTimeout(std::move(handler));
    return *this;
}

template <class T>
subscription<T>& subscription<T>::withTimeout(std::chrono::milliseconds timeout) {
    data->setTimeout(timeout);
    return *this;
}

template <class T>
void subscription<T>::start() {
    std::shared_ptr<Data> self = data;
    // The final handler lives inside the state, so it must not own it.
    Data* state = self.get();
    Resolve finalHandler;
    if constexpr (std::is_void_v<T>) {
        finalHandler = [state] { state->promise.set_value(); };
    } else {
        finalHandler = [state](T value) { state->promise.set_value(std::move(value)); };
    }
    if (!self->prepareStart(std::move(finalHandler))) return;
    self->start(self, [self] {
        ResolveCallback resolve;
        if constexpr (std::is_void_v<T>) {
            resolve = [self] { self->resolve(); };
        } else {
            resolve = [self](const T& value) { self->resolve(value); };
        }
        Reject reject = [self](std::exception& reason) { self->reject(reason); };
        // Taken out first, so that it is released after its one call whatever it does.
        Starter starter = std::move(self->starter);
        self->starter = nullptr;
        // The starter's cancel function is not kept.
        (void)starter(std::move(resolve), std::move(reject));
    });
}

template <class T>
void subscription<T>::cancel(bool withException) {
    data->cancel(withException);
}

template <class T>
T subscription<T>::get() {
    start();
    std::future<T> outcome;
    {
        __implementation::_synchronizer lock;
        outcome = std::move(data->future);
    }
    if (!outcome.valid()) throw std::future_error(std::future_errc::no_state);
    return outcome.get();
}

template <class T>
template <class U, std::enable_if_t<std::is_same_v<U, json>, int>>
subscription<U> subscription<T>::chain(
    typename __implementation::_identity<std::function<subscription<U>(U)>>::type next) {
    subscription source = *this;
    return subscription<U>(Starter(
        [source, next](ResolveCallback resolve, Reject reject) mutable -> std::function<void()> {
            source.then([next, resolve, reject](U value) {
                try {
                    subscription<U> inner = next(std::move(value));
                    inner.then(resolve).error(reject);
                    inner.start();
                } catch (std::exception& failure) {
                    reject(failure);
                }
            });
            source.error(reject);
            source.start();
            return [source]() { source.data->cancel(false); };
        }));
}

// The library instantiates these; hosts use its copies.
extern template class LUMO_API subscription<json>;
extern template class LUMO_API subscription<void>;
extern template struct LUMO_API __implementation::_subscription_data_t_base<
    json, subscription<json>::Resolve, subscription<json>::Starter>;
extern template struct LUMO_API __implementation::_subscription_data_t<
    json, subscription<json>::Resolve, subscription<json>::Starter>;
extern template struct LUMO_API __implementation::_subscription_data_t_base<
    void, subscription<void>::Resolve, subscription<void>::Starter>;
extern template struct LUMO_API __implementation::_subscription_data_t<
    void, subscription<void>::Resolve, subscription<void>::Starter>;

// ---- All-of combination

namespace __implementation {

// The core of a combination that succeeds when every member resolved and fails with the first
// failure of any member.
class LUMO_API _all_subscriptions_base {
public:
    // Per member, what cancels it; an entry that is not empty marks a member not resolved yet.
    std::vector<std::function<void()>> cancels;
    std::vector<bool> finished;
    std::function<void(std::exception&)> rejectHandler;
    bool rejected = false;

    _all_subscriptions_base(const _all_subscriptions_base& other);
    _all_subscriptions_base& operator=(const _all_subscriptions_base& other);

protected:
    explicit _all_subscriptions_base(std::size_t count);
    virtual ~_all_subscriptions_base();
    // Lets go of the reject handler and of every cancel function, calling none of them.
    virtual void release();
    // Supplied by the combination: reports success with the assembled values.
    virtual void resolveAll() = 0;

    void setCancel(std::size_t index, std::function<void()> cancel);
    void setReject(std::function<void(std::exception&)> reject);
    // True when this was the last member outstanding.
    bool resolveOne(std::size_t index);
    // True when every member has finished, however.
    bool finallyOne(std::size_t index);
    // Runs `publish` unless the combination has failed.
    void publishOne(std::size_t index, std::function<void()> publish);
    // Only the first failure counts.
    void rejectAll(std::exception& reason);
    void timeoutAll();
};

}  // namespace __implementation

// Resolves with the array of the members' values, in their order, once every member resolved;
// an empty list resolves with an empty array. The first failure of a member rejects it with
// that reason and cancels the members still pending; a member timing out times it out. A
// timeout or cancellation of the combined subscription cancels the members still pending too.
// Starting it starts the members; members must not have settled before that.
LUMO_API subscription<json> all_of(std::vector<subscription<json>> members);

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
