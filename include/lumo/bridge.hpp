// The JSON call bridge: result envelopes, argument checks, the bridge's exceptions,
// function containers, modules, the module manager and the host entry point.
//
// Register modules and their functions before the host calls them: the registry has no lock,
// and calls only read it, from any thread. The manager is made on first use and lives as long
// as the library; it owns the modules, and they own their functions.
//     lumo::JsModuleManager::getJsModuleManager()->createModule("math")->addJsonWrappedFunction(
//         "twice", [](const lumo::json& args) { return 2 * args.get<int>(); });
//     lumo::invokeJsFunction(R"({"moduleName": "math", "funcName": "twice", "args": 21})");
//     // gives {"result": 42, "success": true}
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumo/common.hpp"  // the tables hold json values
#include "lumo/detail/callable_traits.hpp"
#include "lumo/subscription.hpp"

namespace lumo {

// ---- Exceptions

class LUMO_API JsException : public std::exception {
public:
    explicit JsException(const std::string& message);
    JsException(const JsException& other);
    JsException(JsException&& other) noexcept;
    JsException& operator=(const JsException& other);
    JsException& operator=(JsException&& other) noexcept;
    ~JsException() override;

    const char* what() const noexcept override;

protected:
    std::string message;
};

// "<kind> '<name>' not found"
class LUMO_API ObjectNotFoundException : public JsException {
public:
    ObjectNotFoundException(const std::string& kind, const std::string& name);
};

class LUMO_API ModuleNotFoundException : public ObjectNotFoundException {
public:
    explicit ModuleNotFoundException(const std::string& moduleName);
};

// Names the function as "<containerId>.<functionName>".
class LUMO_API FunctionNotFoundException : public ObjectNotFoundException {
public:
    FunctionNotFoundException(const std::string& containerId, const std::string& functionName);
};

class LUMO_API JsonFieldNotFoundException : public ObjectNotFoundException {
public:
    explicit JsonFieldNotFoundException(const std::string& fieldName);
};

// ---- Result envelopes: {"success": true, "result": ...} or {"success": false, "message": ...}

LUMO_API json successResult(json&& result);
LUMO_API json failResult(const char* message);
LUMO_API json failResult(const std::string& message);
LUMO_API json failResult(const std::exception& error);

namespace JSON {

// True when `value` is an object holding `key`, whatever its value.
LUMO_API bool hasField(const json& value, const char* key);

namespace __implementation {

// Argument checks for native functions; they throw the JSON library's own exceptions.
LUMO_API void check_arg_is_array(const json& value);
LUMO_API void check_arg_is_object(const json& value);
// Note the order: the supplied count first.
LUMO_API void check_function_args_size(std::size_t supplied, std::size_t expected);

}  // namespace __implementation
}  // namespace JSON

// ---- Function container

// A named table of functions that take one JSON value and return one, with their
// documentation and the built-in function "help".
class LUMO_API JsFunctionContainer {
public:
    using Function = std::function<json(const json&)>;
    using FunctionMap = std::unordered_map<std::string, Function>;
    // Functions whose result arrives later.
    using SubscriptionFunction = std::function<lumo::subscription<json>(const json&)>;
    using SubscriptionMap = std::unordered_map<std::string, SubscriptionFunction>;

    explicit JsFunctionContainer(const std::string& containerId);
    JsFunctionContainer(const JsFunctionContainer& other);
    JsFunctionContainer(JsFunctionContainer&& other) noexcept;
    JsFunctionContainer& operator=(const JsFunctionContainer& other);
    JsFunctionContainer& operator=(JsFunctionContainer&& other) noexcept;
    virtual ~JsFunctionContainer();

    // Replaces an entry of the same name, "help" included.
    JsFunctionContainer& addFunction(const std::string& name, json (*function)(const json&));
    JsFunctionContainer& addFunction(const std::string& name, Function function);
    // Replaces an entry of the same name among the subscription functions only.
    JsFunctionContainer& addFunction(const std::string& name, SubscriptionFunction function);
    // Any other callable, dispatched on what it returns: one returning exactly a subscription
    // of json is a subscription function, one returning anything that converts to json is
    // synchronous.
    template <class Callable, detail::IfOtherJsonCallable<Callable> = 0>
    JsFunctionContainer& addFunction(const std::string& name, Callable&& function);

