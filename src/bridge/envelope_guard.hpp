#pragma once

#include <exception>
#include <utility>

#include "lumo/bridge.hpp"

namespace lumo::detail {

// The host-facing entry points never throw: whatever `work` throws comes back as a failed
// envelope, made into a `Result` (a json envelope, or a subscription resolved with one).
template <class Result, class Work>
Result answerWithEnvelope(Work&& work) {
    try {
        return std::forward<Work>(work)();
    } catch (const std::exception& error) {
        return Result(failResult(error));
    } catch (...) {
        return Result(failResult("unknown run-time error"));
    }
}

}  // namespace lumo::detail
