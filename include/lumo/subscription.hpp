// Promise-like results that settle once, with their executors and timers.
#pragma once

#include "lumo/common.hpp"

namespace lumo {

template <class T>
class subscription;

}  // namespace lumo
