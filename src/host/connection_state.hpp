// What a connection holds, shared with the calls it runs and with its calling context.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lumo/host.hpp"

namespace lumo {

struct Connection::State : std::enable_shared_from_this<Connection::State> {
    static std::shared_ptr<State> make(Send send, ConnectionLimits limits);

    void sendHello();
    void receive(std::string_view message);
    void close();
    bool isClosed() const;
    std::shared_ptr<JsCallingContext> context() const;
    const std::string& peerText() const;
    const ConnectionLimits& limits() const;

    Send send;
    ConnectionLimits settings;
    std::string peer;
    bool closed = false;
};

}  // namespace lumo
