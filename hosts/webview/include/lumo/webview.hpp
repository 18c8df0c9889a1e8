// Application windows on WebKitGTK whose pages call the process-wide manager's modules through
// the browser client (lumo.mjs), each window one connection of the host kit.
//     lumo::webview::WindowOptions options;
//     options.folder = "site";
//     lumo::webview::Window window(options);
//     lumo::webview::run();
// Pages come from the application's own scheme (lumo-app://app/...), served only from the
// folder, with the web server's path rules, media types and Content-Security-Policy. Everything
// here is called on the thread that made the first window, which runs the loop.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lumo/host.hpp"

namespace lumo::webview {

// The origin of every application page.
inline constexpr const char* appOrigin = "lumo-app://app";

struct WindowOptions {
    std::string title = "lumo";
    int width = 1024;
    int height = 768;
    // The folder that holds the pages; the window opens `page` under it.
    std::filesystem::path folder;
    // Or the pages held in the program, by their paths under the root ("index.html",
    // "js/app.mjs"), found by the same rules; used instead of the folder when not empty.
    std::map<std::string, std::string> files;
    std::string page = "/index.html";
    // A link or navigation away from the application's scheme opens in the system browser
    // (http, https and mailto only), or is refused.
    bool openExternalLinks = true;
    // Told of each navigation away, after it was refused or handed on.
    std::function<void(const std::string& uri)> onExternalLink;
    // The page (and what it loads) finished loading.
    std::function<void()> onLoaded;
    // The window closed: by its user, by close(), or when its object went.
    std::function<void()> onClosed;
    // The page's console messages go to standard output too.
    bool console = false;
    lumo::ConnectionLimits limits;
};

class Window {
public:
    // Opens and shows the window. Throws std::runtime_error when there is no display.
    explicit Window(WindowOptions options);
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    // Closes.
    ~Window();

    // Idempotent. Closes the page's connections: their calls in flight are cancelled.
    void close();
    bool isOpen() const;

    // Runs `body` in the page as the body of an async function; `done` gets the JSON text of
    // what it returns (a Promise's value once settled), or nothing when it threw.
    void evaluate(const std::string& body,
                  std::function<void(std::optional<std::string> json)> done);
    // Writes a PNG of the visible page; `done` says whether it was written.
    void snapshot(const std::filesystem::path& png, std::function<void(bool written)> done);

    struct Impl;

private:
    std::shared_ptr<Impl> impl;
};

// Runs the loop until quit(), or until no window is open.
void run();
void quit();

}  // namespace lumo::webview
