#include <stdexcept>
#include <utility>

#include "async/async_mutex.hpp"
#include "lumo/subscription.hpp"

namespace lumo::__implementation {

namespace {

// A handler runs as a copy: it may change its own captures without touching the stored one.
template <class Handler, class... Args>
void callCopy(const Handler& handler, Args&... args) {
    Handler copy = handler;
    copy(args...);
}

void callEach(const _handler_list<_subscription_data::ExceptionHandler>& handlers,
              std::exception& reason) {
    for (std::size_t index = 0; index < handlers.size(); ++index) callCopy(handlers[index], reason);
}

// Every settling call takes out what is left; only the first settles.
bool settleDetaching(_subscription_data& state, _subscription_data::Detached& into) {
    _lifecycle_lock lock(state.latch);
    const bool settled = state.settleNow();
    state.detachRest(into);
    return settled;
}

// The error handlers (after the timeout handlers of a timeout) get `reason`; a blocking wait
// fails with it whatever they do.
void runFailure(_subscription_data& state, const _subscription_data::Detached& detached,
                std::exception& reason, bool timedOut) {
    try {
        if (timedOut) {
            for (const _subscription_data::Handler& handler : detached.timeouts) callCopy(handler);
        }
        if (detached.exceptions) callEach(*detached.exceptions, reason);
    } catch (...) {
        state.endBlockingWait(reason.what());
        throw;
    }
    state.endBlockingWait(reason.what());
}

}  // namespace

_subscription_data::_subscription_data() = default;

_subscription_data::_subscription_data(const _subscription_data& other)
    : state(other.state),
      exceptionHandled(other.exceptionHandled),
      asyncStart(other.asyncStart),
      timerArmed(other.timerArmed),
      exceptionHandlers(other.exceptionHandlers ? std::make_unique<_handler_list<ExceptionHandler>>(
                                                      *other.exceptionHandlers)
                                                : nullptr),
      extras(other.extras ? std::make_unique<Extras>(*other.extras) : nullptr) {}

_subscription_data& _subscription_data::operator=(const _subscription_data& other) {
    if (this != &other) {
        _subscription_data copy(other);
        state = copy.state;
        exceptionHandled = copy.exceptionHandled;
        asyncStart = copy.asyncStart;
        timerArmed = copy.timerArmed;
        exceptionHandlers.swap(copy.exceptionHandlers);
        extras.swap(copy.extras);
    }
    return *this;
}

// Nothing else owns the state any more, so its own count decides and no lock is needed, except
// that a _synchronizer held elsewhere holds back the finally handlers.
_subscription_data::~_subscription_data() {
    exceptionHandlers.reset();
    if (!extras) return;
    if (timerArmed) extras->timeoutTimer.cancel();
    std::vector<Handler> finals;
    finals.swap(extras->finallyHandlers);
    extras->timeoutHandlers.clear();
    extras->cancelHandler = nullptr;
    // A pending state settles as it goes, so its finally handlers run too.
    if (state == notStarted || finals.empty()) return;
    { detail::SharedLifecycleHold hold(detail::asyncGate); }
    for (const Handler& handler : finals) {
        // Each is clean-up of its own: one that fails must not stop the others, and
        // nothing can be reported from here.
        try {
            callCopy(handler);
        } catch (...) {
        }
    }
}

void _subscription_data::handleException(ExceptionHandler handler) {
    if (!handler) return;
    // Settling detaches the list under the latch, maybe on another thread.
    _lifecycle_lock lock(latch);
    if (!exceptionHandlers) exceptionHandlers = std::make_unique<_handler_list<ExceptionHandler>>();
    exceptionHandlers->push_back(std::move(handler));
}

void _subscription_data::handleFinally(Handler handler) {
    _lifecycle_lock lock(latch);
    if (!extras) extras = std::make_unique<Extras>();
    extras->finallyHandlers.push_back(std::move(handler));
}

void _subscription_data::handleTimeout(Handler handler) {
    _lifecycle_lock lock(latch);
    if (!extras) extras = std::make_unique<Extras>();
    extras->timeoutHandlers.push_back(std::move(handler));
}

void _subscription_data::handleCancel(Handler handler) {
    _lifecycle_lock lock(latch);
    if (!extras) extras = std::make_unique<Extras>();
    extras->cancelHandler = std::move(handler);
}

void _subscription_data::setTimeout(std::chrono::milliseconds delay) {
    _lifecycle_lock lock(latch);
    if (!extras) extras = std::make_unique<Extras>();
    extras->timeout = delay;
}

std::chrono::milliseconds _subscription_data::timeout() const {
    _lifecycle_lock lock(latch);
    return extras ? extras->timeout : std::chrono::milliseconds(-1);
}

void _subscription_data::start(const std::shared_ptr<_subscription_data>& self, Work work) {
    const auto guarded = [](const std::shared_ptr<_subscription_data>& owner, Work body) {
        try {
            body(owner);
        } catch (std::exception& error) {
            owner->reject(error);
        } catch (...) {
            // Else the outcome is lost on a pool thread, or thrown at the host on this one.
            std::runtime_error unknown("unknown run-time error");
            owner->reject(unknown);
        }
    };
    // Set by prepareStart on this thread; the extras stay where they are once made.
    if (timerArmed) {
        (void)extras->timeoutTimer.start(extras->timeout, [self] { self->timedout(); });
    }
    if (asyncStart) {
        lumo::subscription<void> started =
            executor::asynchronous()->subscription([self, work, guarded] { guarded(self, work); });
        started.start();
    } else {
        guarded(self, work);
    }
}

bool _subscription_data::settleNow() noexcept {
    if (state != pending) return false;
    state = settled;
    return true;
}

void _subscription_data::detachRest(Detached& into) noexcept {
    into.exceptions.swap(exceptionHandlers);
    if (extras) {
        into.timeouts.swap(extras->timeoutHandlers);
        into.cancelled.swap(extras->cancelHandler);
        if (timerArmed) into.armed = &extras->timeoutTimer;
    }
}

bool _subscription_data::reject(std::exception& reason) {
    Detached detached;
    if (!settleDetaching(*this, detached)) return false;
    runFailure(*this, detached, reason, false);
    return true;
}

void _subscription_data::timedout() {
    Detached detached;
    if (!settleDetaching(*this, detached)) return;
    timeout_exception reason;
    runFailure(*this, detached, reason, true);
}

void _subscription_data::cancel(bool withException) {
    Handler handler;
    {
        _lifecycle_lock lock(latch);
        if (extras) handler.swap(extras->cancelHandler);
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
    Detached detached;
    const bool settledNow = settleDetaching(*this, detached);
    if (settledNow) endBlockingWait("subscription ended without a result");
    return settledNow;
}

void _subscription_data::exceptionOfHandled() {
    exceptionHandled = true;
}

bool _subscription_data::isExceptionOfHandled() {
    return exceptionHandled;
}

void _subscription_data::endBlockingWait(const char*) {}

}  // namespace lumo::__implementation
