#include "host.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

namespace lumo_node {

namespace {

// Tells our native-callable functions apart from every other JavaScript function.
constexpr napi_type_tag nativeCallableTag = {0x6c756d6f6e6f6465ULL, 0x6e617469766566ULL};

// The recursion of the conversions stays well inside a worker's stack even when the library's
// own limit is raised.
constexpr std::size_t hardDepthLimit = 5000;
// Below this depth nobody looks for cycles: they show up as soon as a path gets longer.
constexpr std::size_t cycleCheckDepth = 32;
constexpr double safeInteger = 9007199254740991.0;

const char* const environmentEnded = "lumo: the JavaScript environment ended before the call ran";

std::size_t depthLimit() {
    return std::min(lumo::maxRequestDepth(), hardDepthLimit);
}

[[noreturn]] void tooDeep(std::size_t limit) {
    throw std::length_error("JSON value nested deeper than " + std::to_string(limit) + " levels");
}

void check(napi_env env, napi_status status) {
    if (status != napi_ok) throw Napi::Error::New(env);
}

json fromNumber(double number) {
    if (!std::isfinite(number)) return nullptr;
    if (number == std::trunc(number)) {
        if (number >= 0 && number < 18446744073709551616.0)
            return static_cast<json::number_unsigned_t>(number);
        if (number < 0 && number >= -9223372036854775808.0)
            return static_cast<json::number_integer_t>(number);
    }
    return number;
}

}  // namespace

// ---- The context

json HostContext::addFunction(const SubscriptionFunction& fn) {
    json object = JsCallingContext::addFunction(fn);
    std::lock_guard<std::mutex> lock(kindsMutex);
    asyncIds.insert(object["id"].get<unsigned>());
    return object;
}

json HostContext::addFunction(const Function& fn) {
    return JsCallingContext::addFunction(fn);
}

HostContext::Function HostContext::ownFunction(unsigned id) {
    return JsCallingContext::getFunction(id);
}

HostContext::SubscriptionFunction HostContext::ownSubscriptionFunction(unsigned id) {
    return JsCallingContext::getSubscriptionFunction(id);
}

bool HostContext::isAsync(unsigned id) {
    std::lock_guard<std::mutex> lock(kindsMutex);
    return asyncIds.count(id) != 0;
}

void HostContext::release(unsigned id) {
    {
        std::lock_guard<std::mutex> lock(kindsMutex);
        asyncIds.erase(id);
    }
    JsCallingContext::removeFunction(id);
}

void HostContext::end() {
    destroy();
    std::lock_guard<std::mutex> lock(kindsMutex);
    asyncIds.clear();
}

void HostContext::nameSelf() {
    textValue = toString();
    hostTextValue = "jshost:" + textValue.substr(textValue.find(':') + 1);
}

std::shared_ptr<Host> HostContext::checkedHost(const std::string& context) {
    if (context != hostTextValue)
        throw std::invalid_argument(
            "lumo: refused a function object that this JavaScript environment did not issue "
            "(context '" +
            context + "')");
    auto owner = host.lock();
    if (!owner) throw std::runtime_error(environmentEnded);
    return owner;
}

HostContext::Function HostContext::getFunction(const std::string& context, unsigned id) {
    auto owner = checkedHost(context);
    return [owner, id](const json& args) { return owner->callJsSync(id, args); };
}

HostContext::SubscriptionFunction HostContext::getSubscriptionFunction(const std::string& context,
                                                                       unsigned id) {
    auto owner = checkedHost(context);
    return [owner, id](const json& args) {
        using Sub = lumo::subscription<json>;
        return Sub([owner, id, args](Sub::ResolveCallback resolve, Sub::Reject reject) {
            owner->callJsAsync(id, {}, args, std::move(resolve), std::move(reject));
        });
    };
}

void HostContext::removeFunction(const std::string& context, unsigned id) {
    if (context != hostTextValue) return;
    if (auto owner = host.lock()) owner->forgetJsFunction(id);
}

HostContext::Caller HostContext::caller() {
    std::weak_ptr<Host> weakHost = host;
    return [weakHost](const std::string& name, const json& args,
                      std::function<void(const json&)> resolve,
                      std::function<void(std::exception&)> reject) {
        auto owner = weakHost.lock();
        if (!owner) {
            std::runtime_error ended(environmentEnded);
            reject(ended);
            return;
        }
        owner->callJsAsync(0, name, args, std::move(resolve), std::move(reject));
    };
}

// ---- The environment

namespace {

// Every environment's host, for the exit of the process: the library's teardown waits for its
// pool tasks, and one waiting for a JavaScript thread must be let go first. Never freed, so
// that it outlives every other static.
struct Hosts {
    std::mutex mutex;
    std::vector<std::weak_ptr<Host>> all;
};

Hosts& hosts() {
    static Hosts* registry = new Hosts;
    return *registry;
}

void closeAllChannels() {
    std::vector<std::shared_ptr<Host>> live;
    {
        std::lock_guard<std::mutex> lock(hosts().mutex);
        for (auto& weak : hosts().all)
            if (auto host = weak.lock()) live.push_back(std::move(host));
    }
    for (auto& host : live) host->closeChannel();
}

void remember(const std::shared_ptr<Host>& host) {
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(closeAllChannels); });
    std::lock_guard<std::mutex> lock(hosts().mutex);
    auto& all = hosts().all;
    all.erase(std::remove_if(all.begin(), all.end(), [](auto& weak) { return weak.expired(); }),
              all.end());
    all.push_back(host);
}

}  // namespace

