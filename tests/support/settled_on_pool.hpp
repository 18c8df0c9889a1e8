// Subscriptions that settle on a pool thread, as one that a blocking call waits for must.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "lumo/subscription.hpp"

inline lumo::subscription<lumo::json> later(lumo::json value) {
    using Subscription = lumo::subscription<lumo::json>;
    // The starter only queues a second subscription on the asynchronous executor and returns; that
    // one's task resolves this one. The lambdas hold copies of `value`, since the call to `later`
    // has returned by then.
    return Subscription([value](Subscription::ResolveCallback resolve, Subscription::Reject) {
        lumo::executor::asynchronous()->subscription([resolve, value] { resolve(value); }).start();
    });
}

inline lumo::subscription<lumo::json> laterFailing(std::string text) {
    using Subscription = lumo::subscription<lumo::json>;
    return Subscription([text](Subscription::ResolveCallback, Subscription::Reject reject) {
        lumo::executor::asynchronous()
            ->subscription([reject, text] {
                // A named local, so the exception outlives the call to reject.
                std::runtime_error reason(text);
                reject(reason);
            })
            .start();
    });
}
