// Everything the library offers a host, in one include.
//
// Internal names live in two places: lumo::__implementation (and lumo::JSON::__implementation)
// holds the structures that host code built on the templates may reach into, while
// lumo::detail is the library's own machinery, which may change without notice.
#pragma once

#include "lumo/bridge.hpp"
#include "lumo/common.hpp"
#include "lumo/context.hpp"
#include "lumo/host.hpp"
#include "lumo/log.hpp"
#include "lumo/static_files.hpp"
#include "lumo/subscription.hpp"
#include "lumo/typed.hpp"
#include "lumo/util.hpp"