void Host::closeChannel() {
    std::deque<Task> abandoned;
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        abandoned.swap(queue);
    }
    for (auto& task : abandoned)
        if (task.abandon) task.abandon();
}

std::shared_ptr<Host> Host::create(napi_env env) {
    auto host = std::make_shared<Host>();
    host->env = env;
    host->jsThread = std::this_thread::get_id();
    host->context = std::make_shared<HostContext>(host);
    host->context->nameSelf();

    napi_value name;
    check(env, napi_create_string_utf8(env, "lumo", NAPI_AUTO_LENGTH, &name));
    auto* channelOwner = new std::shared_ptr<Host>(host);
    napi_status status = napi_create_threadsafe_function(
        env, nullptr, nullptr, name, 0, 1, channelOwner, channelFinalized, channelOwner,
        callFromChannel, &host->tsfn);
    if (status != napi_ok) {
        delete channelOwner;
        check(env, status);
    }
    // An idle addon lets the process end; pending work refs the channel.
    check(env, napi_unref_threadsafe_function(env, host->tsfn));
    check(env, napi_add_env_cleanup_hook(env, cleanup, new std::shared_ptr<Host>(host)));
    remember(host);
    return host;
}

void Host::callFromChannel(napi_env env, napi_value, void* context, void*) {
    if (env == nullptr) return;
    (*static_cast<std::shared_ptr<Host>*>(context))->drain();
}

// Runs before the instance data's finalizer: from here on nobody may touch the channel.
void Host::channelFinalized(napi_env, void* data, void*) {
    auto* owner = static_cast<std::shared_ptr<Host>*>(data);
    std::deque<Task> abandoned;
    {
        std::lock_guard<std::mutex> lock((*owner)->mutex);
        (*owner)->tsfn = nullptr;
        (*owner)->closed = true;
        abandoned.swap((*owner)->queue);
    }
    for (auto& task : abandoned)
        if (task.abandon) task.abandon();
    delete owner;
}

void Host::cleanup(void* data) {
    auto* owner = static_cast<std::shared_ptr<Host>*>(data);
    (*owner)->shutdown();
    delete owner;
}

void Host::shutdown() {
    isAlive = false;
    closeChannel();

    std::unordered_map<std::uint64_t, lumo::subscription<json>> cancelled;
    {
        std::lock_guard<std::mutex> lock(flightsMutex);
        cancelled.swap(flights);
    }
    for (auto& flight : cancelled) flight.second.cancel(true);
    cancelled.clear();

    auto waits = std::move(hostWaits);
    hostWaits.clear();
    for (auto& wait : waits) {
        std::runtime_error ended(environmentEnded);
        wait.second(ended);
    }

    context->end();

    for (auto& entry : jsFunctions) napi_delete_reference(env, entry.second);
    jsFunctions.clear();
    for (auto& entry : exposed) napi_delete_reference(env, entry.second);
    exposed.clear();
    for (auto& entry : natives) napi_delete_reference(env, entry.second.weak);
    natives.clear();
}

void Host::post(Task task) {
    std::unique_lock<std::mutex> lock(mutex);
    if (closed) {
        lock.unlock();
        if (task.abandon) task.abandon();
        return;
    }
    queue.push_back(std::move(task));
    wake.notify_all();
    if (!wakePending && tsfn != nullptr) {
        wakePending = true;
        napi_call_threadsafe_function(tsfn, nullptr, napi_tsfn_nonblocking);
    }
}

