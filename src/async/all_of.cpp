#include <utility>

#include "lumo/subscription.hpp"

namespace lumo {

namespace {

using Json = subscription<json>;
using __implementation::_synchronizer;

class AllOf final : public __implementation::_all_subscriptions_base {
public:
    explicit AllOf(std::size_t count) : _all_subscriptions_base(count), values(count) {}

    // Called once, by the starter of the combined subscription.
    void begin(const std::shared_ptr<AllOf>& self, std::vector<Json> members,
               Json::ResolveCallback resolve, Json::Reject reject) {
        setReject(std::move(reject));
        {
            _synchronizer lock;
            resolveHandler = std::move(resolve);
        }
        for (std::size_t index = 0; index < members.size(); ++index) {
            // The state, not a handle: a handle would keep each member's value for a wait.
            setCancel(index, [member = members[index].data] { member->cancel(true); });
        }
        if (members.empty()) {
            resolveAll();
            return;
        }
        {
            // A member started elsewhere may settle meanwhile: under one lock, it settles before
            // or after all three handlers are in, never between them.
            _synchronizer lock;
            for (std::size_t index = 0; index < members.size(); ++index) {
                members[index]
                    .onTimeout([self] { self->timeoutAll(); })
                    .then([self, index](json value) { self->resolved(index, std::move(value)); })
                    .error([self, index](std::exception& reason) { self->failed(index, reason); });
            }
        }
        for (Json& member : members) {
            if (hasFailed()) break;
            __implementation::_start_released(std::move(member));
        }
    }

    void fail(std::exception& reason) { rejectAll(reason); }

protected:
    void resolveAll() override {
        Json::ResolveCallback resolve;
        {
            _synchronizer lock;
            std::swap(resolve, resolveHandler);
        }
        json result = json::array();
        for (json& value : values) result.push_back(std::move(value));
        release();
        if (resolve) resolve(std::move(result));
    }

    // Also cancels the members still pending.
    void release() override {
        std::vector<std::function<void()>> stillPending;
        Json::ResolveCallback resolve;
        {
            _synchronizer lock;
            for (const auto& cancel : cancels) {
                if (cancel) stillPending.push_back(cancel);
            }
            std::swap(resolve, resolveHandler);
        }
        _all_subscriptions_base::release();
        for (const auto& cancel : stillPending) cancel();
    }

private:
    void resolved(std::size_t index, json value) {
        publishOne(index, [&] { values[index] = std::move(value); });
        finallyOne(index);
        bool complete;
        {
            // Entries emptied by a failure's release() do not count as success.
            _synchronizer lock;
            complete = resolveOne(index) && !rejected;
        }
        if (complete) resolveAll();
    }

    void failed(std::size_t index, std::exception& reason) {
        finallyOne(index);
        rejectAll(reason);
    }

    bool hasFailed() {
        _synchronizer lock;
        return rejected;
    }

    std::vector<json> values;
    Json::ResolveCallback resolveHandler;
};

}  // namespace

subscription<json> all_of(std::vector<subscription<json>> members) {
    auto combination = std::make_shared<AllOf>(members.size());
    Json all{Json::Starter()};
    std::weak_ptr<Json::Data> state = all.data;
    all.data->starter = [combination, members = std::move(members), state](
                            Json::ResolveCallback resolve,
                            Json::Reject reject) mutable -> std::function<void()> {
        // A member's timeout times the whole out, with its own timeout handlers.
        auto failure = [state, reject](std::exception& reason) {
            if (dynamic_cast<timeout_exception*>(&reason)) {
                if (auto whole = state.lock()) whole->timedout();
            } else {
                reject(reason);
            }
        };
        combination->begin(combination, std::move(members), std::move(resolve), failure);
        return {};
    };
    // A failure of the whole itself (its timeout, a cancellation) ends the members too.
    all.error([combination](std::exception& reason) { combination->fail(reason); });
    all.data->handleCancel([combination] {
        cancel_exception reason;
        combination->fail(reason);
    });
    return all;
}

}  // namespace lumo
