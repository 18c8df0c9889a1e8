// `lumo-serve --web DIR [options] LIBRARY...`: the command line of the WebSocket transport.
#pragma once

#include <string>
#include <vector>

#include "web_transport.hpp"

namespace lumo_serve {

struct WebOptions {
    WebSettings settings;
    bool openBrowser = true;
    // Module libraries to load, in order.
    std::vector<std::string> libraries;
};

// What follows "--web": the folder first, then options and library paths in any order. Throws
// std::invalid_argument naming what is wrong.
WebOptions parseWebOptions(const std::vector<std::string>& arguments);

// `arguments`, what follows "--web": loads the libraries, prints "lumo-serve: URL" as the first
// line of standard output, opens the user's browser unless told not to, and serves until SIGINT
// or SIGTERM. Returns the program's exit status.
int runWeb(const std::vector<std::string>& arguments);

}  // namespace lumo_serve