void Host::runTasks(std::deque<Task>& tasks) {
    for (auto& task : tasks) {
        Napi::HandleScope scope(env);
        try {
            if (task.settled)
                finishOnJsThread(task.settled);
            else
                task.run(Napi::Env(env));
        } catch (...) {
            // A task reports its own failures; nothing may escape into the event loop.
        }
    }
}

void Host::drain() {
    std::deque<Task> tasks;
    {
        std::lock_guard<std::mutex> lock(mutex);
        wakePending = false;
        tasks.swap(queue);
    }
    runTasks(tasks);
}

void Host::pumpUntil(const std::shared_ptr<Pending>& pending) {
    std::unique_lock<std::mutex> lock(mutex);
    while (!pending->done) {
        if (!queue.empty()) {
            std::deque<Task> tasks;
            tasks.swap(queue);
            lock.unlock();
            runTasks(tasks);
            lock.lock();
            continue;
        }
        wake.wait(lock);
    }
}

// ---- Subscriptions started by JavaScript

std::uint64_t Host::addFlight(lumo::subscription<json> sub) {
    std::lock_guard<std::mutex> lock(flightsMutex);
    auto flight = ++nextFlight;
    flights.emplace(flight, std::move(sub));
    return flight;
}

void Host::removeFlight(std::uint64_t flight) {
    lumo::subscription<json> removed;
    std::lock_guard<std::mutex> lock(flightsMutex);
    auto entry = flights.find(flight);
    if (entry == flights.end()) return;
    removed = std::move(entry->second);
    flights.erase(entry);
}

bool Host::start(lumo::subscription<json> sub, const std::shared_ptr<Pending>& pending) {
    auto self = shared_from_this();
    pending->flight = addFlight(sub);
    sub.then([self, pending](json value) { self->settle(pending, true, std::move(value), {}); })
        .error([self, pending](std::exception& error) {
            self->settle(pending, false, nullptr, error.what());
        });
    // Only this thread reads it: no lock.
    pending->starting = true;
    struct Started {
        Pending& pending;
        ~Started() { pending.starting = false; }
    } started{*pending};
    sub.start();
    return pending->atOnce;
}

void Host::settle(const std::shared_ptr<Pending>& pending, bool ok, json value,
                  std::string message) {
    std::lock_guard<std::mutex> lock(mutex);
    if (pending->done) return;
    pending->done = true;
    // `starting` is the JavaScript thread's alone.
    if (onJsThread() && pending->starting) pending->atOnce = true;
    pending->ok = ok;
    pending->value = std::move(value);
    pending->message = std::move(message);
    wake.notify_all();
    // Settled during its start, the Promise is settled by the starter.
    if (pending->deferred == nullptr || pending->atOnce || closed) return;
    queue.emplace_back(pending);
    if (!wakePending && tsfn != nullptr) {
        wakePending = true;
        napi_call_threadsafe_function(tsfn, nullptr, napi_tsfn_nonblocking);
    }
}

namespace {

json failure(const std::string& message) {
    return json{{"success", false}, {"message", message}};
}

}  // namespace

napi_value Host::settledValue(const std::shared_ptr<Pending>& pending) {
    removeFlight(pending->flight);
    if (pending->mode == Pending::Mode::envelope)
        return envelopeToJs(pending->ok ? pending->value : failure(pending->message));
    if (pending->ok && pending->mode == Pending::Mode::value) return toJs(pending->value);
    // An envelope to unwrap: an object's answer.
    if (pending->ok && pending->value.value("success", false))
        return toJs(pending->value.contains("result") ? pending->value["result"] : json());
    json envelope = pending->ok ? pending->value : failure(pending->message);
    throw makeError(envelope.value("message", std::string("unknown run-time error")), &envelope);
}

napi_value Host::envelopeToJs(const json& envelope) {
    try {
        return toJs(envelope);
    } catch (const std::exception& error) {
        // A result without a JavaScript form fails like any other call.
        return toJs(failure(error.what()));
    }
}

napi_value Host::promiseFor(const std::shared_ptr<Pending>& pending) {
    napi_value promise;
    napi_deferred deferred;
    check(env, napi_create_promise(env, &deferred, &promise));
    bool done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = pending->done;
        if (!done) pending->deferred = deferred;
    }
    if (!done) {
        beginPending();
        return promise;
    }
    pending->deferred = deferred;
    resolveDeferred(pending);
    return promise;
}

