// Expected envelopes, and what a subscription settles with, waited for within a bound: one that
// never settles fails its test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "lumo/subscription.hpp"

inline lumo::json ok(lumo::json value) {
    lumo::json envelope = lumo::json::object();
    envelope["success"] = true;
    envelope["result"] = std::move(value);
    return envelope;
}

inline lumo::json failed(const std::string& message) {
    lumo::json envelope = lumo::json::object();
    envelope["success"] = false;
    envelope["message"] = message;
    return envelope;
}

struct Outcome {
    bool settled = false;
    lumo::json value;
    // Set when the subscription was rejected rather than resolved.
    std::string rejection;
};

inline Outcome settle(lumo::subscription<lumo::json> sub) {
    auto done = std::make_shared<std::promise<Outcome>>();
    sub.then([done](lumo::json value) {
           done->set_value({true, std::move(value), ""});
       })
        .error([done](std::exception& reason) {
            done->set_value({true, lumo::json(), reason.what()});
        });
    sub.start();
    auto outcome = done->get_future();
    if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "not settled within the bound";
        return {};
    }
    return outcome.get();
}
