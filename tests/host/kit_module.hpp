// The module "kit" that the connection tests call: plain and later answers, calls of the
// client's functions now, from pool threads and by name, and functions kept between calls.
#pragma once

#include <atomic>
#include <string>

#include "lumo/common.hpp"

namespace kit {

void registerOnce();

// Subscriptions of "forever" that were cancelled.
extern std::atomic<int> cancellations;
// What the last blocked caller of "callKeptSync" saw: the value's text or the error's.
std::string lastBlockedOutcome();
void resetBlockedOutcome();
// Calls the kept function now, on this thread; throws what it throws.
lumo::json callKept(const lumo::json& args);

}  // namespace kit
