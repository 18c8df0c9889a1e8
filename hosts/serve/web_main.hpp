// `lumo-serve --web DIR [options] LIBRARY...`: the command line of the WebSocket transport.
#pragma once

#include <string>
#include <vector>

#include "web_transport.hpp"

namespace lumo::serve {

struct WebOptions {
    WebSettings settings;
    bool openBrowser = true;
    // Module libraries to load, in order.
    std::vector<std::string> libraries;
};

// What follows "--web": the folder first, then options and library paths in any order. Throws
// std::invalid_argument naming what is wrong.
WebOptions parseWebOptions(const std::vector<std::string>& arguments);

// The options' text for a usage message.
const char* webUsage();

// Serves until SIGINT or SIGTERM, after printing "lumo-serve: URL" as the first line of standard
// output and opening the user's browser unless told not to. The libraries must be loaded.
int runWeb(const WebOptions& options);

}  // namespace lumo::serve