    // "\n" (backslash, n) in the description becomes a line end.
    JsFunctionContainer& addFunctionDoc(const std::string& name, const std::string& signature,
                                        const std::string& description);
    JsFunctionContainer& addFunctionDoc(const std::string& name, json documentation);
    // The entry of exactly that name; else an array of the entries whose names contain
    // `name`; for an empty name an array of all entries.
    json getDocumentation(const std::string& name) const;

    // Synchronous and subscription functions alike.
    bool contains(const std::string& name) const;
    // Inline: the call path reads the table through it.
    const FunctionMap& getFunctions() const { return functions; }
    const SubscriptionMap& getSubscriptions() const;
    std::string getContainerId() const;

    // A subscription function is waited for on the calling thread, which therefore must not
    // be the one that is to settle it.
    json invoke(const std::string& name, const json& args);
    // Parses `args` first, so malformed text fails even for an unknown name.
    json invoke(const std::string& name, const std::string& args);
    // A literal is JSON text; without this a literal would be ambiguous.
    json invoke(const std::string& name, const char* args) {
        return invoke(name, std::string(args ? args : ""));
    }

    // Not started. A synchronous function is called at once and its result (or exception)
    // comes from this call; a subscription function's subscription is handed out untouched.
    lumo::subscription<json> subscription(const std::string& name, const json& args);
    // Parses `args` first, so malformed text fails even for an unknown name.
    lumo::subscription<json> subscription(const std::string& name, const std::string& args);
    lumo::subscription<json> subscription(const std::string& name, const char* args) {
        return subscription(name, std::string(args ? args : ""));
    }

protected:
    Function tofunc(json (*function)(const json&));
    // Calls `function`, then returns null.
    Function tofunc(void (*function)(const json&));

private:
    friend struct detail::TypedRegistration;

    void addHelp();
    void rebindHelp();

    std::string containerId;
    FunctionMap functions;
    SubscriptionMap subscriptions;
    std::unordered_map<std::string, json> documentation;
    // What lumo/typed.hpp recorded of the typed functions stored here, by name: only as long as
    // that function is the one a call of the name finds, so every registration of the name
    // that replaces or hides it drops the record.
    std::unordered_map<std::string, json> typeRecords;
};

// ---- Modules and the module manager

class JsModuleManager;

class LUMO_API JsModule : public JsFunctionContainer {
public:
    JsModule();
    explicit JsModule(const std::string& name);
    // Does not register the module with `manager`; only createModule does.
    JsModule(const std::string& name, JsModuleManager* manager);
    JsModule(const JsModule& other);
    JsModule(JsModule&& other) noexcept;
    JsModule& operator=(const JsModule& other);
    JsModule& operator=(JsModule&& other) noexcept;
    ~JsModule() override;

    std::string getModuleName() const;
    const std::unordered_map<std::string, json>& getVariables() const;

    // Each registration returns what the manager holds under this module's name, so calls
    // chain; a module without a manager returns an empty pointer.
    std::shared_ptr<JsModule> addJsonGlobalFunction(const std::string& name,
                                                    json (*function)(const json&));
    std::shared_ptr<JsModule> addJsonGlobalFunction(const std::string& name,
                                                    void (*function)(const json&));
    std::shared_ptr<JsModule> addJsonWrappedFunction(const std::string& name, Function function);
    std::shared_ptr<JsModule> addJsonWrappedFunction(const std::string& name,
                                                     SubscriptionFunction function);
    // Any other callable, dispatched on what it returns as addFunction does. Plain functions
    // come here too: an overload of their own would be ambiguous between the two
    // std::function types.
    template <class Callable, detail::IfOtherJsonCallable<Callable> = 0>
    std::shared_ptr<JsModule> addJsonWrappedFunction(const std::string& name, Callable&& function);
    // Any C++ callable, or a member function called on `object`, with its arguments and result
    // converted; lumo/typed.hpp says how, and must be included to call these.
    template <class Callable, class Typed = detail::TypedRegistration>
    std::shared_ptr<JsModule> addTypedFunction(const std::string& name, Callable&& function,
                                               std::vector<std::string> parameterNames = {},
                                               const std::string& description = {}) {
        return Typed::add(*this, name, std::forward<Callable>(function), parameterNames,
                          description);
    }
    template <class Object, class Method, class Typed = detail::TypedRegistration>
    std::shared_ptr<JsModule> addTypedFunction(const std::string& name,
                                               std::shared_ptr<Object> object, Method method,
                                               std::vector<std::string> parameterNames = {},
                                               const std::string& description = {}) {
        return Typed::add(*this, name, Typed::bind(std::move(object), method), parameterNames,
                          description);
    }
    // The same for a function known at compile time, `addTypedFunction<&sum>("sum", {"a", "b"})`:
    // called directly rather than through a stored pointer, so it costs what a lambda costs.
    template <auto function, class Typed = detail::TypedRegistration>
    std::shared_ptr<JsModule> addTypedFunction(const std::string& name,
                                               std::vector<std::string> parameterNames = {},
                                               const std::string& description = {}) {
        return Typed::add(*this, name, typename Typed::template Fixed<function>{}, parameterNames,
                          description);
    }
    std::shared_ptr<JsModule> addJsonGlobalVariable(const std::string& name, json value);
    std::shared_ptr<JsModule> addFunctionDocumentation(const std::string& name,
                                                       const std::string& signature,
                                                       const std::string& description);
    std::shared_ptr<JsModule> addFunctionDocumentation(const std::string& name, json documentation);