napi_value Host::promiseBefore(const std::shared_ptr<Pending>& pending) {
    napi_value promise;
    check(env, napi_create_promise(env, &pending->deferred, &promise));
    beginPending();
    return promise;
}

void Host::promiseAfter(const std::shared_ptr<Pending>& pending) {
    // Else settled, or to be, through the channel.
    if (!pending->atOnce) return;
    finishOnJsThread(pending);
}

void Host::failBeforeStart(const std::shared_ptr<Pending>& pending, std::string message) {
    std::lock_guard<std::mutex> lock(mutex);
    if (pending->done) return;
    pending->done = true;
    pending->atOnce = true;
    pending->ok = false;
    pending->message = std::move(message);
}

void Host::finishOnJsThread(const std::shared_ptr<Pending>& pending) {
    endPending();
    resolveDeferred(pending);
}

void Host::resolveDeferred(const std::shared_ptr<Pending>& pending) {
    Napi::HandleScope scope(env);
    napi_deferred deferred = pending->deferred;
    try {
        napi_value value = settledValue(pending);
        napi_resolve_deferred(env, deferred, value);
    } catch (const Napi::Error& error) {
        napi_reject_deferred(env, deferred, error.Value());
    } catch (const std::exception& error) {
        json envelope = failure(error.what());
        napi_reject_deferred(env, deferred, makeError(error.what(), &envelope).Value());
    }
}

void Host::beginPending() {
    if (pendingCount++ == 0 && tsfn != nullptr) napi_ref_threadsafe_function(env, tsfn);
}

void Host::endPending() {
    if (pendingCount == 0) return;
    if (--pendingCount == 0 && tsfn != nullptr) napi_unref_threadsafe_function(env, tsfn);
}

Napi::Error Host::makeError(const std::string& message, const json* envelope) {
    Napi::Error error = Napi::Error::New(env, message);
    if (envelope != nullptr) error.Value().Set("envelope", Napi::Value(env, toJs(*envelope)));
    return error;
}

std::string Host::messageOf(const Napi::Error& error) {
    Napi::Value value = error.Value();
    if (value.IsObject()) {
        Napi::Value message = value.As<Napi::Object>().Get("message");
        if (message.IsString()) return message.As<Napi::String>().Utf8Value();
    }
    return value.ToString().Utf8Value();
}

// ---- Values

json Host::argumentsFrom(const napi_value* values, std::size_t count, std::size_t depth) {
    if (depth > depthLimit()) tooDeep(depthLimit());
    json args = json::array();
    auto& array = args.get_ref<json::array_t&>();
    array.reserve(count);
    for (std::size_t i = 0; i < count; ++i) array.push_back(fromJs(values[i], depth + 1));
    return args;
}

Host::ArgumentScope::ArgumentScope(Host& host)
    : value(host.argumentDepth == 0 ? host.outerArguments
            : host.argumentDepth <= host.argumentBuffers.size()
                ? host.argumentBuffers[host.argumentDepth - 1]
                : host.argumentBuffers.emplace_back(json::array())),
      host(host) {
    ++host.argumentDepth;
}

Host::ArgumentScope::~ArgumentScope() {
    // Emptied element by element: a whole array's destruction would allocate.
    value.get_ref<json::array_t&>().clear();
    --host.argumentDepth;
}

void Host::argumentsInto(json& args, const napi_value* values, std::size_t count,
                         std::size_t depth) {
    if (depth > depthLimit()) tooDeep(depthLimit());
    auto& array = args.get_ref<json::array_t&>();
    array.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Numbers, the usual arguments, without the general conversion.
        double number;
        if (napi_get_value_double(env, values[i], &number) == napi_ok)
            array.push_back(fromNumber(number));
        else
            array.push_back(fromJs(values[i], depth + 1));
    }
}

namespace {

struct Walk {
    Host& host;
    napi_env env;
    std::size_t limit;
    std::vector<napi_value> path;
};

}  // namespace

