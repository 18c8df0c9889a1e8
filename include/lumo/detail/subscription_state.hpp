// The shared state behind subscription<T>, and the lock that guards it. Part of
// lumo/subscription.hpp, which includes it after the public classes; include that instead.
// All members are public: the subscription template, combinations and host code built on it
// reach into them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "lumo/detail/subscription_fwd.hpp"
#include "lumo/macros.hpp"

namespace lumo {

namespace detail {

// What a blocking wait throws for a failure: nothing more specific than a std::exception, but
// with the reason's text, which a std::exception of this standard library cannot hold.
class LUMO_API PlainException : public std::exception {
public:
    explicit PlainException(const std::string& text);
    ~PlainException() override;
    const char* what() const noexcept override;

private:
    std::string text;
};

}  // namespace detail

namespace __implementation {

// While one is held, no subscription anywhere changes its lifecycle. It may be nested on one
// thread; it must not be made on a thread inside a lifecycle operation.
class LUMO_API _synchronizer {
public:
    _synchronizer();
    _synchronizer(const _synchronizer&) = delete;
    _synchronizer& operator=(const _synchronizer& other);
    ~_synchronizer();
};

// One state's own lock, taken inside a shared hold of the process-wide one that a _synchronizer
// holds exclusively. A spin on one byte: a mutex would add 40 bytes to every state, for sections
// of a few stores. A copy starts unlocked.
class LUMO_API _state_latch {
public:
    _state_latch() noexcept = default;
    _state_latch(const _state_latch&) noexcept {}
    _state_latch& operator=(const _state_latch&) noexcept { return *this; }

    // Returns what unlock needs. Not nested: nothing runs under it that could lock again.
    void* lock() const;
    void unlock(void* hold) const noexcept;

private:
    mutable std::atomic<bool> held{false};
};

class _lifecycle_lock {
public:
    explicit _lifecycle_lock(const _state_latch& guarded) : latch(guarded), hold(guarded.lock()) {}
    _lifecycle_lock(const _lifecycle_lock&) = delete;
    _lifecycle_lock& operator=(const _lifecycle_lock&) = delete;
    ~_lifecycle_lock() { latch.unlock(hold); }

private:
    const _state_latch& latch;
    void* hold;
};

// The first handler inline and the rest in a vector made on demand: most subscriptions get one
// value handler, which then costs no allocation of its own. Empty handlers are not kept.
template <class H>
class _handler_list {
public:
    _handler_list() noexcept = default;
    _handler_list(const _handler_list& other)
        : first(other.first),
          rest(other.rest ? std::make_unique<std::vector<H>>(*other.rest) : nullptr) {}
    _handler_list(_handler_list&& other) noexcept = default;
    _handler_list& operator=(_handler_list other) noexcept {
        swap(other);
        return *this;
    }

    bool empty() const noexcept { return !first; }
    std::size_t size() const noexcept { return first ? 1 + (rest ? rest->size() : 0) : 0; }
    const H& operator[](std::size_t index) const { return index == 0 ? first : (*rest)[index - 1]; }
    void push_back(H&& handler) {
        if (!handler) return;
        if (!first) {
            first = std::move(handler);
            return;
        }
        if (!rest) rest = std::make_unique<std::vector<H>>();
        rest->push_back(std::move(handler));
    }
    void swap(_handler_list& other) noexcept {
        std::swap(first, other.first);
        rest.swap(other.rest);
    }

private:
    H first;
    std::unique_ptr<std::vector<H>> rest;
};

struct LUMO_API _subscription_data {
    static constexpr std::int32_t notStarted = 0;
    static constexpr std::int32_t pending = 1;
    static constexpr std::int32_t settled = 2;

    using ExceptionHandler = std::function<void(std::exception&)>;
    using Handler = std::function<void()>;
    // What settling runs: the work of the typed layer, given the state's owner.
    using Work = void (*)(const std::shared_ptr<_subscription_data>& self);

    // What few subscriptions use, made on first use, so that the usual one stays small.
    struct Extras {
        std::chrono::milliseconds timeout{-1};
        std::vector<Handler> timeoutHandlers;
        std::vector<Handler> finallyHandlers;
        Handler cancelHandler;
        timer timeoutTimer;
    };

    std::int32_t state = notStarted;
    bool exceptionHandled = false;
    bool asyncStart = false;
    // Guards the lifecycle, the handler lists and the extras.
    _state_latch latch;
    // Set at start, under the latch: a timer runs and settling cancels it.
    bool timerArmed = false;
    // Absent until the first handler is added, then one allocation for the usual one handler.
    std::unique_ptr<_handler_list<ExceptionHandler>> exceptionHandlers;
    std::unique_ptr<Extras> extras;