    // "msg_wdn_" + the name with each capital written as "_" and its lower case + ".txt".
    std::string getMessageFileName() const;

private:
    std::shared_ptr<JsModule> shared_ptr_this();

    JsModuleManager* manager;
    std::unordered_map<std::string, json> variables;
};

class LUMO_API JsModuleManager {
public:
    using ModuleMap = std::unordered_map<std::string, std::shared_ptr<JsModule>>;

    JsModuleManager(const JsModuleManager& other);
    JsModuleManager(JsModuleManager&& other) noexcept;
    JsModuleManager& operator=(const JsModuleManager& other);
    JsModuleManager& operator=(JsModuleManager&& other) noexcept;
    ~JsModuleManager();

    // The process-wide manager, made on the first call.
    static std::shared_ptr<JsModuleManager> getJsModuleManager();

    // Get or create: a name not registered yet gets a new, empty module.
    std::shared_ptr<JsModule> createModule(const std::string& name);
    std::shared_ptr<JsModule> getModule(const std::string& name);
    bool hasModule(const std::string& name);
    // True when an entry was erased. Like every change of the registry, not while it is in use:
    // a call of the module's own functions included, since a call holds no reference to it.
    bool removeModule(const std::string& name);
    bool removeModule(std::shared_ptr<JsModule> module);

    std::vector<std::string> getRegisteredModuleNames() const;
    std::size_t getRegisteredModuleCount() const;
    ModuleMap& getRegisteredModules();

    // A request: {"moduleName": string, "funcName": string, "args": any (optional)}.
    json invoke(const json& request);
    json invoke(const std::string& request);
    json invoke(const char* request) { return invoke(std::string(request ? request : "")); }
    json invoke(const std::string& moduleName, const std::string& funcName, const json& args);
    // `args` is parsed after the module is found.
    json invoke(const std::string& moduleName, const std::string& funcName,
                const std::string& args);
    json invoke(const std::string& moduleName, const std::string& funcName, const char* args) {
        return invoke(moduleName, funcName, std::string(args ? args : ""));
    }

    // Every failure to find the function is thrown from the call itself.
    lumo::subscription<json> subscription(const json& request);
    lumo::subscription<json> subscription(const std::string& moduleName,
                                          const std::string& funcName, const json& args);

protected:
    JsModuleManager();

private:
    const std::shared_ptr<JsModule>& findModule(const std::string& name);

    ModuleMap modules;
    static std::shared_ptr<JsModuleManager> TheJsModuleManager;
};

// How deeply a request may nest, the request object counting as one level; default 1000. The
// manager's request forms, the bridge's parses of JSON text and so both entry points refuse a
// deeper value with a JsException (a failure envelope) before any function sees it, since
// copying or serialising it would exhaust the stack.
LUMO_API void setMaxRequestDepth(std::size_t levels);
LUMO_API std::size_t maxRequestDepth();
// Request text parsed strictly, as json::parse does, but refused with that JsException as soon
// as it nests too deep; for hosts that read request text themselves.
LUMO_API json parseRequest(const std::string& text);

// The host's entry point: a request in, a result envelope out. Never throws.
LUMO_API json invokeJsFunction(const json& request);
LUMO_API json invokeJsFunction(const std::string& request);
// A literal is request text.
inline json invokeJsFunction(const char* request) {
    return invokeJsFunction(std::string(request ? request : ""));
}

// The asynchronous entry point: a request in, a subscription out that always resolves with a
// result envelope, failures included, once started. Never throws.
LUMO_API lumo::subscription<json> subscriptionToJsFunction(const json& request);

}  // namespace lumo

#include "lumo/detail/bridge-inl.hpp"
