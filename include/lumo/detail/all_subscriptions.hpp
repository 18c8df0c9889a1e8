// The core of an all-of combination, for typed combinations built on it: the per-member
// bookkeeping and the rule that the first failure wins. Included by lumo/subscription.hpp.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

#include "lumo/macros.hpp"

namespace lumo::__implementation {

// Succeeds when every member resolved and fails with the first failure of any member.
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

}  // namespace lumo::__implementation
