#include <stdexcept>
#include <utility>

#include "lumo/subscription.hpp"

namespace lumo::__implementation {

namespace {

// A handler runs as a copy: it may change its own captures without touching the stored one.
template <class Handler, class... Args>
void callCopy(const Handler& handler, Args&... args) {
    Handler copy = handler;
    copy(args...);
}

// Under the latch: settling detaches the list under it, maybe on another thread.
template <class List, class Handler>
void append(const _state_latch& latch, std::optional<List>& list, Handler&& handler) {
    _lifecycle_lock lock(latch);
    if (!list) list.emplace();
    list->push_back(std::forward<Handler>(handler));
}

}  // namespace

_subscription_data::_subscription_data() = default;
_subscription_data::_subscription_data(const _subscription_data& other) = default;
_subscription_data& _subscription_data::operator=(const _subscription_data& other) = default;

_subscription_data::~_subscription_data() {
    try {
        clear();
    } catch (...) {
        // Nobody to report to during destruction.
    }
    std::optional<std::vector<Handler>> finals;
    bool wasSettled;
    {
        _lifecycle_lock lock(latch);
        finals.swap(finallyHandlers);
        wasSettled = state == settled;
    }
    if (wasSettled && finals) {
        for (const Handler& handler : *finals) {
            // Each is clean-up of its own: one that fails must not stop the others, and
            // nothing can be reported from here.
            try {
                callCopy(handler);
            } catch (...) {
            }
        }
    }
}

void _subscription_data::handleException(ExceptionHandler handler) {
    append(latch, exceptionHandlers, std::move(handler));
}

void _subscription_data::handleFinally(Handler handler) {
    append(latch, finallyHandlers, std::move(handler));
}

void _subscription_data::handleTimeout(Handler handler) {
    append(latch, timeoutHandlers, std::move(handler));
}

void _subscription_data::setTimeout(std::chrono::milliseconds delay) {
    timeout = delay;
}

void _subscription_data::start(std::shared_ptr<_subscription_data> self,
                               std::function<void()> work) {
    const auto guarded = [](_subscription_data& data, const std::function<void()>& body) {
        try {
            body();
        } catch (std::exception& error) {
            data.reject(error);
        } catch (...) {
            // Else the outcome is lost on a pool thread, or thrown at the host on this one.
            std::runtime_error unknown("unknown run-time error");
            data.reject(unknown);
        }
    };
    if (timeout > std::chrono::milliseconds::zero()) {
        (void)timeoutTimer.start(timeout, [self] { self->timedout(); });
    }
    if (asyncStart) {
        lumo::subscription<void> started = executor::asynchronous()->subscription(
            [self, work = std::move(work), guarded] { guarded(*self, work); });
        started.start();
    } else {
        // `self` keeps the state alive meanwhile; nothing needs copying.
        guarded(*this, work);
    }
}

bool _subscription_data::reject(std::exception& reason) {
    std::optional<std::vector<ExceptionHandler>> handlers;
    bool settledNow = false;
    {
        _lifecycle_lock lock(latch);
        if (state == pending) {
            state = settled;
            settledNow = true;
            handlers.swap(exceptionHandlers);
        }
    }
    if (handlers) {
        try {
            for (const ExceptionHandler& handler : *handlers) callCopy(handler, reason);
        } catch (...) {
            endBlockingWait();
            throw;
        }
    }
    clear();
    return settledNow;
}

void _subscription_data::timedout() {
    std::optional<std::vector<Handler>> onTimeout;
    std::optional<std::vector<ExceptionHandler>> onException;
    {
        _lifecycle_lock lock(latch);
        if (state == pending) {
            state = settled;
            onTimeout.swap(timeoutHandlers);
            onException.swap(exceptionHandlers);
        }
    }
    try {
        if (onTimeout) {
            for (const Handler& handler : *onTimeout) callCopy(handler);
        }
        if (onException) {
            timeout_exception reason;
            for (const ExceptionHandler& handler : *onException) callCopy(handler, reason);
        }
    } catch (...) {
        endBlockingWait();
        throw;
    }
    clear();
}

void _subscription_data::cancel(bool withException) {
    Handler handler;
    {
        _lifecycle_lock lock(latch);
        handler.swap(cancelHandler);
    }
    bool settledNow;
    if (withException) {
        cancel_exception reason;
        settledNow = reject(reason);
    } else {
        settledNow = clear();
    }
    if (settledNow && handler) handler();
}

bool _subscription_data::clear() {
    // Only start arms the timer, and only with a timeout.
    if (timeout > std::chrono::milliseconds::zero()) timeoutTimer.cancel();
    Handler cancelled;
    std::optional<std::vector<ExceptionHandler>> exceptions;
    std::optional<std::vector<Handler>> timeouts;
    bool settledNow = false;
    {
        _lifecycle_lock lock(latch);
        cancelled.swap(cancelHandler);
        exceptions.swap(exceptionHandlers);
        timeouts.swap(timeoutHandlers);
        if (state == pending) {
            state = settled;
            settledNow = true;
        }
    }
    if (settledNow) endBlockingWait();
    return settledNow;
}

void _subscription_data::exceptionOfHandled() {
    exceptionHandled = true;
}

bool _subscription_data::isExceptionOfHandled() {
    return exceptionHandled;
}

void _subscription_data::endBlockingWait() {}

}  // namespace lumo::__implementation
