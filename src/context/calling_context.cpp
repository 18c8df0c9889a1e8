#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "context/registry.hpp"
#include "lumo/context.hpp"

namespace lumo {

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

// Ids of consecutive registrations land far apart.
constexpr std::uint32_t scatter = 2654435769u;  // 2^32 divided by the golden ratio
// Every entry lies within this many slots of where its id hashes to; a longer run grows the
// table.
constexpr std::size_t maxProbe = 16;
// Small: a context spreads its callables over many parts.
constexpr unsigned firstShift = 32 - 3;

}  // namespace

// Holds only a weak reference, so a table entry never keeps its own context alive; the strong
// one taken for the call keeps the context from ending while the callable runs. The weak
// reference is shared with the copies that lookups hand out: copying it then counts on this
// callable's line, not on the context's, which every thread using the context writes.
template <class Result>
struct JsCallingContext::CallableWithWeakOwner {
    std::shared_ptr<const std::weak_ptr<JsCallingContext>> owner;
    std::function<Result(const json&)> fn;

    Result operator()(const json& args) const {
        std::shared_ptr<JsCallingContext> alive = owner->lock();
        if (!alive) throw std::runtime_error("Function context already destroyed");
        return fn(args);
    }
};

namespace detail {

template <class Value>
std::size_t IdTable<Value>::home(std::uint32_t id) const {
    return static_cast<std::uint32_t>(id * scatter) >> shift;
}

template <class Value>
std::size_t IdTable<Value>::indexOf(std::uint32_t id) const {
    const std::size_t count = slotCount();
    if (count == 0) return count;
    std::size_t i = home(id);
    for (std::size_t probe = 0; probe < maxProbe && slots[i].value; ++probe) {
        if (slots[i].id == id) return i;
        i = (i + 1) & (count - 1);
    }
    return count;
}

template <class Value>
const Value* IdTable<Value>::find(std::uint32_t id) const {
    const std::size_t i = indexOf(id);
    return i == slotCount() ? nullptr : &slots[i].value;
}

template <class Value>
void IdTable<Value>::exchange(std::uint32_t id, Value& value) {
    if (!slots) grow();
    for (;; grow()) {
        std::size_t i = home(id);
        for (std::size_t probe = 0; probe < maxProbe; ++probe) {
            Slot& slot = slots[i];
            if (!slot.value || slot.id == id) {
                slot.id = id;
                slot.value.swap(value);
                return;
            }
            i = (i + 1) & (slotCount() - 1);
        }
    }
}

template <class Value>
Value IdTable<Value>::extract(std::uint32_t id) {
    std::size_t hole = indexOf(id);
    if (hole == slotCount()) return {};
    const std::size_t mask = slotCount() - 1;
    Value taken = std::move(slots[hole].value);
    // Moves back the entries after the hole that may stand there, so that every entry stays
    // within reach of its home without markers for removed ones.
    for (std::size_t i = (hole + 1) & mask; slots[i].value; i = (i + 1) & mask) {
        if (((i - home(slots[i].id)) & mask) >= ((i - hole) & mask)) {
            slots[hole].id = slots[i].id;
            slots[hole].value = std::move(slots[i].value);
            hole = i;
        }
    }
    return taken;
}

template <class Value>
void IdTable<Value>::grow() {
    const std::size_t oldCount = slotCount();
    const unsigned grownShift = slots ? shift - 1 : firstShift;
    // Allocated first, so that a failure leaves the table as it was.
    auto grown = std::make_unique<Slot[]>(std::size_t{1} << (32 - grownShift));
    std::unique_ptr<Slot[]> old = std::exchange(slots, std::move(grown));
    shift = grownShift;
    for (std::size_t i = 0; i < oldCount; ++i) {
        if (old[i].value) exchange(old[i].id, old[i].value);
    }
}

}  // namespace detail

template class detail::IdTable<JsCallingContext::StoredFunction>;
template class detail::IdTable<JsCallingContext::StoredSubscriptionFunction>;

namespace {

// The entries of a table, shared: taken under the lock, they are copied outside it.
template <class Table>
Table sharedEntries(const Table& table) {
    Table shared;
    table.forEach([&](std::uint32_t id, auto stored) { shared.exchange(id, stored); });
    return shared;
}

// Copies of the callables, which still belong to the context they came from.
template <class Table>
Table copiedCallables(const Table& shared) {
    Table copy;
    shared.forEach([&](std::uint32_t id, const auto& stored) {
        auto copied =
            std::make_shared<typename std::decay_t<decltype(stored)>::element_type>(*stored);
        copy.exchange(id, copied);
    });
    return copy;
}

}  // namespace

