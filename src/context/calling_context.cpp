#include <mutex>
#include <utility>

#include "lumo/context.hpp"
#include "process_objects.hpp"

namespace lumo {

using detail::registryMutex;

std::string JsCallingContext::FunctionTypeStr{"function"};

namespace {

// Built in key order, so each member goes in at the end of the map.
json functionObject(std::string context, unsigned id) {
    json object(json::value_t::object);
    auto& members = object.get_ref<json::object_t&>();
    members.emplace_hint(members.end(), "$$type", JsCallingContext::FunctionTypeStr);
    members.emplace_hint(members.end(), "context", std::move(context));
    members.emplace_hint(members.end(), "id", id);
    return object;
}

template <class Table>
Table deepCopy(const Table& table) {
    Table copy;
    copy.reserve(table.size());
    for (const auto& [id, stored] : table) {
        copy.emplace(id, std::make_shared<typename Table::mapped_type::element_type>(*stored));
    }
    return copy;
}

}  // namespace

// Holds only a weak reference, so a table entry never keeps its own context alive; the strong
// one taken for the call keeps the context from ending while the callable runs.
template <class Result>
struct JsCallingContext::Guarded {
    std::weak_ptr<JsCallingContext> owner;
    std::function<Result(const json&)> fn;

    Result operator()(const json& args) const {
        std::shared_ptr<JsCallingContext> alive = owner.lock();
        if (!alive) throw std::runtime_error("Function context already destroyed");
        return fn(args);
    }
};

JsCallingContext::JsCallingContext() = default;

JsCallingContext::JsCallingContext(const JsCallingContext& other)
    : std::enable_shared_from_this<JsCallingContext>(other), named(true) {
    detail::RegistryLock lock;
    functions = deepCopy(other.functions);
    subscriptionFunctions = deepCopy(other.subscriptionFunctions);
    objects = other.objects;
    listeners = other.listeners;
}

JsCallingContext& JsCallingContext::operator=(const JsCallingContext& other) {
    FunctionTable copiedFunctions;
    SubscriptionFunctionTable copiedSubscriptionFunctions;
    ObjectTable copiedObjects;
    ListenerSet copiedListeners;
    {
        detail::RegistryLock lock;
        copiedFunctions = deepCopy(other.functions);
        copiedSubscriptionFunctions = deepCopy(other.subscriptionFunctions);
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
    detail::RegistryLock lock;
    detail::liveContexts.erase(reinterpret_cast<std::uintptr_t>(this));
}

template <class Table, class Callable>
json JsCallingContext::store(Table& table, const Callable& fn) {
    std::weak_ptr<JsCallingContext> owner = weak_from_this();
    if (owner.expired()) {
        // The id is used up all the same.
        detail::RegistryLock lock;
        ++detail::callableIdCounter;
        throw std::bad_weak_ptr();
    }
    typename Table::mapped_type stored =
        std::make_shared<typename Table::mapped_type::element_type>(
            typename Table::mapped_type::element_type{std::move(owner), fn});
    unsigned id;
    {
        detail::RegistryLock lock;
        id = ++detail::callableIdCounter;
        // After a wrap of the counter an old entry may hold the id; it leaves with `stored`,
        // outside the lock.
        std::swap(table[id], stored);
    }
    return functionObject(toString(), id);
}

json JsCallingContext::addFunction(const SubscriptionFunction& fn) {
    return store(subscriptionFunctions, fn);
}

json JsCallingContext::addFunction(const Function& fn) {
    return store(functions, fn);
}

json JsCallingContext::makeFunctionObject(unsigned id) {
    return functionObject(toString(), id);
}

json JsCallingContext::makeFunctionObject(const std::string& context, unsigned id) {
    return functionObject(context, id);
}

void JsCallingContext::find(unsigned id, StoredFunction& now, StoredSubscriptionFunction& later,
                            bool nowFirst) const {
    if (nowFirst) {
        const auto entry = functions.find(id);
        if (entry != functions.end()) {
            now = entry->second;
            return;
        }
    }
    const auto laterEntry = subscriptionFunctions.find(id);
    if (laterEntry != subscriptionFunctions.end()) {
        later = laterEntry->second;
        return;
    }
    if (!nowFirst) {
        const auto entry = functions.find(id);
        if (entry != functions.end()) now = entry->second;
    }
}

void JsCallingContext::extract(unsigned id, FunctionTable::node_type& now,
                               SubscriptionFunctionTable::node_type& later) {
    now = functions.extract(id);
    later = subscriptionFunctions.extract(id);
}

JsCallingContext::Function JsCallingContext::asFunction(const StoredFunction& now,
                                                        const StoredSubscriptionFunction& later) {
    if (now) return *now;
    if (!later) return {};
    return [later = SubscriptionFunction(*later)](const json& args) { return later(args).get(); };
}

JsCallingContext::SubscriptionFunction JsCallingContext::asSubscriptionFunction(
    const StoredFunction& now, const StoredSubscriptionFunction& later) {
    if (later) return *later;
    if (!now) return {};
    return [now = Function(*now)](const json& args) { return lumo::subscription<json>(now(args)); };
}

JsCallingContext::Function JsCallingContext::getFunction(unsigned id) {
    StoredFunction now;
    StoredSubscriptionFunction later;
    {
        detail::RegistryLock lock;
        find(id, now, later, true);
    }
    return asFunction(now, later);
}

JsCallingContext::SubscriptionFunction JsCallingContext::getSubscriptionFunction(unsigned id) {
    StoredFunction now;
    StoredSubscriptionFunction later;
    {
        detail::RegistryLock lock;
        find(id, now, later, false);
    }
    return asSubscriptionFunction(now, later);
}

void JsCallingContext::removeFunction(unsigned id) {
    FunctionTable::node_type removed;
    SubscriptionFunctionTable::node_type removedLater;
    detail::RegistryLock lock;
    extract(id, removed, removedLater);
    // The lock goes first: the nodes, declared before it, are destroyed after.
}

void JsCallingContext::addObject(const char* name, std::shared_ptr<JsObject> object) {
    std::shared_ptr<JsObject> replaced = object;
    {
        detail::RegistryLock lock;
        std::swap(objects[name], replaced);
    }
    replaced.reset();
    onAddObject(name, std::move(object));
}

void JsCallingContext::addObject(const std::string& name, std::shared_ptr<JsObject> object) {
    addObject(name.c_str(), std::move(object));
}

std::shared_ptr<JsObject> JsCallingContext::getObject(const char* name) {
    detail::RegistryLock lock;
    auto entry = objects.find(name);
    return entry == objects.end() ? nullptr : entry->second;
}

void JsCallingContext::removeObject(const char* name) {
    ObjectTable::node_type removed;
    {
        detail::RegistryLock lock;
        removed = objects.extract(name);
    }
    onRemoveObject(name);
}

void JsCallingContext::removeObject(const std::string& name) {
    removeObject(name.c_str());
}

JsCallingContext::ListenerHandle JsCallingContext::addOnDestroyListener(DestroyListener listener) {
    auto handle = std::make_shared<DestroyListener>(std::move(listener));
    detail::RegistryLock lock;
    listeners.insert(handle);
    return handle;
}

void JsCallingContext::removeListener(ListenerHandle handle) {
    ListenerSet::node_type removed;
    detail::RegistryLock lock;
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
        detail::RegistryLock lock;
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
