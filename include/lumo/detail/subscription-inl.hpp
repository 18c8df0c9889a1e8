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
    // Settling detaches the list under the latch, maybe on another thread.
    _lifecycle_lock lock(this->latch);
    appendResolve(std::move(handler));
}

template <class T, class Resolve, class Starter>
void _subscription_data_t_base<T, Resolve, Starter>::appendResolve(Resolve&& handler) {
    if (!resolveHandlers) {
        // Room for the usual one handler and the final one that start adds.
        resolveHandlers.emplace().reserve(2);
    }
    resolveHandlers->push_back(std::move(handler));
}

template <class T, class Resolve, class Starter>
bool _subscription_data_t_base<T, Resolve, Starter>::prepareStart(Resolve finalHandler) {
    _lifecycle_lock lock(this->latch);
    if (this->state != notStarted) return false;
    this->state = pending;
    future = promise.get_future();
    // The wait sees a plain exception, never the reason's own type.
    if (!this->exceptionHandlers) this->exceptionHandlers.emplace();
    this->exceptionHandlers->push_back([this](std::exception& reason) {
        feedWait([&reason](std::promise<T>& wait) {
            wait.set_exception(std::make_exception_ptr(detail::PlainException(reason.what())));
        });
    });
    appendResolve(std::move(finalHandler));
    return true;
}

template <class T, class Resolve, class Starter>
bool _subscription_data_t_base<T, Resolve, Starter>::waitCanBeRead() const {
    if constexpr (std::is_void_v<T>) {
        return true;
    } else {
        // A taken future is a wait under way.
        return handles.load(std::memory_order_acquire) > 0 || !future.valid();
    }
}

template <class T, class Resolve, class Starter>
template <class Feed>
void _subscription_data_t_base<T, Resolve, Starter>::feedWait(Feed&& feed) {
    _lifecycle_lock lock(this->latch);
    if (waitFed || !waitCanBeRead()) return;
    waitFed = true;
    try {
        feed(promise);
    } catch (const std::future_error&) {
        // Satisfied from outside the library's operations.
    }
}

template <class T, class Resolve, class Starter>
void _subscription_data_t_base<T, Resolve, Starter>::addHandle() noexcept {
    handles.fetch_add(1, std::memory_order_relaxed);
}

template <class T, class Resolve, class Starter>
void _subscription_data_t_base<T, Resolve, Starter>::dropHandle() noexcept {
    if (handles.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    try {
        // Optional: a promise made by default would allocate.
        std::optional<std::promise<T>> fedPromise;
        std::future<T> fedFuture;
        {
            _lifecycle_lock lock(this->latch);
            if (!waitFed || !future.valid()) return;
            fedPromise.emplace(std::move(promise));
            fedFuture = std::move(future);
        }
        // The outcome is released here, without the lock.
    } catch (...) {
        // Keeping the outcome is harmless.
    }
}

template <class T, class Resolve, class Starter>
template <class U, std::enable_if_t<!std::is_void_v<U>, int>>
void _subscription_data_t_base<T, Resolve, Starter>::settleWithValue(U& value, bool owned) {
    std::optional<std::vector<Resolve>> handlers;
    bool waitReadable = false;
    {
        _lifecycle_lock lock(this->latch);
        if (this->state == pending) {
            this->state = settled;
            handlers.swap(resolveHandlers);
            waitReadable = waitCanBeRead();
        }
    }
    if (handlers) {
        const auto skipped = [waitReadable](const Resolve& handler) {
            return handler.use() == detail::ValueUse::feedsWait && !waitReadable;
        };
        // Only the last handler that gets the value may take it, and only if it keeps one of its
        // own: every handler before it, a reader included, needs the value whole.
        const Resolve* taker = nullptr;
        if (owned) {
            for (auto last = handlers->rbegin(); last != handlers->rend(); ++last) {
                if (skipped(*last)) continue;
                if (last->use() != detail::ValueUse::reads) taker = &*last;
                break;
            }
        }
        try {
            for (const Resolve& handler : *handlers) {
                if (skipped(handler)) continue;
                const Resolve copy(handler);
                copy.deliver(value, &handler == taker);
            }
        } catch (...) {
            // Still whole unless the last handler threw, and by then the wait was fed or cannot
            // come.
            feedWait([&value](std::promise<T>& wait) { wait.set_value(value); });
            throw;
        }
    }
    _subscription_data_t_base::clear();
}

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
    std::optional<std::vector<Resolve>> handlers;
    {
        _lifecycle_lock lock(this->latch);
        if (this->state == pending) {
            this->state = settled;
            handlers.swap(resolveHandlers);
        }
    }
    if (handlers) {
        try {
            for (const Resolve& handler : *handlers) {
                const Resolve copy(handler);
                copy();
            }
        } catch (...) {
            feedWait([](std::promise<T>& wait) { wait.set_value(); });
            throw;
        }
    }
    _subscription_data_t_base::clear();
}