json Host::fromJs(napi_value value, std::size_t depth) {
    napi_valuetype type;
    check(env, napi_typeof(env, value, &type));
    switch (type) {
        case napi_undefined:
        case napi_null:
            return nullptr;
        case napi_boolean: {
            bool flag;
            check(env, napi_get_value_bool(env, value, &flag));
            return flag;
        }
        case napi_number: {
            double number;
            check(env, napi_get_value_double(env, value, &number));
            return fromNumber(number);
        }
        case napi_string: {
            std::size_t length;
            check(env, napi_get_value_string_utf8(env, value, nullptr, 0, &length));
            std::string text(length, '\0');
            check(env, napi_get_value_string_utf8(env, value, text.data(), length + 1, &length));
            return text;
        }
        case napi_bigint: {
            bool lossless;
            std::int64_t signedValue;
            check(env, napi_get_value_bigint_int64(env, value, &signedValue, &lossless));
            if (lossless) return signedValue;
            std::uint64_t unsignedValue;
            check(env, napi_get_value_bigint_uint64(env, value, &unsignedValue, &lossless));
            if (lossless) return unsignedValue;
            throw Napi::RangeError::New(env, "lumo: a BigInt outside the 64-bit integers");
        }
        case napi_function: {
            bool tagged;
            check(env, napi_check_object_type_tag(env, value, &nativeCallableTag, &tagged));
            if (tagged) {
                void* data;
                check(env, napi_unwrap(env, value, &data));
                return static_cast<NativeCallable*>(data)->object;
            }
            return issueJsFunction(value);
        }
        case napi_object:
            break;
        default:
            throw Napi::TypeError::New(env, "lumo: a symbol or external value has no JSON form");
    }

    const std::size_t limit = depthLimit();
    if (depth > limit) tooDeep(limit);
    // The path of containers being converted, for the cycle check of deep values.
    thread_local std::vector<napi_value>* path = nullptr;
    std::vector<napi_value> ownPath;
    bool rootOfWalk = false;
    if (depth > cycleCheckDepth) {
        if (path == nullptr) {
            path = &ownPath;
            rootOfWalk = true;
        }
        for (napi_value ancestor : *path) {
            bool same;
            check(env, napi_strict_equals(env, ancestor, value, &same));
            if (same) {
                if (rootOfWalk) path = nullptr;
                throw std::invalid_argument("lumo: a cyclic value has no JSON form");
            }
        }
        path->push_back(value);
    }
    struct PathExit {
        std::vector<napi_value>*& path;
        bool active;
        bool root;
        ~PathExit() {
            if (!active) return;
            path->pop_back();
            if (root) path = nullptr;
        }
    } pathExit{path, depth > cycleCheckDepth, rootOfWalk};

    bool isArray;
    check(env, napi_is_array(env, value, &isArray));
    if (isArray) {
        std::uint32_t length;
        check(env, napi_get_array_length(env, value, &length));
        json result = json::array();
        auto& array = result.get_ref<json::array_t&>();
        array.reserve(length);
        Napi::HandleScope scope(env);
        for (std::uint32_t i = 0; i < length; ++i) {
            napi_value element;
            check(env, napi_get_element(env, value, i, &element));
            array.push_back(fromJs(element, depth + 1));
        }
        return result;
    }

    Napi::HandleScope scope(env);
    napi_value keys;
    check(env, napi_get_all_property_names(
                   env, value, napi_key_own_only,
                   static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
                   napi_key_numbers_to_strings, &keys));
    std::uint32_t count;
    check(env, napi_get_array_length(env, keys, &count));
    json result = json::object();
    for (std::uint32_t i = 0; i < count; ++i) {
        napi_value key;
        napi_value member;
        check(env, napi_get_element(env, keys, i, &key));
        check(env, napi_get_property(env, value, key, &member));
        napi_valuetype memberType;
        check(env, napi_typeof(env, member, &memberType));
        // As JSON.stringify: an undefined member is left out.
        if (memberType == napi_undefined) continue;
        json converted = fromJs(member, depth + 1);
        result[fromJs(key, depth).get<std::string>()] = std::move(converted);
    }
    if (lumo::JsCallingContext::isWrappedFunction(result)) checkFunctionObject(result);
    return result;
}

void Host::checkFunctionObject(const json& object) {
    const json& text = object["context"];
    if (text.is_string() && (text.get_ref<const std::string&>() == context->text() ||
                             text.get_ref<const std::string&>() == context->hostText()))
        return;
    throw std::invalid_argument(
        "lumo: refused a function object that this JavaScript environment did not issue "
        "(context '" +
        (text.is_string() ? text.get<std::string>() : text.dump()) + "')");
}

