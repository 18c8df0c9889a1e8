// The application's scheme: lumo-app://app/PATH answered with the file PATH names under the
// folder of the window that asks, by the web server's rules, or 404.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace lumo_webview {

// The Content-Security-Policy of every response.
const std::string& policy();

// Registers the scheme with the default context, once; `folderOf` names the folder of a view's
// application, or nothing for a view that is no window's.
void registerAppScheme(
    std::function<std::optional<std::filesystem::path>(WebKitWebView*)> folderOf);

}  // namespace lumo_webview
