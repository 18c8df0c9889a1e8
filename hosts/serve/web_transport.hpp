// The WebSocket transport: one HTTP server on a loopback port that serves an application's
// folder and carries one lumo::Connection per WebSocket at /lumo.
#pragma once

#include <lumo/host.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace lumo_serve {

struct WebSettings {
    std::filesystem::path root;
    // The address listened on; the loopback one unless the user names another.
    std::string bind = "127.0.0.1";
    // 0: any free port.
    unsigned short port = 0;
    // Origins besides the server's own whose pages may open the socket ("http://host:port").
    std::vector<std::string> allowedOrigins;
    // Sockets beyond it get an "error" message and are closed with 1013 (try again later).
    std::size_t maxConnections = 64;
    lumo::ConnectionLimits limits;
};

class WebServer {
public:
    // Listens at once (throws std::runtime_error when it cannot) and makes the launch's token.
    explicit WebServer(WebSettings settings);
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;
    // Closes every connection before its threads' resources go.
    ~WebServer();

    unsigned short port() const;
    const std::string& token() const;
    // The application's address with the token in its fragment, which no request carries.
    std::string url() const;

    // Serves on the calling thread until stop().
    void run();
    // Any thread.
    void stop();
    // Sockets with a live connection.
    std::size_t openConnections() const;

    struct Shared;

private:
    std::unique_ptr<Shared> shared;
};

}  // namespace lumo_serve