class JsCallingContext::AllStripesLock {
public:
    explicit AllStripesLock(const JsCallingContext& locked) : context(locked) {
        for (const CallableStripe& stripe : context.stripes) stripe.mutex.lock();
        context.tableMutex.lock();
    }
    ~AllStripesLock() {
        context.tableMutex.unlock();
        for (const CallableStripe& stripe : context.stripes) stripe.mutex.unlock();
    }
    AllStripesLock(const AllStripesLock&) = delete;
    AllStripesLock& operator=(const AllStripesLock&) = delete;

private:
    const JsCallingContext& context;
};

JsCallingContext::JsCallingContext() = default;

// Nobody else reaches a context being made, so its own tables need no lock.
JsCallingContext::JsCallingContext(const JsCallingContext& other)
    : std::enable_shared_from_this<JsCallingContext>(other), enteredRegistry(true) {
    FunctionTable sharedFunctions[stripeCount];
    SubscriptionFunctionTable sharedSubscriptionFunctions[stripeCount];
    {
        AllStripesLock lock(other);
        for (std::size_t i = 0; i < stripeCount; ++i) {
            sharedFunctions[i] = sharedEntries(other.stripes[i].functions);
            sharedSubscriptionFunctions[i] = sharedEntries(other.stripes[i].subscriptionFunctions);
        }
        objects = other.objects;
        listeners = other.listeners;
    }
    for (std::size_t i = 0; i < stripeCount; ++i) {
        stripes[i].functions = copiedCallables(sharedFunctions[i]);
        stripes[i].subscriptionFunctions = copiedCallables(sharedSubscriptionFunctions[i]);
    }
}

JsCallingContext& JsCallingContext::operator=(const JsCallingContext& other) {
    JsCallingContext copy(other);
    {
        AllStripesLock lock(*this);
        for (std::size_t i = 0; i < stripeCount; ++i) {
            stripes[i].functions.swap(copy.stripes[i].functions);
            stripes[i].subscriptionFunctions.swap(copy.stripes[i].subscriptionFunctions);
        }
        objects.swap(copy.objects);
        listeners.swap(copy.listeners);
    }
    // The replaced entries leave with `copy`, outside the lock.
    return *this;
}

JsCallingContext::~JsCallingContext() {
    if (!enteredRegistry.load(std::memory_order_acquire)) return;
    const auto address = reinterpret_cast<std::uintptr_t>(this);
    // Waits for the lookups that found this context; later ones find nothing.
    detail::RegistryWriter writer(address);
    writer.shard.contexts.erase(address);
}

template <class Table, class Callable>
json JsCallingContext::store(Table CallableStripe::*table, const Callable& fn) {
    std::weak_ptr<JsCallingContext> owner = weak_from_this();
    // Taken first, so that the wrapper is built while the counter's cache line comes from the
    // core that took the last id; a registration that fails below uses its id up. Nobody can ask
    // for the id before it is stored and returned.
    const unsigned id = detail::callableIdCounter.next();
    if (owner.expired()) throw std::bad_weak_ptr();
    using Stored = const CallableWithWeakOwner<typename Callable::result_type>;
    std::shared_ptr<Stored> stored = std::make_shared<Stored>(
        Stored{std::make_shared<const std::weak_ptr<JsCallingContext>>(std::move(owner)), fn});
    {
        CallableStripe& stripe = stripeOf(id);
        detail::TableLock lock(stripe.mutex);
        // After a wrap of the counter an old entry may hold the id; it leaves with `stored`,
        // outside the lock.
        (stripe.*table).exchange(id, stored);
    }
    return functionObject(toString(), id);
}

json JsCallingContext::addFunction(const SubscriptionFunction& fn) {
    return store(&CallableStripe::subscriptionFunctions, fn);
}

json JsCallingContext::addFunction(const Function& fn) {
    return store(&CallableStripe::functions, fn);
}

json JsCallingContext::makeFunctionObject(unsigned id) {
    return functionObject(toString(), id);
}

json JsCallingContext::makeFunctionObject(const std::string& context, unsigned id) {
    return functionObject(context, id);
}

void JsCallingContext::find(unsigned id, StoredFunction& synchronous,
                            StoredSubscriptionFunction& asynchronous, bool synchronousFirst) const {
    const CallableStripe& stripe = stripeOf(id);
    detail::TableLock lock(stripe.mutex);
    const FunctionTable& functions = stripe.functions;
    const StoredFunction* entry = synchronousFirst ? functions.find(id) : nullptr;
    if (entry) {
        synchronous = *entry;
    } else if (const StoredSubscriptionFunction* asynchronousEntry =
                   stripe.subscriptionFunctions.find(id)) {
        asynchronous = *asynchronousEntry;
    } else if (!synchronousFirst && (entry = functions.find(id))) {
        synchronous = *entry;
    }
}