json Host::issueJsFunction(napi_value fn) {
    if (!isAlive) throw std::runtime_error(environmentEnded);
    napi_ref ref;
    check(env, napi_create_reference(env, fn, 1, &ref));
    unsigned id = ++nextJsId;
    jsFunctions.emplace(id, ref);
    return json{{"$$type", lumo::JsCallingContext::FunctionTypeStr},
                {"context", context->hostText()},
                {"id", id}};
}

void Host::forgetJsFunction(unsigned id) {
    if (!onJsThread()) {
        auto self = shared_from_this();
        post(Task{[self, id](Napi::Env) { self->forgetJsFunction(id); }, {}});
        return;
    }
    if (!isAlive) return;
    auto entry = jsFunctions.find(id);
    if (entry == jsFunctions.end()) return;
    napi_delete_reference(env, entry->second);
    jsFunctions.erase(entry);
}

void Host::expose(const std::string& name, napi_value fn) {
    auto entry = exposed.find(name);
    if (entry != exposed.end()) {
        napi_delete_reference(env, entry->second);
        exposed.erase(entry);
    }
    napi_valuetype type;
    check(env, napi_typeof(env, fn, &type));
    if (type == napi_undefined || type == napi_null) return;
    if (type != napi_function) throw Napi::TypeError::New(env, "lumo: expose needs a function");
    napi_ref ref;
    check(env, napi_create_reference(env, fn, 1, &ref));
    exposed.emplace(name, ref);
}

namespace {

napi_value callNative(napi_env env, napi_callback_info info);

void finalizeNative(napi_env, void* data, void*) {
    auto* callable = static_cast<NativeCallable*>(data);
    callable->host->nativeCallableCollected(callable);
    delete callable;
}

}  // namespace

void Host::nativeCallableCollected(NativeCallable* callable) {
    if (!isAlive || !callable->ours) return;
    auto entry = natives.find(callable->id);
    if (entry == natives.end()) return;
    if (--entry->second.count != 0) return;
    napi_delete_reference(env, entry->second.weak);
    natives.erase(entry);
    context->release(callable->id);
}

napi_value Host::nativeFunctionFor(const json& object) {
    const json& text = object["context"];
    const json& idValue = object["id"];
    const bool usable = text.is_string() && idValue.is_number();
    const unsigned id = usable ? idValue.get<unsigned>() : 0;
    if (usable && text.get_ref<const std::string&>() == context->hostText()) {
        auto entry = jsFunctions.find(id);
        if (entry != jsFunctions.end()) {
            napi_value fn;
            check(env, napi_get_reference_value(env, entry->second, &fn));
            return fn;
        }
    }
    const bool ours = usable && text.get_ref<const std::string&>() == context->text();
    if (ours) {
        auto entry = natives.find(id);
        if (entry != natives.end()) {
            napi_value fn = nullptr;
            check(env, napi_get_reference_value(env, entry->second.weak, &fn));
            if (fn != nullptr) return fn;
        }
    }
    auto* callable =
        new NativeCallable{shared_from_this(), object, id, ours && context->isAsync(id), ours};
    napi_value fn;
    napi_status status =
        napi_create_function(env, "native", NAPI_AUTO_LENGTH, callNative, callable, &fn);
    if (status == napi_ok) status = napi_type_tag_object(env, fn, &nativeCallableTag);
    if (status == napi_ok) status = napi_wrap(env, fn, callable, finalizeNative, nullptr, nullptr);
    if (status != napi_ok) {
        delete callable;
        check(env, status);
    }
    if (ours) {
        auto& entry = natives[id];
        if (entry.weak != nullptr) napi_delete_reference(env, entry.weak);
        check(env, napi_create_reference(env, fn, 0, &entry.weak));
        entry.count++;
    }
    return fn;
}

