// The calling context of one connection: its hooks make the peer's function objects into
// callables that send "invoke" and wait for the "return".
#pragma once

#include <memory>
#include <string>

#include "host/connection_state.hpp"
#include "lumo/context.hpp"

namespace lumo::detail {

class ConnectionContext : public JsCallingContext {
public:
    ConnectionContext(std::weak_ptr<Connection::State> owner, std::string peerText)
        : state(std::move(owner)), peer(std::move(peerText)) {}

    // Empties the tables and tells the listeners.
    void end() { destroy(); }

    static json functionObject(const std::string& context, unsigned id);

protected:
    using JsCallingContext::getFunction;
    using JsCallingContext::getSubscriptionFunction;
    using JsCallingContext::removeFunction;
    Function getFunction(const std::string& context, unsigned id) override;
    SubscriptionFunction getSubscriptionFunction(const std::string& context, unsigned id) override;
    void removeFunction(const std::string& context, unsigned id) override;
    Caller caller() override;

private:
    // The holder of a peer function, or null when no call or callable holds it. Throws for a
    // text other than the peer's.
    std::shared_ptr<ClientFunction> held(const std::string& context, unsigned id);

    std::weak_ptr<Connection::State> state;
    std::string peer;
};

}  // namespace lumo::detail