void JsCallingContext::extract(unsigned id, StoredFunction& synchronous,
                               StoredSubscriptionFunction& asynchronous) {
    CallableStripe& stripe = stripeOf(id);
    detail::TableLock lock(stripe.mutex);
    synchronous = stripe.functions.extract(id);
    asynchronous = stripe.subscriptionFunctions.extract(id);
}

JsCallingContext::Function JsCallingContext::asFunction(
    const StoredFunction& synchronous, const StoredSubscriptionFunction& asynchronous) {
    if (synchronous) return *synchronous;
    if (!asynchronous) return {};
    return [asynchronous = SubscriptionFunction(*asynchronous)](const json& args) {
        return asynchronous(args).get();
    };
}

JsCallingContext::SubscriptionFunction JsCallingContext::asSubscriptionFunction(
    const StoredFunction& synchronous, const StoredSubscriptionFunction& asynchronous) {
    if (asynchronous) return *asynchronous;
    if (!synchronous) return {};
    return [synchronous = Function(*synchronous)](const json& args) {
        return lumo::subscription<json>(synchronous(args));
    };
}

JsCallingContext::Function JsCallingContext::getFunction(unsigned id) {
    StoredFunction synchronous;
    StoredSubscriptionFunction asynchronous;
    find(id, synchronous, asynchronous, true);
    return asFunction(synchronous, asynchronous);
}

JsCallingContext::SubscriptionFunction JsCallingContext::getSubscriptionFunction(unsigned id) {
    StoredFunction synchronous;
    StoredSubscriptionFunction asynchronous;
    find(id, synchronous, asynchronous, false);
    return asSubscriptionFunction(synchronous, asynchronous);
}

void JsCallingContext::removeFunction(unsigned id) {
    StoredFunction removedSynchronous;
    StoredSubscriptionFunction removedAsynchronous;
    // Destroyed on return, after extract released the lock.
    extract(id, removedSynchronous, removedAsynchronous);
}

void JsCallingContext::addObject(const char* name, std::shared_ptr<JsObject> object) {
    std::shared_ptr<JsObject> replaced = object;
    {
        detail::TableLock lock(tableMutex);
        std::swap(objects[name], replaced);
    }
    replaced.reset();
    onAddObject(name, std::move(object));
}

void JsCallingContext::addObject(const std::string& name, std::shared_ptr<JsObject> object) {
    addObject(name.c_str(), std::move(object));
}

std::shared_ptr<JsObject> JsCallingContext::getObject(const char* name) {
    detail::TableLock lock(tableMutex);
    auto entry = objects.find(name);
    return entry == objects.end() ? nullptr : entry->second;
}

void JsCallingContext::removeObject(const char* name) {
    ObjectTable::node_type removed;
    {
        detail::TableLock lock(tableMutex);
        removed = objects.extract(name);
    }
    onRemoveObject(name);
}

void JsCallingContext::removeObject(const std::string& name) {
    removeObject(name.c_str());
}

JsCallingContext::ListenerHandle JsCallingContext::addOnDestroyListener(DestroyListener listener) {
    auto handle = std::make_shared<DestroyListener>(std::move(listener));
    detail::TableLock lock(tableMutex);
    listeners.insert(handle);
    return handle;
}

void JsCallingContext::removeListener(ListenerHandle handle) {
    ListenerSet::node_type removed;
    detail::TableLock lock(tableMutex);
    removed = listeners.extract(handle);
}

void JsCallingContext::destroy() {
    // Declared in the reverse of the order of release: objects, asynchronous callables,
    // synchronous ones, listeners; `self` last, so this context outlives all of them.
    std::shared_ptr<JsCallingContext> self;
    ListenerSet detachedListeners;
    FunctionTable detachedFunctions[stripeCount];
    SubscriptionFunctionTable detachedSubscriptionFunctions[stripeCount];
    ObjectTable detachedObjects;
    {
        AllStripesLock lock(*this);
        detachedListeners.swap(listeners);
        for (std::size_t i = 0; i < stripeCount; ++i) {
            detachedFunctions[i].swap(stripes[i].functions);
            detachedSubscriptionFunctions[i].swap(stripes[i].subscriptionFunctions);
        }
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
