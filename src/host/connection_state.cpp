#include "host/connection_state.hpp"

#include "lumo/context.hpp"

namespace lumo {

std::shared_ptr<Connection::State> Connection::State::make(Send send, ConnectionLimits limits) {
    auto state = std::make_shared<State>();
    state->send = std::move(send);
    state->settings = limits;
    return state;
}

void Connection::State::sendHello() {}
void Connection::State::receive(std::string_view) {}
void Connection::State::close() {
    closed = true;
}
bool Connection::State::isClosed() const {
    return closed;
}
std::shared_ptr<JsCallingContext> Connection::State::context() const {
    return nullptr;
}
const std::string& Connection::State::peerText() const {
    return peer;
}
const ConnectionLimits& Connection::State::limits() const {
    return settings;
}

}  // namespace lumo