napi_value Host::toJs(const json& value, std::size_t depth) {
    napi_value result;
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            check(env, napi_get_null(env, &result));
            return result;
        case json::value_t::boolean:
            check(env, napi_get_boolean(env, value.get<bool>(), &result));
            return result;
        case json::value_t::number_integer: {
            auto number = value.get<json::number_integer_t>();
            if (std::fabs(static_cast<double>(number)) <= safeInteger)
                check(env, napi_create_double(env, static_cast<double>(number), &result));
            else
                check(env, napi_create_bigint_int64(env, number, &result));
            return result;
        }
        case json::value_t::number_unsigned: {
            auto number = value.get<json::number_unsigned_t>();
            if (static_cast<double>(number) <= safeInteger)
                check(env, napi_create_double(env, static_cast<double>(number), &result));
            else
                check(env, napi_create_bigint_uint64(env, number, &result));
            return result;
        }
        case json::value_t::number_float:
            check(env, napi_create_double(env, value.get<double>(), &result));
            return result;
        case json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            check(env, napi_create_string_utf8(env, text.data(), text.size(), &result));
            return result;
        }
        case json::value_t::binary: {
            const auto& bytes = value.get_binary();
            check(env, napi_create_array_with_length(env, bytes.size(), &result));
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                napi_value byte;
                check(env, napi_create_uint32(env, bytes[i], &byte));
                check(env, napi_set_element(env, result, static_cast<std::uint32_t>(i), byte));
            }
            return result;
        }
        default:
            break;
    }
    const std::size_t limit = depthLimit();
    if (depth > limit) tooDeep(limit);
    if (value.is_array()) {
        check(env, napi_create_array_with_length(env, value.size(), &result));
        std::uint32_t index = 0;
        for (const auto& element : value)
            check(env, napi_set_element(env, result, index++, toJs(element, depth + 1)));
        return result;
    }
    if (lumo::JsCallingContext::isWrappedFunction(value)) return nativeFunctionFor(value);
    check(env, napi_create_object(env, &result));
    for (const auto& member : value.items()) {
        napi_value key;
        check(env, napi_create_string_utf8(env, member.key().data(), member.key().size(), &key));
        check(env, napi_set_property(env, result, key, toJs(member.value(), depth + 1)));
    }
    return result;
}

// ---- JavaScript functions called from native code

napi_value Host::callJs(napi_value fn, const json& args) {
    std::vector<napi_value> argv;
    if (args.is_array()) {
        argv.reserve(args.size());
        for (const auto& element : args) argv.push_back(toJs(element, 2));
    } else {
        argv.push_back(toJs(args, 1));
    }
    napi_value receiver;
    check(env, napi_get_undefined(env, &receiver));
    napi_value result;
    check(env, napi_call_function(env, receiver, fn, argv.size(), argv.data(), &result));
    return result;
}

namespace {

bool isThenable(napi_env env, napi_value value) {
    bool promise = false;
    napi_is_promise(env, value, &promise);
    return promise;
}

struct SyncCall {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool ok = false;
    json value;
    std::string message;

    void finish(bool success, json result, std::string text) {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        ok = success;
        value = std::move(result);
        message = std::move(text);
        done.notify_all();
    }
};

}  // namespace

json Host::callJsSync(unsigned id, const json& args) {
    auto run = [this, id, &args]() -> json {
        if (!isAlive) throw std::runtime_error(environmentEnded);
        Napi::HandleScope scope(env);
        auto entry = jsFunctions.find(id);
        if (entry == jsFunctions.end())
            throw std::runtime_error("lumo: the JavaScript function was removed");
        napi_value fn;
        check(env, napi_get_reference_value(env, entry->second, &fn));
        try {
            napi_value result = callJs(fn, args);
            if (isThenable(env, result))
                throw std::runtime_error(
                    "lumo: a JavaScript function called synchronously returned a Promise");
            return fromJs(result, 1);
        } catch (const Napi::Error& error) {
            throw std::runtime_error(messageOf(error));
        }
    };
    if (onJsThread()) return run();

    auto call = std::make_shared<SyncCall>();
    auto self = shared_from_this();
    post(Task{[self, id, args, call](Napi::Env) {
                  try {
                      call->finish(true, self->callJsSync(id, args), {});
                  } catch (const std::exception& error) {
                      call->finish(false, nullptr, error.what());
                  }
              },
              [call] { call->finish(false, nullptr, environmentEnded); }});
    std::unique_lock<std::mutex> lock(call->mutex);
    call->done.wait(lock, [&] { return call->finished; });
    if (!call->ok) throw std::runtime_error(call->message);
    return std::move(call->value);
}

