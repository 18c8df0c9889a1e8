// Calling contexts: native callables and objects that cross the bridge as JSON values, and
// host functions that come back the same way.
//
// Any thread may use any context. Each context guards its tables with a lock of its own, and no
// hook, listener or callable runs while one is held. The host side owns its contexts through
// shared pointers; a registered callable refers to its context weakly, and throws once that
// context has ended.
//     auto context = std::make_shared<lumo::JsCallingContext>();
//     lumo::json object = context->addFunction([](const lumo::json& args) { return args; });
//     auto function = lumo::JsCallingContext::getFunction(object);  // calls the lambda
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lumo/detail/callable_traits.hpp"
#include "lumo/detail/id_table.hpp"
#include "lumo/fwd.hpp"
#include "lumo/subscription.hpp"

namespace lumo {

// The native partner of one JavaScript environment. It keeps native callables under
// process-wide numeric ids and hands the host a function object for each:
//   {"$$type": "function", "context": "ctxaddr:<16 hex digits>", "id": <unsigned>}
// The host side derives from it: the hooks resolve function objects the host issued itself,
// caller() reaches host functions by name, and destroy() is called when the environment ends.
// Own every context by a shared pointer from the start; registering callables needs one.
class LUMO_API JsCallingContext : public std::enable_shared_from_this<JsCallingContext> {
public:
    using Function = std::function<json(const json&)>;
    using SubscriptionFunction = std::function<lumo::subscription<json>(const json&)>;
    using DestroyListener = std::function<void(std::shared_ptr<JsCallingContext>)>;
    using ListenerHandle = std::shared_ptr<DestroyListener>;
    using Caller = std::function<void(const std::string& name, const json& args,
                                      std::function<void(const json&)> resolve,
                                      std::function<void(std::exception&)> reject)>;

    // The type tag of function objects: "function".
    static std::string FunctionTypeStr;

    JsCallingContext();
    // Copies the tables; the copy's callables still belong to `other`, and the copy is not
    // found by fromString.
    JsCallingContext(const JsCallingContext& other);
    JsCallingContext& operator=(const JsCallingContext& other);
    // Tells nobody: listeners hear only of destroy().
    virtual ~JsCallingContext();

    // Stores the callable under a new id and returns its function object. Throws
    // std::bad_weak_ptr, with the id used up, when no shared pointer owns this context.
    // Lookups and copies of the context copy the callable outside every lock, on several threads
    // at once if need be.
    virtual json addFunction(const SubscriptionFunction& fn);
    virtual json addFunction(const Function& fn);
    // Any other callable, dispatched on what it returns as the function containers do.
    template <class Callable, detail::IfOtherJsonCallable<Callable> = 0>
    json addFunction(Callable&& fn);

    // A replaced object is released before onAddObject is called.
    void addObject(const char* name, std::shared_ptr<JsObject> object);
    void addObject(const std::string& name, std::shared_ptr<JsObject> object);
    std::shared_ptr<JsObject> getObject(const char* name);
    // Calls onRemoveObject also for a name that is not there; the object outlives the hook.
    void removeObject(const char* name);
    void removeObject(const std::string& name);

    // Adding one callable twice gives two entries.
    ListenerHandle addOnDestroyListener(DestroyListener listener);
    void removeListener(ListenerHandle handle);

    // "ctxaddr:" and this object's address as 16 upper-case hexadecimal digits. A context
    // becomes known to fromString when it first names itself, here.
    std::string toString();
    // The live context that `text` names (digits in either case, any number of leading
    // zeros), else an empty pointer. Throws std::bad_weak_ptr for a context that no shared
    // pointer has ever owned.
    static std::shared_ptr<JsCallingContext> fromString(const std::string& text);

    // The calling thread's stack of current contexts; the host pushes its context around
    // each call into native code.
    static void pushCurrent(std::shared_ptr<JsCallingContext> context);
    static std::shared_ptr<JsCallingContext> popCurrent();
    static std::shared_ptr<JsCallingContext> current();

    // True for an object with a "$$type" of "function" and members "id" and "context".
    static bool isWrappedFunction(const json& value);
    // Resolve a function object: one issued by a live context of this library goes to that
    // context's table; any other goes to the current context's hooks. Throw
    // std::invalid_argument for a value that is no function object or has no usable context
    // or id; an id that nobody holds gives an empty callable, or changes nothing.
    static Function getFunction(const json& functionObject);
    static SubscriptionFunction getSubscriptionFunction(const json& functionObject);
    static void removeFunction(const json& functionObject);

