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
        promise.set_exception(std::make_exception_ptr(detail::PlainException(reason.what())));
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
void _subscription_data_t_base<T, Resolve, Starter>::resolve(const detail::NonDeduced<U>& value) {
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
            std::make_exception_ptr(detail::PlainException("subscription ended without a result")));
    } catch (const std::future_error&) {
        // The wait was fed already.
    }
}

}  // namespace __implementation

// ---- Subscriptions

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
subscription<T>::subscription(detail::NonDeduced<U> value, bool async)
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
subscription<U> subscription<T>::chain(detail::NonDeduced<std::function<subscription<U>(U)>> next) {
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
                } catch (...) {
                    // The chained subscription would never settle.
                    std::runtime_error unknown("unknown run-time error");
                    reject(unknown);
                }
            });
            source.error(reject);
            source.start();
            return [source]() { source.data->cancel(false); };
        }));
}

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
