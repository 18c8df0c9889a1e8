#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#include "async/async_mutex.hpp"
#include "lumo/subscription.hpp"

namespace lumo::__implementation {

namespace {

// The flags of one combination: a stripe of locks by address, inside a shared hold of the gate,
// so that a _synchronizer excludes them too.
class Lock {
public:
    explicit Lock(const _all_subscriptions_base& combination)
        : hold(detail::asyncGate),
          guard(detail::allOfLocks[reinterpret_cast<std::uintptr_t>(&combination) / 64 %
                                   detail::allOfLockCount]) {}

private:
    detail::SharedLifecycleHold hold;
    std::lock_guard<std::mutex> guard;
};

}  // namespace

_all_subscriptions_base::_all_subscriptions_base(std::size_t count)
    : cancels(count), finished(count, false) {}

_all_subscriptions_base::_all_subscriptions_base(const _all_subscriptions_base& other) = default;
_all_subscriptions_base& _all_subscriptions_base::operator=(const _all_subscriptions_base& other) =
    default;
_all_subscriptions_base::~_all_subscriptions_base() = default;

void _all_subscriptions_base::setCancel(std::size_t index, std::function<void()> cancel) {
    cancels[index] = std::move(cancel);
}

void _all_subscriptions_base::setReject(std::function<void(std::exception&)> reject) {
    rejectHandler = std::move(reject);
}

bool _all_subscriptions_base::resolveOne(std::size_t index) {
    std::function<void()> resolved;
    Lock lock(*this);
    resolved.swap(cancels[index]);
    return std::none_of(cancels.begin(), cancels.end(),
                        [](const std::function<void()>& cancel) { return bool(cancel); });
}

bool _all_subscriptions_base::finallyOne(std::size_t index) {
    Lock lock(*this);
    finished[index] = true;
    return std::all_of(finished.begin(), finished.end(), [](bool done) { return done; });
}

void _all_subscriptions_base::publishOne(std::size_t, std::function<void()> publish) {
    bool failed;
    {
        Lock lock(*this);
        failed = rejected;
    }
    if (!failed) publish();
}

void _all_subscriptions_base::rejectAll(std::exception& reason) {
    std::function<void(std::exception&)> handler;
    {
        Lock lock(*this);
        if (rejected) return;
        rejected = true;
        // Copied under the lock: a member resolving meanwhile may be releasing it.
        handler = rejectHandler;
    }
    release();
    handler(reason);
}

void _all_subscriptions_base::timeoutAll() {
    timeout_exception reason;
    rejectAll(reason);
}

// Under the lock, since members still settling on other threads empty entries of `cancels`;
// what was held is released after it.
void _all_subscriptions_base::release() {
    std::function<void(std::exception&)> handler;
    std::vector<std::function<void()>> released;
    Lock lock(*this);
    handler.swap(rejectHandler);
    released.swap(cancels);
    cancels.resize(released.size());
}

}  // namespace lumo::__implementation