    // Calls the host function `name` through caller() once the subscription is started.
    lumo::subscription<json> subscription(const std::string& name, const json& args);

protected:
    // For function objects that name no live context of this library: a derived context
    // answers for ids its own side issued. The base finds nothing. Overriding one of them hides
    // the other overloads of its name; bring them back with a using-declaration.
    virtual Function getFunction(const std::string& context, unsigned id);
    virtual SubscriptionFunction getSubscriptionFunction(const std::string& context, unsigned id);
    virtual void removeFunction(const std::string& context, unsigned id);
    // Reaches host functions by name. The base rejects every call with a
    // FunctionNotFoundException for "default.<name>".
    virtual Caller caller();
    // Told after the object table changed, outside every lock.
    virtual void onAddObject(const char* name, std::shared_ptr<JsObject> object);
    virtual void onRemoveObject(const char* name);

    json makeFunctionObject(unsigned id);
    json makeFunctionObject(const std::string& context, unsigned id);

    // This context's own callables. An asynchronous one asked for as synchronous blocks the
    // calling thread until it settles; a synchronous one asked for as asynchronous is called
    // at once and gives a subscription that resolves with its result.
    Function getFunction(unsigned id);
    SubscriptionFunction getSubscriptionFunction(unsigned id);
    // The removed callables are destroyed outside the lock.
    void removeFunction(unsigned id);

    // Empties every table at once, then calls each listener with this context and
    // onRemoveObject for each object. The context stays usable.
    void destroy();

private:
    // Lookups copy one to make the callable they return; sharing it lets them do so outside the
    // lock.
    template <class Result>
    struct CallableWithWeakOwner;
    using StoredFunction = std::shared_ptr<const CallableWithWeakOwner<json>>;
    using StoredSubscriptionFunction =
        std::shared_ptr<const CallableWithWeakOwner<lumo::subscription<json>>>;
    using FunctionTable = detail::IdTable<StoredFunction>;
    using SubscriptionFunctionTable = detail::IdTable<StoredSubscriptionFunction>;
    using ObjectTable = std::unordered_map<std::string, std::shared_ptr<JsObject>>;
    using ListenerSet = std::unordered_set<ListenerHandle>;

    // The callables, split by id into parts with a lock each, so that threads sharing a context
    // seldom share a lock. Each part on lines of its own.
    struct alignas(detail::tableAlignment) CallableStripe {
        mutable std::mutex mutex;
        FunctionTable functions;
        SubscriptionFunctionTable subscriptionFunctions;
    };
    static constexpr std::size_t stripeCount = 16;
    const CallableStripe& stripeOf(unsigned id) const { return stripes[id & (stripeCount - 1)]; }
    CallableStripe& stripeOf(unsigned id) { return stripes[id & (stripeCount - 1)]; }
    // Every part's lock, in order, for what changes all tables at once.
    class AllStripesLock;

    // A function object taken apart, before any context is consulted.
    struct FunctionObjectParts;
    static FunctionObjectParts readFunctionObject(const json& value);
    // The address a context text names, or 0 when it names none.
    static std::uintptr_t addressOf(const std::string& text);
    // Under a reader of the registry shard of `address`: the registered context there while a
    // shared pointer owns it, else null. Throws std::bad_weak_ptr for one that none has ever
    // owned.
    static JsCallingContext* ownedAt(std::uintptr_t address);

    template <class Table, class Callable>
    json store(Table CallableStripe::*table, const Callable& fn);
    // Under the lock of the part of `id`, which they take: the callable under `id`, from the table
    // of the kind asked for first (at most one of the two is set), or taken out of both.
    void find(unsigned id, StoredFunction& synchronous, StoredSubscriptionFunction& asynchronous,
              bool synchronousFirst) const;
    void extract(unsigned id, StoredFunction& synchronous,
                 StoredSubscriptionFunction& asynchronous);
    // Outside the lock: a copy of what find found, as the kind asked for.
    static Function asFunction(const StoredFunction& synchronous,
                               const StoredSubscriptionFunction& asynchronous);
    static SubscriptionFunction asSubscriptionFunction(
        const StoredFunction& synchronous, const StoredSubscriptionFunction& asynchronous);

