// A context as a host side derives it: it answers for its own function objects through the
// hooks, reaches its functions by name through caller(), and records what the library told it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lumo/context.hpp"

namespace context_test {

using lumo::json;

class HostContext : public lumo::JsCallingContext {
public:
    using JsCallingContext::destroy;
    using JsCallingContext::getFunction;
    using JsCallingContext::getSubscriptionFunction;
    using JsCallingContext::makeFunctionObject;
    using JsCallingContext::removeFunction;

    struct HookCall {
        std::string hook;
        std::string context;
        unsigned id;
        bool operator==(const HookCall& other) const {
            return hook == other.hook && context == other.context && id == other.id;
        }
    };

    // The host's own functions, by id; caller() reaches them by name.
    std::map<unsigned, Function> hostFunctions;
    std::map<std::string, Function> namedHostFunctions;

    std::vector<HookCall> hookCalls;
    std::vector<std::string> added;
    std::vector<std::string> removed;
    // Run inside onAddObject and onRemoveObject, to call back into the context.
    std::function<void(const char*)> onObjectHook;

    static std::shared_ptr<HostContext> make() { return std::make_shared<HostContext>(); }

protected:
    Function getFunction(const std::string& context, unsigned id) override {
        hookCalls.push_back({"getFunction", context, id});
        auto entry = hostFunctions.find(id);
        return entry == hostFunctions.end() ? Function() : entry->second;
    }
    SubscriptionFunction getSubscriptionFunction(const std::string& context, unsigned id) override {
        hookCalls.push_back({"getSubscriptionFunction", context, id});
        auto entry = hostFunctions.find(id);
        if (entry == hostFunctions.end()) return {};
        return
            [fn = entry->second](const json& args) { return lumo::subscription<json>(fn(args)); };
    }
    void removeFunction(const std::string& context, unsigned id) override {
        hookCalls.push_back({"removeFunction", context, id});
        hostFunctions.erase(id);
    }
    Caller caller() override {
        return [this](const std::string& name, const json& args,
                      std::function<void(const json&)> resolve,
                      std::function<void(std::exception&)> reject) {
            auto entry = namedHostFunctions.find(name);
            if (entry == namedHostFunctions.end()) {
                std::runtime_error missing("no host function " + name);
                reject(missing);
                return;
            }
            resolve(entry->second(args));
        };
    }
    void onAddObject(const char* name, std::shared_ptr<lumo::JsObject>) override {
        added.emplace_back(name);
        if (onObjectHook) onObjectHook(name);
    }
    void onRemoveObject(const char* name) override {
        removed.emplace_back(name);
        if (onObjectHook) onObjectHook(name);
    }
};

// The smallest object: it stands for nothing and knows no methods.
class EmptyObject : public lumo::JsObject {
public:
    explicit EmptyObject(std::shared_ptr<int> destroyed = nullptr)
        : JsObject({}, {}, nullptr), destroyed(std::move(destroyed)) {}
    ~EmptyObject() override {
        if (destroyed) ++*destroyed;
    }
    std::shared_ptr<void> getInstance() override { return nullptr; }

private:
    std::shared_ptr<int> destroyed;
};

inline unsigned idOf(const json& functionObject) {
    return functionObject.at("id").get<unsigned>();
}

}  // namespace context_test