    _subscription_data();
    _subscription_data(const _subscription_data& other);
    _subscription_data& operator=(const _subscription_data& other);
    virtual ~_subscription_data();

    // Each appends under the lock, so any thread may add while another settles; a handler
    // added after settling is never called (a finally handler still runs at destruction).
    void handleException(ExceptionHandler handler);
    void handleFinally(Handler handler);
    void handleTimeout(Handler handler);
    // Called once when the subscription is cancelled after it started, unless it settled.
    void handleCancel(Handler handler);
    // Takes effect at the next start.
    void setTimeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds timeout() const;
    // `self` must own this very state.
    void start(const std::shared_ptr<_subscription_data>& self, Work work);
    bool reject(std::exception& reason);
    void timedout();
    void cancel(bool withException);
    bool clear();
    void exceptionOfHandled();
    bool isExceptionOfHandled();

    // The outcome for a blocking wait is a failure with `reason`: the subscription failed,
    // settled without an outcome, or a handler threw before the value reached the wait.
    virtual void endBlockingWait(const char* reason);

    // What a settling takes out of the state in its one locked section and lets go of after.
    struct Detached {
        std::unique_ptr<_handler_list<ExceptionHandler>> exceptions;
        std::vector<Handler> timeouts;
        Handler cancelled;
        timer* armed = nullptr;
        // Inline: a class nested in an exported one is not exported with it.
        ~Detached() {
            if (armed) armed->cancel();
        }
    };
    // Under the latch.
    void detachRest(Detached& into) noexcept;
    // Under the latch: only the first settling call wins.
    bool settleNow() noexcept;
};

// Storage for a value kept for a blocking wait; the state's flag says whether it holds one
// (std::optional would add a flag of its own to every state).
template <class T>
struct _kept_slot {
    union {
        T value;
    };
    _kept_slot() noexcept {}
    _kept_slot(const _kept_slot&) noexcept {}
    ~_kept_slot() {}
};
template <>
struct _kept_slot<void> {};

template <class T, class Resolve, class Starter>
struct _subscription_data_t_base : _subscription_data {
    // The subscription objects on this state: only through them can a blocking wait come, so
    // without any the outcome is kept for nobody. Not counted for void.
    std::atomic<std::int32_t> handles{0};
    // Under the latch: the outcome went to the wait (kept here or into `wait`) ...
    bool waitFed = false;
    // ... get() came ...
    bool waitTaken = false;
    // ... and `kept` holds the value (for void: the wait is done).
    bool keptValue = false;
    Starter starter;
    _handler_list<Resolve> resolveHandlers;
    // Made only by a blocking wait that comes before the outcome, or for a failure to keep.
    std::unique_ptr<std::promise<T>> wait;
    _kept_slot<T> kept;

    _subscription_data_t_base();
    ~_subscription_data_t_base() override;

    // Appends under the lock too.
    void handleResolve(Resolve handler);
    bool prepareStart();
    // Readers see this very value, and its copies go only to handlers that keep their own.
    template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
    void resolve(const detail::NonDeduced<U>& value);
    // The last handler takes this one if it keeps a value of its own.
    template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
    void resolve(detail::NonDeduced<U>&& value);
    template <class U = T, std::enable_if_t<std::is_void_v<U>, int> = 0>
    void resolve();
    bool clear();

    void endBlockingWait(const char* reason) override;

    // Whether a blocking wait may still come or is waiting. Under the latch.
    bool waitCanBeRead() const;
    // The outcome once the wait had it: get() will not block.
    bool outcomeReady() const;
    // Blocks until the outcome; the second call throws std::future_error.
    T takeOutcome();
    void addHandle() noexcept;
    // The last one lets go of an outcome that nobody can read any more; `lastOwner`: the state
    // goes with this handle, so nothing needs letting go first.
    void dropHandle(bool lastOwner) noexcept;

    // Settles a pending subscription with `value` (`owned`: it may be taken).
    template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
    void settleWithValue(U& value, bool owned);

private:
    // Gives the value to the wait, once, if one can come.
    template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
    void feedWait(U&& value);
    template <class U = T, std::enable_if_t<std::is_void_v<U>, int> = 0>
    void feedWait();
    void releaseKept() noexcept;
};

template <class T, class Resolve, class Starter>
struct _subscription_data_t : _subscription_data_t_base<T, Resolve, Starter> {
    _subscription_data_t();
    ~_subscription_data_t() override;
};

}  // namespace __implementation
}  // namespace lumo