    CallableStripe stripes[stripeCount];
    ObjectTable objects;
    ListenerSet listeners;
    // A copy starts with it set and never enters.
    std::atomic<bool> enteredRegistry{false};
    // Guards the objects and listeners; taken after the parts' locks, never before.
    alignas(detail::tableAlignment) mutable std::mutex tableMutex;
};

// ---- Objects and classes

namespace __implementation {

// One native class: its methods by name and its bases. A derived class registers the methods
// of one native type; objects of that type share it. Not locked: register everything before
// handing the class to objects.
class LUMO_API JsClass {
public:
    using Method = std::function<json(void*, const json&)>;
    using SubscriptionMethod = std::function<lumo::subscription<json>(void*, const json&)>;
    // result, instance, method name, arguments; false when there is no such method.
    using InvokeDispatcher = std::function<bool(json&, void*, const std::string&, const json&)>;
    using SubscriptionDispatcher =
        std::function<bool(lumo::subscription<json>&, void*, const std::string&, const json&)>;

    JsClass();
    JsClass(const JsClass& other);
    JsClass& operator=(const JsClass& other);
    virtual ~JsClass();

    // The names of this class and of all its bases, each once.
    std::set<std::string> listMethods();

protected:
    void addMethod(const std::string& name, Method method);
    void addMethod(const std::string& name, SubscriptionMethod method);
    void addBaseClass(InvokeDispatcher invoke, SubscriptionDispatcher subscribe,
                      std::shared_ptr<JsClass> base);

    // Search this class, synchronous methods first, then the bases in the order added. An
    // asynchronous method called for a value blocks until it settles; a synchronous one called
    // for a subscription runs now and gives one that resolves with its value.
    bool invokeIfExists(json& result, void* instance, const std::string& name, const json& args);
    bool invokeIfExists(lumo::subscription<json>& result, void* instance, const std::string& name,
                        const json& args);

private:
    std::unordered_map<std::string, Method> methods;
    std::unordered_map<std::string, SubscriptionMethod> subscriptionMethods;
    std::vector<InvokeDispatcher> baseInvokeDispatchers;
    std::vector<SubscriptionDispatcher> baseSubscriptionDispatchers;
    std::vector<std::shared_ptr<JsClass>> baseClasses;
};

}  // namespace __implementation

// The host's handle on one native instance, answering {"funcName", "args", "objName"}
// requests with result envelopes. A derived type supplies the instance and two dispatchers
// that forward to its class's invokeIfExists.
class LUMO_API JsObject {
public:
    using InvokeDispatcher = __implementation::JsClass::InvokeDispatcher;
    using SubscriptionDispatcher = __implementation::JsClass::SubscriptionDispatcher;

    JsObject(const JsObject& other);
    JsObject& operator=(const JsObject& other);
    virtual ~JsObject();

    // The native instance; it is kept alive for the length of each call.
    virtual std::shared_ptr<void> getInstance() = 0;

    // Never throws.
    json invoke(const json& request);
    // Throws the parser's exception for text that is not JSON.
    json invoke(const std::string& request);
    // Resolves with the envelope; a rejection of the method's own subscription passes through.
    lumo::subscription<json> subscription(const json& request);
    lumo::subscription<json> subscription(const std::string& request);

    // Empty without a class.
    std::set<std::string> listMethods();

protected:
    JsObject(InvokeDispatcher invoke, SubscriptionDispatcher subscribe,
             std::shared_ptr<__implementation::JsClass> jsClass);

private:
    InvokeDispatcher invokeDispatcher;
    SubscriptionDispatcher subscriptionDispatcher;
    std::shared_ptr<__implementation::JsClass> jsClass;
};

}  // namespace lumo

// Found by the JSON library through argument-dependent lookup, so callables convert to and
// from json like any other value: to a function object registered with the current context,
// and from one through JsCallingContext::getFunction and getSubscriptionFunction.
namespace std {

LUMO_API void to_json(lumo::json& target, const function<lumo::json(const lumo::json&)>& fn);
LUMO_API void to_json(lumo::json& target,
                      const function<lumo::subscription<lumo::json>(const lumo::json&)>& fn);
LUMO_API void from_json(const lumo::json& source, function<lumo::json(const lumo::json&)>& fn);
LUMO_API void from_json(const lumo::json& source,
                        function<lumo::subscription<lumo::json>(const lumo::json&)>& fn);

}  // namespace std

#include "lumo/detail/context-inl.hpp"
