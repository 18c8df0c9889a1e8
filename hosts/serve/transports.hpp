// The transports of lumo-serve: each runs one or more connections until its end, and returns
// the program's exit status.
#pragma once

#include "lumo/host.hpp"

namespace lumo_serve {

// Keeps standard output for the protocol: what else writes there (the library's log, a module's
// prints) goes to standard error from now on. Call it before loading libraries.
void reserveStdout();
// JSON lines on standard input and output: one connection, closed at the end of the input.
int runStdio(const lumo::ConnectionLimits& limits);

}  // namespace lumo_serve
