// Everything the library offers a host, in one include.
#pragma once

#include "lumo/bridge.hpp"
#include "lumo/common.hpp"
#include "lumo/context.hpp"
#include "lumo/log.hpp"
#include "lumo/subscription.hpp"
#include "lumo/util.hpp"