void Host::callJsAsync(unsigned id, const std::string& name, const json& args,
                       std::function<void(const json&)> resolve,
                       std::function<void(std::exception&)> reject) {
    auto self = shared_from_this();
    auto run = [self, id, name, args, resolve, reject](Napi::Env) {
        Host& host = *self;
        napi_env env = host.env;
        if (!host.isAlive) {
            std::runtime_error ended(environmentEnded);
            reject(ended);
            return;
        }
        Napi::HandleScope scope(env);
        napi_ref ref = nullptr;
        if (id != 0) {
            auto entry = host.jsFunctions.find(id);
            if (entry != host.jsFunctions.end()) ref = entry->second;
        } else {
            auto entry = host.exposed.find(name);
            if (entry != host.exposed.end()) ref = entry->second;
        }
        if (ref == nullptr) {
            if (id != 0) {
                std::runtime_error removed("lumo: the JavaScript function was removed");
                reject(removed);
            } else {
                lumo::FunctionNotFoundException missing("js", name);
                reject(missing);
            }
            return;
        }
        try {
            napi_value fn;
            check(env, napi_get_reference_value(env, ref, &fn));
            napi_value result = host.callJs(fn, args);
            if (!isThenable(env, result)) {
                json value = host.fromJs(result, 1);
                resolve(value);
                return;
            }
            auto wait = ++host.nextHostWait;
            host.hostWaits.emplace(wait, reject);
            auto fulfilled = Napi::Function::New(
                env, [self, wait, resolve, reject](const Napi::CallbackInfo& info) {
                    if (self->hostWaits.erase(wait) == 0) return;
                    try {
                        json value = self->fromJs(info[0], 1);
                        resolve(value);
                    } catch (const Napi::Error& error) {
                        std::runtime_error failed(messageOf(error));
                        reject(failed);
                    } catch (std::exception& error) {
                        reject(error);
                    }
                });
            auto rejected =
                Napi::Function::New(env, [self, wait, reject](const Napi::CallbackInfo& info) {
                    if (self->hostWaits.erase(wait) == 0) return;
                    Napi::Value reason = info[0];
                    std::string message;
                    if (reason.IsObject() && reason.As<Napi::Object>().Get("message").IsString())
                        message =
                            reason.As<Napi::Object>().Get("message").As<Napi::String>().Utf8Value();
                    else
                        message = reason.ToString().Utf8Value();
                    std::runtime_error failed(message);
                    reject(failed);
                });
            Napi::Object promise(env, result);
            promise.Get("then").As<Napi::Function>().Call(promise, {fulfilled, rejected});
        } catch (const Napi::Error& error) {
            std::runtime_error failed(messageOf(error));
            reject(failed);
        } catch (std::exception& error) {
            reject(error);
        }
    };
    if (onJsThread()) {
        run(Napi::Env(env));
        return;
    }
    post(Task{run, [reject] {
                  std::runtime_error ended(environmentEnded);
                  reject(ended);
              }});
}

// ---- Native callables called from JavaScript

namespace {

napi_value callNative(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        constexpr std::size_t inlineArguments = 8;
        std::size_t argc = inlineArguments;
        napi_value inlineArgv[inlineArguments];
        void* data;
        check(env, napi_get_cb_info(env, info, &argc, inlineArgv, nullptr, &data));
        std::vector<napi_value> moreArgv;
        napi_value* argv = inlineArgv;
        if (argc > inlineArguments) {
            moreArgv.resize(argc);
            check(env, napi_get_cb_info(env, info, &argc, moreArgv.data(), nullptr, nullptr));
            argv = moreArgv.data();
        }
        auto* callable = static_cast<NativeCallable*>(data);
        Host& host = *callable->host;
        if (!callable->ours)
            throw std::invalid_argument(
                "lumo: refused a function object that this JavaScript environment did not "
                "issue (context '" +
                callable->object["context"].dump() + "')");
        if (!host.alive()) throw std::runtime_error(environmentEnded);
        json args = host.argumentsFrom(argv, argc, 2);
        if (!callable->async) {
            json result;
            {
                ContextScope scope(host.context);
                auto fn = host.context->ownFunction(callable->id);
                if (!fn) throw std::runtime_error("lumo: the native function was released");
                try {
                    result = fn(args);
                } catch (const std::exception& error) {
                    json envelope = lumo::failResult(error);
                    throw host.makeError(error.what(), &envelope);
                }
            }
            return host.toJs(result);
        }
        auto pending = std::make_shared<Pending>();
        pending->mode = Pending::Mode::value;
        host.startOrFail(pending, [&] {
            ContextScope scope(host.context);
            auto fn = host.context->ownSubscriptionFunction(callable->id);
            if (!fn) throw std::runtime_error("lumo: the native function was released");
            host.start(fn(args), pending);
        });
        return host.promiseFor(pending);
    });
}

}  // namespace

}  // namespace lumo_node
