// The shared state behind subscription<T>, and the lock that guards it. Part of
// lumo/subscription.hpp, which includes it after the public classes; include that instead.
// All members are public: the subscription template, combinations and host code built on it
// reach into them.
#pragma once

#include <atomic>
#include <chrono>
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
    // Guards the lifecycle and the handler lists.
    _state_latch latch;

    _subscription_data();
    _subscription_data(const _subscription_data& other);
    _subscription_data& operator=(const _subscription_data& other);
    virtual ~_subscription_data();

    // Each appends under the lock, so any thread may add while another settles; a handler
    // added after settling is never called (a finally handler still runs at destruction).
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
struct _subscription_data_t_base
    : _subscription_data,
      std::enable_shared_from_this<_subscription_data_t_base<T, Resolve, Starter>> {
    std::promise<T> promise;
    std::future<T> future;
    Starter starter;
    std::optional<std::vector<Resolve>> resolveHandlers;
    // The subscription objects on this state: only through them can a blocking wait come, so
    // without any the value is kept for nobody. Not counted for void.
    std::atomic<std::int32_t> handles{0};
    // Under the latch: whether the promise holds an outcome.
    bool waitFed = false;

    _subscription_data_t_base();
    ~_subscription_data_t_base() override;

    // Appends under the lock too.
    void handleResolve(Resolve handler);
    bool prepareStart(Resolve finalHandler);
    // Under the latch.
    void appendResolve(Resolve&& handler);
    // Readers see this very value, and its copies go only to handlers that keep their own.
    template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
    void resolve(const detail::NonDeduced<U>& value);
    // The last handler takes this one if it keeps a value of its own.
    template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
    void resolve(detail::NonDeduced<U>&& value);
    template <class U = T, std::enable_if_t<std::is_void_v<U>, int> = 0>
    void resolve();
    bool clear();

    void endBlockingWait() override;

    // Whether a blocking wait may still come or is waiting. Under the latch.
    bool waitCanBeRead() const;
    // Calls `feed` with the promise to satisfy, once, and only if the wait can be read. Takes
    // the latch, so that letting go of the last handle cannot release the promise meanwhile.
    template <class Feed>
    void feedWait(Feed&& feed);
    void addHandle() noexcept;
    // The last one lets go of an outcome that nobody can read any more.
    void dropHandle() noexcept;

    // Settles a pending subscription with `value` (`owned`: it may be taken).
    template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
    void settleWithValue(U& value, bool owned);
};

template <class T, class Resolve, class Starter>
struct _subscription_data_t : _subscription_data_t_base<T, Resolve, Starter> {
    _subscription_data_t();
    ~_subscription_data_t() override;
};

}  // namespace __implementation
}  // namespace lumo
