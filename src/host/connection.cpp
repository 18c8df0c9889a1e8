/*
 * Forwards the public connection's calls to a shared State, which may outlive the connection while
 * a running call still owns it.
 */
#include "lumo/host.hpp"

#include "host/connection_state.hpp"

namespace lumo {

Connection::Connection(std::shared_ptr<State> s) : state(std::move(s)) {}

// State::close() returns at once when already closed, so an earlier explicit close does no harm.
Connection::~Connection() {
    close();
}

// The hello goes out before this returns, so `send` must be usable already.
std::shared_ptr<Connection> Connection::create(Send send, ConnectionLimits limits) {
    std::shared_ptr<Connection> connection(new Connection(State::make(std::move(send), limits)));
    connection->state->sendHello();
    return connection;
}

void Connection::receive(std::string_view message) {
    state->receive(message);
}
void Connection::close() {
    state->close();
}
bool Connection::isClosed() const {
    return state->isClosed();
}
std::shared_ptr<JsCallingContext> Connection::context() const {
    return state->context();
}
const std::string& Connection::peerText() const {
    return state->peerText();
}
const ConnectionLimits& Connection::limits() const {
    return state->limits();
}

}  // namespace lumo
