// The template bodies of lumo/subscription.hpp, which includes it last; include that instead.
#pragma once

#include <nlohmann/json.hpp>  // users of subscription<json> build and read its values

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumo/detail/subscription_state.hpp"

namespace lumo {

// ---- Subscription state

namespace __implementation {

template <class T, class Resolve, class Starter>
_subscription_data_t_base<T, Resolve, Starter>::_subscription_data_t_base() = default;

// The last owner is going: nothing can reach the state, so nothing needs the latch.
template <class T, class Resolve, class Starter>
_subscription_data_t_base<T, Resolve, Starter>::~_subscription_data_t_base() {
    // The union in `_kept_slot` never destroys its value, so a value kept for a get() that never
    // came would not be destroyed without this call.
    releaseKept();
}

template <class T, class Resolve, class Starter>
_subscription_data_t<T, Resolve, Starter>::_subscription_data_t() = default;

template <class T, class Resolve, class Starter>
_subscription_data_t<T, Resolve, Starter>::~_subscription_data_t() = default;

// Destroys the kept value by hand and clears the flag that says the slot is filled, so a second
// call does nothing. Callers hold the latch, except the destructor. For void there is only the
// flag to clear.
template <class T, class Resolve, class Starter>
void _subscription_data_t_base<T, Resolve, Starter>::releaseKept() noexcept {
    if constexpr (!std::is_void_v<T>) {
        if (keptValue) kept.value.~T();
    }
    keptValue = false;
}

// An empty handler is dropped by the list. One added after settling is stored but not called,
// because the settling call has already swapped the list out and only one settling call wins.
template <class T, class Resolve, class Starter>
void _subscription_data_t_base<T, Resolve, Starter>::handleResolve(Resolve handler) {
    // Settling detaches the list under the latch, maybe on another thread.
    _lifecycle_lock lock(this->latch);
    resolveHandlers.push_back(std::move(handler));
}

// Moves the state from notStarted to pending under the latch, so of several threads calling
// start() just one gets true and goes on to run the starter.
template <class T, class Resolve, class Starter>
bool _subscription_data_t_base<T, Resolve, Starter>::prepareStart() {
    _lifecycle_lock lock(this->latch);
    if (this->state != notStarted) return false;
    this->state = pending;
    // Only a positive timeout arms the timer: with no extras, the default of -1 ms or a timeout of
    // 0 ms this stays false, with 500 ms it becomes true.
    this->timerArmed = this->extras && this->extras->timeout > std::chrono::milliseconds::zero();
    return true;
}

// Handles are counted only for value types, so for void the answer is always yes. Otherwise a wait
// can come through a remaining handle, or is already there when `wait` is set.
template <class T, class Resolve, class Starter>
bool _subscription_data_t_base<T, Resolve, Starter>::waitCanBeRead() const {
    if constexpr (std::is_void_v<T>) {
        return true;
    } else {
        return handles.load(std::memory_order_acquire) > 0 || wait != nullptr;
    }
}

template <class T, class Resolve, class Starter>
bool _subscription_data_t_base<T, Resolve, Starter>::outcomeReady() const {
    _lifecycle_lock lock(this->latch);
    return waitFed;
}

// Gives the outcome to a blocking get() or keeps it for a later one. `waitFed` makes the first
// caller win, be it this or endBlockingWait. The handle count is read again here, since the last
// handle may have gone while the handlers ran; the value is then not kept.
template <class T, class Resolve, class Starter>
template <class U, std::enable_if_t<!std::is_void_v<U>, int>>
void _subscription_data_t_base<T, Resolve, Starter>::feedWait(U&& value) {
    std::unique_ptr<std::promise<T>> waiting;
    {
        _lifecycle_lock lock(this->latch);
        if (waitFed || !waitCanBeRead()) return;
        waitFed = true;
        // Takes the promise out of the state, so that it can be satisfied after the latch is
        // released. The waiting thread wakes through its future, which does not need the promise
        // to stay in the state.
        waiting.swap(wait);
        if (!waiting) {
            // A move: a few stores.
            new (&kept.value) T(std::move(value));
            keptValue = true;
            return;
        }
    }
    try {
        waiting->set_value(std::move(value));
    } catch (const std::future_error&) {
        // Satisfied from outside the library's operations.
    }
}

template <class T, class Resolve, class Starter>
template <class U, std::enable_if_t<std::is_void_v<U>, int>>
void _subscription_data_t_base<T, Resolve, Starter>::feedWait() {
    std::unique_ptr<std::promise<T>> waiting;
    {
        _lifecycle_lock lock(this->latch);
        if (waitFed) return;
        waitFed = true;
        waiting.swap(wait);
        if (!waiting) {
            // There is no value to store, so the flag alone tells takeOutcome() that it may return
            // at once.
            keptValue = true;
            return;
        }
    }
    waiting->set_value();
}

// Checks twice because the latch is let go while the exception is built: another thread may feed
// the wait in between, and the second check then leaves that outcome in place.
template <class T, class Resolve, class Starter>
void _subscription_data_t_base<T, Resolve, Starter>::endBlockingWait(const char* reason) {
    {
        _lifecycle_lock lock(this->latch);
        if (waitFed || !waitCanBeRead()) return;
    }
    // Rare: made outside the latch, and kept in a satisfied promise if no wait came yet.
    std::exception_ptr failure = std::make_exception_ptr(detail::PlainException(reason));
    auto failed = std::make_unique<std::promise<T>>();
    failed->set_exception(failure);
    std::unique_ptr<std::promise<T>> waiting;
    {
        _lifecycle_lock lock(this->latch);
        if (waitFed || !waitCanBeRead()) return;
        waitFed = true;
        waiting.swap(wait);
        if (!waiting) {
            // No get() has come yet. The promise already holds its exception, so a later
            // takeOutcome() finds it in `wait`, takes its future and throws without blocking.
            wait = std::move(failed);
            return;
        }
    }
    waiting->set_exception(failure);
}

// Returns a kept outcome at once; otherwise takes a future under the latch and blocks on it after
// letting the latch go, since the settling thread needs the latch to feed the wait. `waitTaken`
// belongs to the state, so copies of a subscription share a single get() between them.
template <class T, class Resolve, class Starter>
T _subscription_data_t_base<T, Resolve, Starter>::takeOutcome() {
    std::future<T> outcome;
    {
        _lifecycle_lock lock(this->latch);
        if (!waitTaken) {
            waitTaken = true;
            if (keptValue) {
                if constexpr (std::is_void_v<T>) {
                    keptValue = false;
                    return;
                } else {
                    T value(std::move(kept.value));
                    releaseKept();
                    return value;
                }
            }
            // An existing promise here is one that endBlockingWait left with a failure. A new one
            // stays in the state until feedWait or endBlockingWait swaps it out.
            if (!wait) wait = std::make_unique<std::promise<T>>();
            outcome = wait->get_future();
        }
    }
    // The future is still invalid only when an earlier call had set `waitTaken`.
    if (!outcome.valid()) throw std::future_error(std::future_errc::no_state);
    return outcome.get();
}

template <class T, class Resolve, class Starter>
void _subscription_data_t_base<T, Resolve, Starter>::addHandle() noexcept {
    handles.fetch_add(1, std::memory_order_relaxed);
}

// Acts when the count goes from 1 to 0. Decrementing before taking the latch covers both orders:
// if the outcome was fed first, it is released here; if not, feedWait sees a count of 0 and keeps
// nothing.
template <class T, class Resolve, class Starter>
void _subscription_data_t_base<T, Resolve, Starter>::dropHandle(bool lastOwner) noexcept {
    if (handles.fetch_sub(1, std::memory_order_acq_rel) != 1 || lastOwner) return;
    try {
        std::unique_ptr<std::promise<T>> released;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        {
            _lifecycle_lock lock(this->latch);
            if (!waitFed) return;
            released.swap(wait);
            if constexpr (!std::is_void_v<T>) {
                // Moved out so that the value's destructor, which may run arbitrary code, runs
                // after the latch is released. releaseKept() then destroys only the moved-from
                // remainder.
                if (keptValue) value.emplace(std::move(kept.value));
            }
            releaseKept();
        }
        // The outcome is released here, without the lock.
    } catch (...) {
        // Keeping the outcome is harmless.
    }
}

// Detaches everything in one locked section, then runs the handlers without the latch, so they may
// use this subscription themselves. The wait is fed last, so get() returns after the value
// handlers have run.
template <class T, class Resolve, class Starter>
template <class U, std::enable_if_t<!std::is_void_v<U>, int>>
void _subscription_data_t_base<T, Resolve, Starter>::settleWithValue(U& value, bool owned) {
    _handler_list<Resolve> handlers;
    Detached detached;
    bool settledNow, waitReadable = false;
    {
        _lifecycle_lock lock(this->latch);
        settledNow = this->settleNow();
        // Swapped out even when this call lost the race to settle: handlers added too late are
        // then destroyed on return, outside the latch, without being called.
        handlers.swap(resolveHandlers);
        if (settledNow) waitReadable = waitCanBeRead();
        this->detachRest(detached);
    }
    if (!settledNow) return;
    // Only the last handler may take the value, and only if it keeps one of its own and no wait
    // can come: every handler before it, a reader included, needs the value whole.
    const Resolve* taker = nullptr;
    // With three handlers, an owned value and no possible wait, the handler at index 2 may take
    // the value, while 0 and 1 see it whole. If that last handler only reads, or a get() may come,
    // `taker` stays null and nobody takes it.
    const std::size_t count = handlers.size();
    if (owned && !waitReadable && count > 0 &&
        handlers[count - 1].use() != detail::ValueUse::reads) {
        taker = &handlers[count - 1];
    }
    try {
        for (std::size_t index = 0; index < count; ++index) {
            const Resolve& handler = handlers[index];
            const Resolve copy(handler);
            // The comparison uses the address of the list's element, not of `copy`, because
            // `taker` points into the list.
            copy.deliver(value, &handler == taker);
        }
    } catch (...) {
        // Still whole: with a wait to come, nobody took it.
        if (waitReadable) feedWait(owned ? std::move(value) : U(value));
        throw;
    }
    // An owned value is moved, as no handler took it while a wait was possible. A borrowed one is
    // copied, since it still belongs to the caller of resolve().
    if (waitReadable) feedWait(owned ? std::move(value) : U(value));
}

// The const_cast only lets both overloads share settleWithValue(); passing false for `owned` keeps
// it from moving out of the caller's value.
template <class T, class Resolve, class Starter>
template <class U, std::enable_if_t<!std::is_void_v<U>, int>>
void _subscription_data_t_base<T, Resolve, Starter>::resolve(const detail::NonDeduced<U>& value) {
    settleWithValue(const_cast<U&>(value), false);
}

template <class T, class Resolve, class Starter>
template <class U, std::enable_if_t<!std::is_void_v<U>, int>>
void _subscription_data_t_base<T, Resolve, Starter>::resolve(detail::NonDeduced<U>&& value) {
    settleWithValue(value, true);
}

template <class T, class Resolve, class Starter>
template <class U, std::enable_if_t<std::is_void_v<U>, int>>
void _subscription_data_t_base<T, Resolve, Starter>::resolve() {
    _handler_list<Resolve> handlers;
    Detached detached;
    bool settledNow;
    {
        _lifecycle_lock lock(this->latch);
        settledNow = this->settleNow();
        handlers.swap(resolveHandlers);
        this->detachRest(detached);
    }
    if (!settledNow) return;
    try {
        for (std::size_t index = 0; index < handlers.size(); ++index) {
            const Resolve copy(handlers[index]);
            copy();
        }
    } catch (...) {
        // The wait still ends as done when a handler throws, so a blocked get() is not left
        // hanging; the exception goes on to the caller of resolve().
        feedWait();
        throw;
    }
    feedWait();
}

// Hides the base's clear(), which is not virtual: a call through `_subscription_data` leaves the
// value handlers in place. The handlers taken here are destroyed after the latch is released.
template <class T, class Resolve, class Starter>
bool _subscription_data_t_base<T, Resolve, Starter>::clear() {
    _handler_list<Resolve> released;
    {
        _lifecycle_lock lock(this->latch);
        released.swap(resolveHandlers);
    }
    return _subscription_data::clear();
}

}  // namespace __implementation

// ---- Subscriptions

template <class T>
subscription<T>::subscription() = default;

// The constructors that take a starter or a value delegate to this one, so each new state begins
// with exactly one counted handle.
template <class T>
subscription<T>::subscription(Starter starter, bool async) : data(std::make_shared<Data>()) {
    data->starter = std::move(starter);
    data->asyncStart = async;
    adoptHandle();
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
    // A result that converts to a cancel function passes through unchanged. Any other, such as
    // void or int, is dropped and the wrapper returns an empty function instead.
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

// The starter runs at most once, so it hands its value on without a copy.
template <class T>
template <class U, std::enable_if_t<!std::is_void_v<U>, int>>
subscription<T>::subscription(detail::NonDeduced<U> value, bool async)
    : subscription(Starter([value = std::move(value)](ResolveCallback resolve,
                                                      Reject) mutable -> std::function<void()> {
                       resolve(std::move(value));
                       return {};
                   }),
                   async) {}

template <class T>
subscription<T>::subscription(const subscription& other) : data(other.data) {
    adoptHandle();
}

// The handle count moves along with the pointer, so nothing is added. The moved-from object has
// null data and its destructor drops nothing.
template <class T>
subscription<T>::subscription(subscription&& other) noexcept = default;

template <class T>
subscription<T>& subscription<T>::operator=(const subscription& other) {
    if (this != &other) {
        // The copy counts a handle on the new state before the swap; its destructor then drops the
        // one on the old state.
        subscription copy(other);
        data.swap(copy.data);
    }
    return *this;
}

template <class T>
subscription<T>& subscription<T>::operator=(subscription&& other) noexcept {
    if (this != &other) {
        // Takes over the old state so that its handle is dropped on leaving this block. A plain
        // move of `data` would leave the old state's count one too high.
        subscription replaced(std::move(*this));
        data = std::move(other.data);
    }
    return *this;
}

template <class T>
subscription<T>::~subscription() {
    if constexpr (!std::is_void_v<T>) {
        // `data` is still alive in this body, so a use count of 1 means this object alone owns the
        // state, which is destroyed right after. With a count of 2, say a pending callback holds
        // it too, an outcome nobody can read is released now.
        if (data) data->dropHandle(data.use_count() == 1);
    }
}

template <class T>
void subscription<T>::adoptHandle() noexcept {
    if constexpr (!std::is_void_v<T>) {
        if (data) data->addHandle();
    }
}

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

// A second call has no effect, because prepareStart() lets only the first one through.
template <class T>
void subscription<T>::start() {
    startState(data);
}

template <class T>
void subscription<T>::startState(const std::shared_ptr<Data>& state) {
    if (!state->prepareStart()) return;
    // `Work` is a plain function pointer, so this lambda can capture nothing and gets the state
    // from `owner`. The downcast holds because startState passes in a `Data`.
    state->start(state, [](const std::shared_ptr<__implementation::_subscription_data>& owner) {
        Data* raw = static_cast<Data*>(owner.get());
        ResolveCallback resolve;
        if constexpr (std::is_void_v<T>) {
            resolve =
                ResolveCallback(owner, [](void* target) { static_cast<Data*>(target)->resolve(); });
        } else {
            resolve = ResolveCallback(owner, [](void* target, T& value, bool owned) {
                Data& reported = *static_cast<Data*>(target);
                if (owned) {
                    reported.resolve(std::move(value));
                } else {
                    reported.resolve(std::as_const(value));
                }
            });
        }
        // Captures the owner, so the state lives as long as the starter's code holds on to this
        // callback, even when no subscription object is left.
        Reject reject = [owner](std::exception& reason) { owner->reject(reason); };
        // Taken out first, so that it is released after its one call whatever it does.
        Starter starter = std::move(raw->starter);
        // A move alone does not promise an empty source, so what the starter captured could
        // otherwise stay in the state.
        raw->starter = nullptr;
        // The starter's cancel function is not kept.
        (void)starter(std::move(resolve), std::move(reject));
    });
}

template <class T>
void subscription<T>::cancel(bool withException) {
    data->cancel(withException);
}

// Starts the subscription if that has not happened yet, then blocks. The outcome can be taken once
// per state, and a failure is thrown as an exception.
template <class T>
T subscription<T>::get() {
    start();
    return data->takeOutcome();
}

// Available for json only. Nothing runs until the returned subscription starts: its starter then
// hooks into the source and starts it, and the inner subscription made by `next` settles the outer
// one. Failures of the source, of `next` or of the inner one all go to `reject`.
template <class T>
template <class U, std::enable_if_t<std::is_same_v<U, json>, int>>
subscription<U> subscription<T>::chain(detail::NonDeduced<std::function<subscription<U>(U)>> next) {
    subscription source = *this;
    return subscription<U>(Starter(
        [source, next](ResolveCallback resolve, Reject reject) mutable -> std::function<void()> {
            source.then([next, resolve, reject](U value) {
                try {
                    subscription<U> inner = next(std::move(value));
                    // Both handlers are attached before the inner subscription starts, since it
                    // may settle during the start and later handlers would not be called.
                    inner.then(resolve).error(reject);
                    // Nobody waits on it: its value goes on to `resolve` uncopied.
                    __implementation::_start_released(std::move(inner));
                } catch (std::exception& failure) {
                    reject(failure);
                } catch (...) {
                    // The chained subscription would never settle.
                    std::runtime_error unknown("unknown run-time error");
                    reject(unknown);
                }
            });
            source.error(reject);
            // Taken before the next line, which empties `source`.
            std::shared_ptr<Data> state = source.data;
            __implementation::_start_released(std::move(source));
            return [state]() { state->cancel(false); };
        }));
}

namespace __implementation {

// `state` keeps the subscription alive while the handle goes. If that was the last handle, the
// count is 0 before the starter runs, so settling finds no possible wait and may give an owned
// value to the last handler.
template <class T>
void _start_released(subscription<T>&& handle) {
    std::shared_ptr<typename subscription<T>::Data> state = handle.data;
    handle = subscription<T>();
    subscription<T>::startState(state);
}

}  // namespace __implementation

// ---- Timers

template <class F>
std::future<void> timer::start(std::chrono::milliseconds delay, F function) {
    // Shared because the run callback and the cancel callback both need the promise, whichever of
    // them is called.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    start_impl(
        delay,
        [done, function = std::move(function)]() mutable {
            try {
                function();
                done->set_value();
            } catch (...) {
                // What `function` throws reaches the holder of the future instead of the code that
                // runs the timer.
                done->set_exception(std::current_exception());
            }
        },
        [done] { done->set_exception(std::make_exception_ptr(cancel_exception())); });
    return future;
}

// The library instantiates these; hosts use its copies.
extern template class LUMO_API subscription<json>;
extern template class LUMO_API subscription<void>;
// Such a declaration does not cover member templates: resolve(), settleWithValue() and feedWait()
// are still instantiated wherever they are used.
extern template struct LUMO_API __implementation::_subscription_data_t_base<
    json, subscription<json>::Resolve, subscription<json>::Starter>;
// Named beside its base because instantiating a class explicitly does not do the same for its base
// classes.
extern template struct LUMO_API __implementation::_subscription_data_t<
    json, subscription<json>::Resolve, subscription<json>::Starter>;
extern template struct LUMO_API __implementation::_subscription_data_t_base<
    void, subscription<void>::Resolve, subscription<void>::Starter>;
extern template struct LUMO_API __implementation::_subscription_data_t<
    void, subscription<void>::Resolve, subscription<void>::Starter>;

}  // namespace lumo
