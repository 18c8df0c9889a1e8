#include <mutex>
#include <utility>

#include "lumo/context.hpp"
#include "process_objects.hpp"

namespace lumo {

using detail::registryMutex;

std::string JsCallingContext::FunctionTypeStr{"function"};

namespace {

// Holds only a weak reference, so a table entry never keeps its own context alive; the strong
// one taken for the call keeps the context from ending while the callable runs.
template <class Result>
std::function<Result(const json&)> guarded(std::weak_ptr<JsCallingContext> owner,
                                           const std::function<Result(const json&)>& fn) {
    return [owner = std::move(owner), fn](const json& args) -> Result {
        std::shared_ptr<JsCallingContext> alive = owner.lock();
        if (!alive) throw std::runtime_error("Function context already destroyed");
        return fn(args);
    };
}

}  // namespace

JsCallingContext::JsCallingContext() = default;

JsCallingContext::JsCallingContext(const JsCallingContext& other)
    : std::enable_shared_from_this<JsCallingContext>(other), named(true) {
    std::lock_guard lock(registryMutex);
    functions = other.functions;
    subscriptionFunctions = other.subscriptionFunctions;
    objects = other.objects;
    listeners = other.listeners;
}

JsCallingContext& JsCallingContext::operator=(const JsCallingContext& other) {
    FunctionTable copiedFunctions;
    SubscriptionFunctionTable copiedSubscriptionFunctions;
    ObjectTable copiedObjects;
    ListenerSet copiedListeners;
    {
        std::lock_guard lock(registryMutex);
        copiedFunctions = other.functions;
        copiedSubscriptionFunctions = other.subscriptionFunctions;
        copiedObjects = other.objects;
        copiedListeners = other.listeners;
        functions.swap(copiedFunctions);
        subscriptionFunctions.swap(copiedSubscriptionFunctions);
        objects.swap(copiedObjects);
        listeners.swap(copiedListeners);
    }
    // The replaced entries go here, outside the lock.
    return *this;
}

JsCallingContext::~JsCallingContext() {
    if (!named.load(std::memory_order_acquire)) return;
    std::lock_guard lock(registryMutex);
    detail::liveContexts.erase(reinterpret_cast<std::uintptr_t>(this));
}

template <class Table>
json JsCallingContext::store(Table& table, typename Table::mapped_type wrapper) {
    unsigned id;
    {
        std::lock_guard lock(registryMutex);
        id = ++detail::callableIdCounter;
        if (weak_from_this().expired()) throw std::bad_weak_ptr();
        // After a wrap of the counter an old entry may hold the id; it leaves with `wrapper`,
        // outside the lock.
        std::swap(table[id], wrapper);
    }
    return makeFunctionObject(id);
}

json JsCallingContext::addFunction(const SubscriptionFunction& fn) {
    return store(subscriptionFunctions, guarded(weak_from_this(), fn));
}

json JsCallingContext::addFunction(const Function& fn) {
    return store(functions, guarded(weak_from_this(), fn));
}

json JsCallingContext::makeFunctionObject(unsigned id) {
    return makeFunctionObject(toString(), id);
}

json JsCallingContext::makeFunctionObject(const std::string& context, unsigned id) {
    json object = json::object();
    object["$$type"] = FunctionTypeStr;
    object["context"] = context;
    object["id"] = id;
    return object;
}

JsCallingContext::Function JsCallingContext::getFunction(unsigned id) {
    SubscriptionFunction later;
    {
        std::lock_guard lock(registryMutex);
        auto entry = functions.find(id);
        if (entry != functions.end()) return entry->second;
        auto laterEntry = subscriptionFunctions.find(id);
        if (laterEntry == subscriptionFunctions.end()) return {};
        later = laterEntry->second;
    }
    return [later = std::move(later)](const json& args) { return later(args).get(); };
}

JsCallingContext::SubscriptionFunction JsCallingContext::getSubscriptionFunction(unsigned id) {
    Function now;
    {
        std::lock_guard lock(registryMutex);
        auto entry = subscriptionFunctions.find(id);
        if (entry != subscriptionFunctions.end()) return entry->second;
        auto nowEntry = functions.find(id);
        if (nowEntry == functions.end()) return {};
        now = nowEntry->second;
    }
    return [now = std::move(now)](const json& args) { return lumo::subscription<json>(now(args)); };
}

void JsCallingContext::removeFunction(unsigned id) {
    FunctionTable::node_type removed;
    SubscriptionFunctionTable::node_type removedLater;
    std::lock_guard lock(registryMutex);
    removed = functions.extract(id);
    removedLater = subscriptionFunctions.extract(id);
    // The lock goes first: the nodes, declared before it, are destroyed after.
}

void JsCallingContext::addObject(const char* name, std::shared_ptr<JsObject> object) {
    std::shared_ptr<JsObject> replaced = object;
    {
        std::lock_guard lock(registryMutex);
        std::swap(objects[name], replaced);
    }
    replaced.reset();
    onAddObject(name, std::move(object));
}

void JsCallingContext::addObject(const std::string& name, std::shared_ptr<JsObject> object) {
    addObject(name.c_str(), std::move(object));
}

std::shared_ptr<JsObject> JsCallingContext::getObject(const char* name) {
    std::lock_guard lock(registryMutex);
    auto entry = objects.find(name);
    return entry == objects.end() ? nullptr : entry->second;
}

void JsCallingContext::removeObject(const char* name) {
    ObjectTable::node_type removed;
    {
        std::lock_guard lock(registryMutex);
        removed = objects.extract(name);
    }
    onRemoveObject(name);
}

void JsCallingContext::removeObject(const std::string& name) {
    removeObject(name.c_str());
}

JsCallingContext::ListenerHandle JsCallingContext::addOnDestroyListener(DestroyListener listener) {
    auto handle = std::make_shared<DestroyListener>(std::move(listener));
    std::lock_guard lock(registryMutex);
    listeners.insert(handle);
    return handle;
}

void JsCallingContext::removeListener(ListenerHandle handle) {
    ListenerSet::node_type removed;
    std::lock_guard lock(registryMutex);
    removed = listeners.extract(handle);
}

void JsCallingContext::destroy() {
    // Declared in the reverse of the order of release: objects, asynchronous callables,
    // synchronous ones, listeners; `self` last, so this context outlives all of them.
    std::shared_ptr<JsCallingContext> self;
    ListenerSet detachedListeners;
    FunctionTable detachedFunctions;
    SubscriptionFunctionTable detachedSubscriptionFunctions;
    ObjectTable detachedObjects;
    {
        std::lock_guard lock(registryMutex);
        detachedListeners.swap(listeners);
        detachedFunctions.swap(functions);
        detachedSubscriptionFunctions.swap(subscriptionFunctions);
        detachedObjects.swap(objects);
    }
    if (!detachedListeners.empty()) self = shared_from_this();
    for (const ListenerHandle& listener : detachedListeners) (*listener)(self);
    for (auto& [name, object] : detachedObjects) {
        object.reset();
        onRemoveObject(name.c_str());
    }
}

JsCallingContext::Function JsCallingContext::getFunction(const std::string&, unsigned) {
    return {};
}

JsCallingContext::SubscriptionFunction JsCallingContext::getSubscriptionFunction(const std::string&,
                                                                                 unsigned) {
    return {};
}

void JsCallingContext::removeFunction(const std::string&, unsigned) {}

void JsCallingContext::onAddObject(const char*, std::shared_ptr<JsObject>) {}

void JsCallingContext::onRemoveObject(const char*) {}

}  // namespace lumo
