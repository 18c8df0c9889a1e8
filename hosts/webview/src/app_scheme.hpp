// The application's scheme: lumo-app://app/PATH answered with the file PATH names under the
// folder of the window that asks, by the web server's rules, or 404.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

#include "lumo/static_files.hpp"

namespace lumo_webview {

// The Content-Security-Policy of every response.
const std::string& policy();

// Registers the scheme with the default context, once; `fileOf` gives the file that a request
// target names in a view's application, or nothing (for a view that is no window's too).
void registerAppScheme(
    std::function<std::optional<lumo::StaticFile>(WebKitWebView*, const char* target)> fileOf);

}  // namespace lumo_webview
