// Callables crossing the bridge in both directions, and a native object answering by name,
// seen from a host side in miniature. A real host adapter does the same with its engine's
// functions and objects.
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "lumo/lumo.hpp"

using lumo::json;

namespace {

// The host side's context: it issues function objects of its own and answers for them.
class HostSide : public lumo::JsCallingContext {
public:
    json issue(Function hostFunction) {
        ownFunctions[nextId] = std::move(hostFunction);
        return makeFunctionObject("host", nextId++);
    }
    // The host environment ends: native objects and callables are let go.
    void end() { destroy(); }

protected:
    Function getFunction(const std::string&, unsigned id) override {
        auto entry = ownFunctions.find(id);
        return entry == ownFunctions.end() ? Function() : entry->second;
    }
    Caller caller() override {
        return [](const std::string& name, const json& args, auto resolve, auto) {
            std::cout << "host function " << name << " called with " << args << '\n';
            resolve(json("done"));
        };
    }
    void onRemoveObject(const char* name) override {
        std::cout << "object " << name << " removed\n";
    }

private:
    std::map<unsigned, Function> ownFunctions;
    unsigned nextId = 1;
};

// A native type; its class is described in main.
struct Counter {
    int value = 0;
};

// Function objects name their context by its address; keep the output the same on every run.
json masked(json value) {
    if (!value.is_object()) return value;
    for (auto& member : value.items()) member.value() = masked(member.value());
    const auto context = value.find("context");
    if (context != value.end() && context->is_string() &&
        lumo::JsCallingContext::fromString(context->get<std::string>())) {
        *context = "ctxaddr:...";
    }
    return value;
}

std::string shown(const json& value) {
    return masked(value).dump();
}

}  // namespace

int main() {
    using Context = lumo::JsCallingContext;
    lumo::JsModuleManager::getJsModuleManager()
        ->createModule("events")
        // A native callable in the result becomes a function object for the host.
        ->addJsonWrappedFunction("counter",
                                 [](const json& start) {
                                     auto count = std::make_shared<int>(start.get<int>());
                                     return json{{"next", Context::Function([count](const json&) {
                                                      return json(++*count);
                                                  })}};
                                 })
        // A host function in the arguments becomes a callable for native code.
        ->addJsonWrappedFunction("forEach", [](const json& args) {
            auto callback = args.at("callback").get<Context::Function>();
            for (const json& item : args.at("items")) callback(item);
            return json(args.at("items").size());
        });

    auto host = std::make_shared<HostSide>();
    auto call = [&](json request) {
        Context::pushCurrent(host);  // around every call into native code
        json envelope = lumo::invokeJsFunction(request);
        Context::popCurrent();
        std::cout << shown(request) << "\n  -> " << shown(envelope) << '\n';
        return envelope;
    };

    json next = call({{"moduleName", "events"}, {"funcName", "counter"}, {"args", 10}})
                    .at("result")
                    .at("next");
    // The host calls the native callable back later, and lets it go when done.
    std::cout << "next() = " << Context::getFunction(next)(nullptr) << '\n';
    std::cout << "next() = " << Context::getFunction(next)(nullptr) << '\n';
    Context::removeFunction(next);

    json print = host->issue([](const json& item) {
        std::cout << "host callback got " << item << '\n';
        return json();
    });
    call({{"moduleName", "events"},
          {"funcName", "forEach"},
          {"args", {{"items", {"a", "b"}}, {"callback", print}}}});

    // Native code calls a host function by name; the outcome arrives as a subscription.
    host->subscription("notify", {{"event", "ready"}})
        .then([](json outcome) { std::cout << "notify -> " << outcome << '\n'; })
        .start();

    // A method taking the argument value whole, as the host sends a bare number here.
    auto counters = std::make_shared<lumo::JsTypedClass<Counter>>();
    counters->method("add", [](Counter& counter, const json& amount) -> json {
        return counter.value += amount.get<int>();
    });
    host->addObject("counter", std::make_shared<lumo::JsTypedObject<Counter>>(
                                   counters, std::make_shared<Counter>()));
    for (const char* request : {R"({"objName": "counter", "funcName": "add", "args": 5})",
                                R"({"objName": "counter", "funcName": "add", "args": 2})",
                                R"({"objName": "counter", "funcName": "reset"})"}) {
        std::cout << request << "\n  -> "
                  << host->getObject("counter")->invoke(std::string(request)) << '\n';
    }

    host->end();
    return 0;
}