template <class T, class Resolve, class Starter>
bool _subscription_data_t_base<T, Resolve, Starter>::clear() {
    std::optional<std::vector<Resolve>> released;
    {
        _lifecycle_lock lock(this->latch);
        released.swap(resolveHandlers);
    }
    released.reset();
    return _subscription_data::clear();
}

template <class T, class Resolve, class Starter>
void _subscription_data_t_base<T, Resolve, Starter>::endBlockingWait() {
    feedWait([](std::promise<T>& wait) {
        wait.set_exception(
            std::make_exception_ptr(detail::PlainException("subscription ended without a result")));
    });
}

}  // namespace __implementation

// ---- Subscriptions

template <class T>
subscription<T>::subscription() = default;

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

template <class T>
subscription<T>::subscription(subscription&& other) noexcept = default;

template <class T>
subscription<T>& subscription<T>::operator=(const subscription& other) {
    if (this != &other) {
        subscription copy(other);
        data.swap(copy.data);
    }
    return *this;
}

template <class T>
subscription<T>& subscription<T>::operator=(subscription&& other) noexcept {
    if (this != &other) {
        subscription replaced(std::move(*this));
        data = std::move(other.data);
    }
    return *this;
}

template <class T>
subscription<T>::~subscription() {
    if constexpr (!std::is_void_v<T>) {
        if (data) data->dropHandle();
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

template <class T>
void subscription<T>::start() {
    startState(data);
}

template <class T>
void subscription<T>::startState(const std::shared_ptr<Data>& state) {
    std::shared_ptr<Data> self = state;
    // The final handler lives inside the state, so it must not own it.
    Data* raw = self.get();
    Resolve finalHandler;
    if constexpr (std::is_void_v<T>) {
        finalHandler = [raw] { raw->feedWait([](std::promise<T>& wait) { wait.set_value(); }); };
    } else {
        finalHandler = Resolve::feedingWait([raw](T&& value) {
            raw->feedWait([&value](std::promise<T>& wait) { wait.set_value(std::move(value)); });
        });
    }
    if (!self->prepareStart(std::move(finalHandler))) return;
    // A plain pointer: start() keeps the state alive for as long as the work may run, and a
    // std::function stores it without an allocation.
    self->start(self, [raw] {
        std::shared_ptr<Data> owner = std::static_pointer_cast<Data>(raw->shared_from_this());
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
        Reject reject = [owner](std::exception& reason) { owner->reject(reason); };
        // Taken out first, so that it is released after its one call whatever it does.
        Starter starter = std::move(raw->starter);
        raw->starter = nullptr;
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
        __implementation::_lifecycle_lock lock(data->latch);
        outcome = std::move(data->future);
    }
    if (!outcome.valid()) throw std::future_error(std::future_errc::no_state);
    return outcome.get();
}

template <class T>
template <class U, std::enable_if_t<std::is_same_v<U, json>, int>>
subscription<U> subscription<T>::chain(detail::NonDeduced<std::function<subscription<U>(U)>> next) {
    subscription source = *this;
    return subscription<U>(Starter(
        [source, next](ResolveCallback resolve, Reject reject) mutable -> std::function<void()> {
            source.then([next, resolve, reject](U value) {
                try {
                    subscription<U> inner = next(std::move(value));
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
            std::shared_ptr<Data> state = source.data;
            __implementation::_start_released(std::move(source));
            return [state]() { state->cancel(false); };
        }));
}

namespace __implementation {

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

}  // namespace lumo
