/*
 * Moves values and calls both ways between a Node-API environment and native code that may run on
 * any thread. Work for the JavaScript thread waits in a queue guarded by one mutex; a thread-safe
 * function wakes the event loop to drain it, and a JavaScript thread blocked in pumpUntil drains
 * it itself. Functions that cross over travel as JSON objects holding a context text and an id,
 * and a JavaScript function stays referenced while its count of holds is above zero. Calls from
 * native code settle through JsCall, started subscriptions through Pending, and each accepts one
 * outcome. Shutdown closes the queue first, then cancels subscriptions, and lets go of functions
 * and references last.
 */
#include "host.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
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
// This is 2^53 - 1. Up to here a double tells every integer from its neighbours; 64-bit integers
// of greater size go to JavaScript as BigInts instead of numbers.
constexpr double safeInteger = 9007199254740991.0;

const char* const environmentEnded = "lumo: the JavaScript environment ended";
const char* const noText = "a JavaScript value that has no text";
const char* const functionReleased = "lumo: the JavaScript function was released";

// Set when the process exits: from then on no environment runs anything of ours.
std::atomic<bool> processExiting{false};

// The smaller of the two limits counts: a library limit of 100 gives 100, one of 10000 gives 5000.
// It is asked for at each use and not stored, so code that needs one value for both the test and
// the message reads it into a local first.
std::size_t depthLimit() {
    return std::min(lumo::maxRequestDepth(), hardDepthLimit);
}

[[noreturn]] void tooDeep(std::size_t limit) {
    throw std::length_error("JSON value nested deeper than " + std::to_string(limit) + " levels");
}

// Napi::Error::New(env) takes over a pending JavaScript exception, or else builds an error from
// the last Node-API failure. It must therefore run right after the call that failed, before
// another Node-API call replaces that information.
void check(napi_env env, napi_status status) {
    if (status != napi_ok) throw Napi::Error::New(env);
}

// Integral doubles become JSON integers, so 3.0 from JavaScript is written as 3. NaN and the
// infinities become null, as JSON.stringify has it. A fraction, or an integral value outside both
// 64-bit ranges such as 1e20, stays a double.
json fromNumber(double number) {
    if (!std::isfinite(number)) return nullptr;
    if (number == std::trunc(number)) {
        // The bound is 2^64 and is excluded, because casting a double that the integer type cannot
        // hold is undefined behaviour. Negative zero passes this test too and becomes plain 0.
        if (number >= 0 && number < 18446744073709551616.0)
            return static_cast<json::number_unsigned_t>(number);
        // The lower bound, -2^63, is itself a valid 64-bit integer and exact as a double, so it is
        // included.
        if (number < 0 && number >= -9223372036854775808.0)
            return static_cast<json::number_integer_t>(number);
    }
    return number;
}

// A handle scope that never throws, for code that must settle what it runs for.
class QuietScope {
public:
    explicit QuietScope(napi_env env) : env(env) {
        // When no scope can be opened the code goes on without one: new handles then belong to
        // whatever scope surrounds it, and the destructor has nothing to close.
        if (napi_open_handle_scope(env, &scope) != napi_ok) scope = nullptr;
    }
    ~QuietScope() {
        if (scope != nullptr) napi_close_handle_scope(env, scope);
    }
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;

private:
    napi_env env;
    napi_handle_scope scope = nullptr;
};

// Asks twice: the first call gives the length without the terminator, the second writes the bytes.
// The size passed is length + 1 because Node-API also writes a NUL, which lands on the string's
// own terminator. A Node-API failure comes back as false and not as an exception, since callers
// that must not throw use this too.
bool utf8Of(napi_env env, napi_value value, std::string& text) {
    std::size_t length;
    if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return false;
    text.assign(length, '\0');
    return napi_get_value_string_utf8(env, value, text.data(), length + 1, &length) == napi_ok;
}

}  // namespace

// ---- Calls from native code into JavaScript, settled once

bool JsCall::claim() noexcept {
    // The exchange lets exactly one caller through, whichever threads race to settle. Untracking
    // drops the reference in the host's map, so the caller needs one of its own to keep this
    // object alive for the rest of resolve or reject. It also takes callsMutex, which must not be
    // held here.
    if (settled.exchange(true)) return false;
    // A call that was never tracked, such as one made and finished on the JavaScript thread, has
    // no host set and skips this.
    if (auto owner = host.lock()) owner->untrack(key);
    return true;
}

void JsCall::resolve(const json& value) noexcept {
    if (!claim()) return;
    // The chosen handler moves into a local and the other one is cleared, so whatever either
    // captured is let go when this function returns and not when the last owner of the call goes.
    auto handler = std::move(onValue);
    onError = nullptr;
    try {
        handler(value);
    } catch (...) {
        // The native side's own handler failed: nobody is left to tell.
    }
}

void JsCall::reject(std::exception& error) noexcept {
    if (!claim()) return;
    auto handler = std::move(onError);
    onValue = nullptr;
    try {
        handler(error);
    } catch (...) {
    }
}

// The reject method is noexcept, so only building the error can reach the catch block. The two
// attempts therefore cannot run a handler twice, and claim would stop the second one anyway.
void JsCall::fail(const std::string& message) noexcept {
    try {
        std::runtime_error error(message);
        reject(error);
    } catch (...) {
        // Out of memory for the text: the call still settles.
        std::runtime_error error(environmentEnded);
        reject(error);
    }
}

// ---- The context

json HostContext::addFunction(const SubscriptionFunction& fn) {
    // The library's context registers the function and returns its object. The id is noted here
    // because nothing else in that object is used to tell later, in isAsync, that the callable
    // gives a subscription and not a plain result.
    json object = JsCallingContext::addFunction(fn);
    std::lock_guard<std::mutex> lock(kindsMutex);
    asyncIds.insert(object["id"].get<unsigned>());
    return object;
}

json HostContext::addFunction(const Function& fn) {
    return JsCallingContext::addFunction(fn);
}

// The qualified call goes to the library's own table by id. It does not reach the getFunction
// further down that takes a context text, which serves JavaScript functions.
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

// The lock covers the set alone and is gone before the library's removal runs, so no code of the
// library runs under kindsMutex.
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

// Derives the text that marks JavaScript functions from the context's own text by swapping what
// stands before the first colon: "ctx:42" gives "jshost:42". Without a colon find returns npos,
// npos + 1 wraps to 0, and the whole text follows "jshost:". It has to run before the first
// function object is issued or looked up.
void HostContext::nameSelf() {
    const std::string own = toString();
    texts = lumo::HostFunctionTexts(own, "jshost:" + own.substr(own.find(':') + 1));
}

// Compares the text before looking for the host, so an object naming another context is dealt with
// as such even after this environment has ended. The returned shared pointer keeps the host alive
// for the caller.
std::shared_ptr<Host> HostContext::checkedHost(const std::string& context) {
    if (context != hostText()) lumo::HostFunctionTexts::refuse(context);
    auto owner = host.lock();
    if (!owner) throw std::runtime_error(environmentEnded);
    return owner;
}

namespace {

// What a callable made from a JavaScript function's object holds: the function, until the last
// copy of the callable goes, on whatever thread that is.
struct JsFunctionHold {
    // A strong reference, so releaseJsFunction can still be called after shutdown. By then the
    // function table is empty and the release finds nothing to do.
    std::shared_ptr<Host> host;
    unsigned id;
    JsFunctionHold(std::shared_ptr<Host> host, unsigned id) : host(std::move(host)), id(id) {}
    ~JsFunctionHold() { host->releaseJsFunction(id); }
    JsFunctionHold(const JsFunctionHold&) = delete;
    JsFunctionHold& operator=(const JsFunctionHold&) = delete;
};

// Takes the count that the destructor of JsFunctionHold later gives back. Null means that the id
// has no entry any more.
std::shared_ptr<JsFunctionHold> holdFor(const std::shared_ptr<Host>& owner, unsigned id) {
    if (!owner->holdJsFunction(id)) return nullptr;
    return std::make_shared<JsFunctionHold>(owner, id);
}

}  // namespace

// Looking up a released function does not fail here; the callable that comes back throws when it
// is called. Copies of a working callable share a single hold, so the function is let go once,
// with the last copy.
HostContext::Function HostContext::getFunction(const std::string& context, unsigned id) {
    auto hold = holdFor(checkedHost(context), id);
    if (!hold) return [](const json&) -> json { throw std::runtime_error(functionReleased); };
    return [hold](const json& args) { return hold->host->callJsSync(hold->id, args); };
}

HostContext::SubscriptionFunction HostContext::getSubscriptionFunction(const std::string& context,
                                                                       unsigned id) {
    using Sub = lumo::subscription<json>;
    auto hold = holdFor(checkedHost(context), id);
    if (!hold) return [](const json&) -> Sub { throw std::runtime_error(functionReleased); };
    // The subscription's own resolve and reject are passed on to callJsAsync, so a Promise
    // returned by the function is awaited. The callable from getFunction fails on a Promise
    // instead. The arguments are captured by value because the reference ends with this call.
    return [hold](const json& args) {
        return Sub([hold, args](Sub::ResolveCallback resolve, Sub::Reject reject) {
            hold->host->callJsAsync(hold->id, {}, args, std::move(resolve), std::move(reject));
        });
    };
}

// A foreign context and an ended environment are both ignored quietly: there is nothing left to
// give back in either case.
void HostContext::removeFunction(const std::string& context, unsigned id) {
    if (context != hostText()) return;
    if (auto owner = host.lock()) owner->forgetJsFunction(id);
}

HostContext::Caller HostContext::caller() {
    // Held weakly, so that the library can keep the caller for as long as it likes without keeping
    // the environment's host alive.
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
        // Id 0 stands for no function object; runJsCall then looks the function up among the
        // exposed ones by name.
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

// The flag goes up first, so tasks and releases that run meanwhile stay away from Node-API. Strong
// references are gathered under the registry's lock and the channels are closed after it, because
// closing runs handlers that must not run under that lock.
void closeAllChannels() {
    processExiting = true;
    std::vector<std::shared_ptr<Host>> live;
    {
        std::lock_guard<std::mutex> lock(hosts().mutex);
        for (auto& weak : hosts().all)
            if (auto host = weak.lock()) live.push_back(std::move(host));
    }
    for (auto& host : live) host->closeChannel();
}

// The exit handler is registered once for the process, whichever thread gets here first. Each call
// also drops the entries of hosts that are gone, so starting and ending many workers does not make
// the list grow without end.
void remember(const std::shared_ptr<Host>& host) {
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(closeAllChannels); });
    std::lock_guard<std::mutex> lock(hosts().mutex);
    auto& all = hosts().all;
    all.erase(std::remove_if(all.begin(), all.end(), [](auto& weak) { return weak.expired(); }),
              all.end());
    all.push_back(host);
}

napi_value doNothing(napi_env, napi_callback_info) {
    return nullptr;
}

}  // namespace

// Marking the channel closed and taking the queue happen under one lock: a task is either in the
// queue taken here or meets the closed flag in post, and is abandoned either way. The callbacks
// run unlocked because they may come back to this host. failCalls then reaches calls with no
// queued task, such as those awaiting a Promise. A second run finds both containers empty.
void Host::closeChannel() {
    std::vector<Task> abandoned;
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        abandoned.swap(queue);
    }
    for (auto& task : abandoned)
        if (task.abandon) task.abandon();
    failCalls();
}

// Has to run on the environment's own thread, since that thread is recorded as the JavaScript
// thread and onJsThread decides by it. The environment is set before takeBuiltins uses it, and the
// context is named before anything can issue a function object.
std::shared_ptr<Host> Host::create(napi_env env) {
    auto host = std::make_shared<Host>();
    host->env = env;
    host->jsThread = std::this_thread::get_id();
    host->context = std::make_shared<HostContext>(host);
    host->context->nameSelf();
    host->takeBuiltins();
    // For tests: "always" or "never" to take the text road for every value that fits it.
    if (const char* road = std::getenv("LUMO_NODE_TEXT_ROAD")) {
        if (std::strcmp(road, "always") == 0) {
            // With both thresholds at 0 size no longer matters, and textAlways also skips the look
            // at an array's first element in fromJsValue. Values that the text cannot carry still
            // go member by member.
            host->textResultBytes = 0;
            host->textArrayLength = 0;
            host->textAlways = true;
        } else if (std::strcmp(road, "never") == 0) {
            // resultAsText tests for exactly this value and then skips even the walk that measures
            // a value.
            host->textResultBytes = std::numeric_limits<std::size_t>::max();
            host->textArrayLength = std::numeric_limits<std::uint32_t>::max();
        }
    }

    napi_value name;
    check(env, napi_create_string_utf8(env, "lumo", NAPI_AUTO_LENGTH, &name));
    // A shared pointer on the heap keeps the host alive as long as the channel can call back. It
    // serves both as the channel's context and as its finalizer's data, and channelFinalized
    // deletes it. When creation fails no finalizer will run, so it is deleted here.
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
    // The cleanup hook has a shared pointer of its own, so the host is still there when the
    // environment ends, whatever has become of the channel by then.
    check(env, napi_add_env_cleanup_hook(env, cleanup, new std::shared_ptr<Host>(host)));
    remember(host);
    return host;
}

// Takes the built-in functions and prototypes once, at the start, so that scripts replacing
// Array.isArray, JSON.parse or Promise.prototype.then later do not change how values convert. The
// references are strong. One added here also belongs in the list in shutdown.
void Host::takeBuiltins() {
    napi_value global;
    check(env, napi_get_global(env, &global));
    auto member = [&](napi_value object, const char* name) {
        napi_value value;
        check(env, napi_get_named_property(env, object, name, &value));
        return value;
    };
    auto keep = [&](napi_value value, napi_ref& ref) {
        check(env, napi_create_reference(env, value, 1, &ref));
    };
    napi_value weakMap = member(global, "WeakMap");
    napi_value ids;
    // A WeakMap from function to id does not keep the functions alive. An id in it may be stale,
    // which issueJsFunction notices when it tries to hold it.
    check(env, napi_new_instance(env, weakMap, 0, nullptr, &ids));
    keep(ids, idsByFunction);
    napi_value weakMapPrototype = member(weakMap, "prototype");
    keep(member(weakMapPrototype, "get"), weakMapGet);
    keep(member(weakMapPrototype, "set"), weakMapSet);
    keep(member(member(member(global, "Promise"), "prototype"), "then"), promiseThen);
    napi_value array = member(global, "Array");
    keep(member(array, "isArray"), arrayIsArray);
    keep(member(array, "prototype"), arrayPrototype);
    keep(member(member(global, "Object"), "prototype"), objectPrototype);
    // The position in this list ties each prototype to its valueOf: shapeOf uses the same index
    // for both arrays.
    const char* const boxed[boxedKinds] = {"Number", "String", "Boolean", "BigInt"};
    for (std::size_t kind = 0; kind < boxedKinds; ++kind) {
        napi_value prototype = member(member(global, boxed[kind]), "prototype");
        keep(prototype, boxedPrototypes[kind]);
        keep(member(prototype, "valueOf"), boxedValueOf[kind]);
    }
    // Kept in an array: a string can have no reference of its own here.
    napi_value names;
    check(env, napi_create_array_with_length(env, 1, &names));
    napi_value name;
    check(env, napi_create_string_utf8(env, "toJSON", NAPI_AUTO_LENGTH, &name));
    check(env, napi_set_element(env, names, 0, name));
    keep(names, keyNames);
    napi_value noop;
    check(env, napi_create_function(env, "lumoProbe", NAPI_AUTO_LENGTH, doNothing, nullptr, &noop));
    keep(noop, nothing);
    keep(member(member(global, "JSON"), "parse"), jsonParse);
    // What JSON.stringify writes for a function, a Symbol or a BigInt (nothing, null or a
    // TypeError), and for an integral number beyond the safe range that a 64-bit integer holds
    // (its shortest decimal, not its digits), differs from what they become member by member:
    // such a value, and one whose text cannot be made, goes member by member.
    static const char* const textOfSource = R"((() => {
        const stringify = JSON.stringify;
        const refused = {};
        const replacer = (key, value) => {
            const type = typeof value;
            if (type === 'number') {
                const size = value < 0 ? -value : value;
                if (size > 9007199254740991 && size <= 18446744073709551616) throw refused;
            } else if (type === 'function' || type === 'symbol' || type === 'bigint') {
                throw refused;
            }
            return value;
        };
        return (value) => {
            try {
                return stringify(value, replacer);
            } catch {
                return undefined;
            }
        };
    })())";
    // The script's value is the inner arrow function, which closes over JSON.stringify as it is
    // now. Whatever throws inside, a refusal or a getter of the value, comes back as undefined,
    // and arrayFromText takes that as a no. A number such as 1e30 is let through because
    // fromNumber leaves it a double as well.
    napi_value source;
    check(env, napi_create_string_utf8(env, textOfSource, NAPI_AUTO_LENGTH, &source));
    napi_value textOfFunction;
    check(env, napi_run_script(env, source, &textOfFunction));
    keep(textOfFunction, jsonTextOf);
}

void Host::callFromChannel(napi_env env, napi_value, void* context, void*) {
    // Node-API passes no environment for wake-ups still queued when the channel is torn down. The
    // tasks themselves are abandoned by channelFinalized.
    if (env == nullptr) return;
    (*static_cast<std::shared_ptr<Host>*>(context))->drain();
}

// Runs before the instance data's finalizer: from here on nobody may touch the channel.
void Host::channelFinalized(napi_env, void* data, void*) {
    auto* owner = static_cast<std::shared_ptr<Host>*>(data);
    std::vector<Task> abandoned;
    {
        // The channel pointer is cleared under the mutex that post and settle hold while they test
        // and use it, so neither can call a channel that is already gone.
        std::lock_guard<std::mutex> lock((*owner)->mutex);
        (*owner)->tsfn = nullptr;
        (*owner)->closed = true;
        abandoned.swap((*owner)->queue);
    }
    for (auto& task : abandoned)
        if (task.abandon) task.abandon();
    // Comes last because it may drop the final reference to the host, whose mutex was in use
    // above.
    delete owner;
}

void Host::cleanup(void* data) {
    auto* owner = static_cast<std::shared_ptr<Host>*>(data);
    (*owner)->shutdown();
    delete owner;
}

void Host::shutdown() {
    // Goes first, so that whatever the steps below set off leaves Node-API alone: a callable's
    // finalizer no longer touches the natives table, and releases on this thread delete no
    // references that are deleted here.
    isAlive = false;
    closeChannel();

    // The channel is closed by now, so a subscription that settles because of this marks its
    // Pending as done but queues nothing.
    flights.cancelAll();

    // Before the context lets its callables go: those holding functions find none to release.
    std::unordered_map<unsigned, JsFunctionEntry> functions;
    {
        std::lock_guard<std::mutex> lock(functionsMutex);
        functions.swap(jsFunctions);
    }
    for (auto& entry : functions) napi_delete_reference(env, entry.second.ref);
    functions.clear();

    context->end();

    for (auto& entry : exposed) napi_delete_reference(env, entry.second);
    exposed.clear();
    for (auto& entry : natives) napi_delete_reference(env, entry.second.weak);
    natives.clear();
    // Every reference that takeBuiltins keeps must be listed here or in the loop below. The slots
    // are set to null afterwards, which canRunJs relies on as one of its signs that the
    // environment is over.
    std::vector<napi_ref*> builtins = {
        &idsByFunction, &weakMapGet,      &weakMapSet, &promiseThen, &arrayIsArray, &arrayPrototype,
        &keyNames,      &objectPrototype, &nothing,    &jsonParse,   &jsonTextOf};
    for (std::size_t kind = 0; kind < boxedKinds; ++kind) {
        builtins.push_back(&boxedPrototypes[kind]);
        builtins.push_back(&boxedValueOf[kind]);
    }
    for (napi_ref* ref : builtins) {
        if (*ref != nullptr) napi_delete_reference(env, *ref);
        *ref = nullptr;
    }
}

// May be called from any thread. After closing, the task's abandon runs at once on the calling
// thread, and only after the unlock: it can run handlers that post again, and the mutex is not
// recursive.
void Host::post(Task task) {
    std::unique_lock<std::mutex> lock(mutex);
    if (closed) {
        lock.unlock();
        if (task.abandon) task.abandon();
        return;
    }
    queue.push_back(std::move(task));
    // Two kinds of reader may be waiting: pumpUntil sleeps on this condition variable, while the
    // event loop is reached through the channel.
    wake.notify_all();
    // One wake-up covers all tasks queued until the next drain, so a hundred posts in a row make
    // one channel call. The call stays under the lock so that the channel cannot be finalized
    // between the test and its use.
    if (!wakePending && tsfn != nullptr) {
        wakePending = true;
        napi_call_threadsafe_function(tsfn, nullptr, napi_tsfn_nonblocking);
    }
}

void Host::runTasks(std::vector<Task>& tasks) {
    for (auto& task : tasks) {
        // A scope for each task frees its handles before the next one runs; a long queue would
        // otherwise pile them up.
        QuietScope scope(env);
        try {
            if (task.settled)
                finishOnJsThread(task.settled);
            else
                task.run(Napi::Env(env));
        } catch (...) {
            // Nothing may escape into the event loop, and whoever waits for the task must hear.
            clearPending();
            // The task may have settled its call before it threw. Abandoning it then does no harm,
            // because claim lets only the first outcome through.
            if (task.abandon) task.abandon();
        }
    }
}

void Host::drain() {
    // Two buffers take turns as the queue, so that a drain allocates nothing once they grew.
    std::vector<Task> tasks;
    tasks.swap(spareTasks);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Cleared under the same lock that takes the queue. A task posted after this point sees no
        // wake-up pending and sends a new one; cleared later, that task could be left lying in the
        // queue.
        wakePending = false;
        tasks.swap(queue);
    }
    runTasks(tasks);
    // Destroys the closures with the mutex free, since what they hold may post a task or release a
    // function on its way out.
    tasks.clear();
    if (tasks.capacity() > spareTasks.capacity()) spareTasks.swap(tasks);
}

// Blocks the JavaScript thread until the Pending is done, but keeps running queued tasks
// meanwhile. Without that, native code that calls back into JavaScript before it answers would
// wait for this thread while this thread waits for it. The flag is read under the mutex that
// settle holds when it sets it, so no notification slips by between test and wait.
void Host::pumpUntil(const std::shared_ptr<Pending>& pending) {
    std::unique_lock<std::mutex> lock(mutex);
    while (!pending->done) {
        if (!queue.empty()) {
            // A local buffer and not spareTasks: a task run below may itself end up pumping, and
            // each level then has its own list. The mutex is free during the run because tasks
            // post and settle through it.
            std::vector<Task> tasks;
            tasks.swap(queue);
            lock.unlock();
            runTasks(tasks);
            lock.lock();
            continue;
        }
        wake.wait(lock);
    }
}

// ---- Calls from native code into JavaScript, tracked until they settle

std::shared_ptr<JsCall> Host::track(JsCall::Resolve resolve, JsCall::Reject reject) {
    // Gives back either a tracked call or one that has already failed, so callers test settled
    // before doing any work. In the second case key and host stay unset, and the failure runs
    // after the lock because it calls the reject handler.
    auto call = std::make_shared<JsCall>(std::move(resolve), std::move(reject));
    {
        std::lock_guard<std::mutex> lock(callsMutex);
        if (!callsClosed) {
            // The host's map owns the call, so the call refers back weakly; two strong references
            // would keep each other alive.
            call->host = weak_from_this();
            call->key = ++nextCall;
            calls.emplace(call->key, call);
            return call;
        }
    }
    call->fail(environmentEnded);
    return call;
}

void Host::untrack(std::uint64_t key) {
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
    // free again when this reference goes.
    std::shared_ptr<JsCall> call;
    std::lock_guard<std::mutex> lock(callsMutex);
    auto entry = calls.find(key);
    if (entry == calls.end()) return;
    // Released after the lock: the call may be the last owner of what its handlers hold.
    call = std::move(entry->second);
    calls.erase(entry);
}

// Setting the flag and taking the map are one step under the lock, so a call that comes to track
// later fails at once and is not left waiting. With the map emptied, the untrack that each failure
// causes finds no entry and cannot disturb the loop.
void Host::failCalls() {
    std::unordered_map<std::uint64_t, std::shared_ptr<JsCall>> waiting;
    {
        std::lock_guard<std::mutex> lock(callsMutex);
        callsClosed = true;
        waiting.swap(calls);
    }
    for (auto& entry : waiting) entry.second->fail(environmentEnded);
}

// ---- Subscriptions started by JavaScript

bool Host::start(lumo::subscription<json> sub, const std::shared_ptr<Pending>& pending) {
    // Starts the subscription and returns whether it settled on this thread before start came
    // back. The handlers are attached before the start because the answer may arrive inside it,
    // and they capture the host and the Pending so that both last until then.
    auto self = shared_from_this();
    pending->flight = flights.add(sub);
    sub.then([self, pending](json value) { self->settle(pending, true, std::move(value), {}); })
        .error([self, pending](std::exception& error) {
            self->settle(pending, false, nullptr, error.what());
        });
    // Only this thread reads it: no lock.
    pending->starting = true;
    // A guard object, so the flag falls even when start throws. Left standing, it would make a
    // later answer look as if it had come during the start.
    struct Started {
        Pending& pending;
        ~Started() { pending.starting = false; }
    } started{*pending};
    sub.start();
    // The call's functions, until its answer is delivered on this thread; a start that threw
    // leaves them to the call.
    if (!arrivalMarks.empty()) {
        // The last mark is where the innermost call's functions begin. With arrivals 4, 7, 9 and a
        // mark of 1, the ids 7 and 9 move to the Pending and 4 stays with the outer call. The
        // counts do not change; only who must release them does. Copying before erasing leaves
        // them with the call should the copy throw.
        auto from = arrivals.begin() + static_cast<std::ptrdiff_t>(arrivalMarks.back());
        pending->holds.insert(pending->holds.end(), from, arrivals.end());
        arrivals.erase(from, arrivals.end());
    }
    return pending->atOnce;
}

// Takes the first outcome, from any thread, and ignores later ones. The answer then travels one of
// three ways: a thread in pumpUntil is woken, a starter still inside start sees atOnce, or the
// Pending is queued for the JavaScript thread to settle its Promise.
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

// The form in which a failed call is told to JavaScript: failure("no") gives an object with
// success false and message "no".
json failure(const std::string& message) {
    return json{{"success", false}, {"message", message}};
}

}  // namespace

// Turns a finished Pending into the JavaScript value, or throws an error that carries the
// envelope. In envelope mode a failure is a value like any other. In value mode an answer goes out
// as it is. Otherwise the answer is an envelope to open: success true with result 5 gives 5,
// success true without a result gives null, and success false throws with its message.
napi_value Host::settledValue(const std::shared_ptr<Pending>& pending) {
    flights.remove(pending->flight);
    // After the value is converted, which may hand one of them back.
    struct Release {
        Host& host;
        std::vector<unsigned> holds;
        ~Release() {
            for (unsigned id : holds) host.releaseJsFunction(id);
        }
    } release{*this, std::move(pending->holds)};
    pending->holds.clear();
    if (pending->mode == Pending::Mode::envelope)
        return envelopeToJs(pending->ok ? pending->value : failure(pending->message));
    if (pending->ok && pending->mode == Pending::Mode::value) return toJs(pending->value);
    // An envelope to unwrap: an object's answer.
    if (pending->ok && pending->value.value("success", false))
        return toJs(pending->value.contains("result") ? pending->value["result"] : json());
    json envelope = pending->ok ? pending->value : failure(pending->message);
    throw makeError(envelope.value("message", std::string("unknown run-time error")), &envelope);
}

// The counterpart of settledValue for a caller that wants JSON. Nothing is converted here, so the
// holds can go at once. The value is moved out, which makes this good for one call per Pending.
json Host::settledEnvelope(const std::shared_ptr<Pending>& pending) {
    flights.remove(pending->flight);
    for (unsigned id : pending->holds) releaseJsFunction(id);
    pending->holds.clear();
    return pending->ok ? std::move(pending->value) : failure(pending->message);
}

napi_value Host::envelopeToJs(const json& envelope) {
    try {
        return toJs(envelope);
    } catch (const std::exception& error) {
        // A result without a JavaScript form fails like any other call.
        return toJs(failure(error.what()));
    }
}

// Makes the Promise for a subscription that has already been started and may settle on another
// thread at this moment. Reading done and storing the deferred are one step under the mutex:
// either settle finds the deferred and queues the Pending, or this code finds it done. Split in
// two, an answer in between would never reach the Promise.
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
        // Coming after the unlock is early enough: a Pending queued meanwhile is finished on this
        // same thread, so endPending cannot overtake this.
        beginPending();
        return promise;
    }
    pending->deferred = deferred;
    // Not finishOnJsThread, because this Pending was never counted with beginPending and counting
    // it down would let the event loop go while others still wait.
    resolveDeferred(pending);
    return promise;
}

// For callers that want the Promise before the start. Nothing can settle the Pending yet, so the
// deferred is stored without the lock. It counts as pending from here on, and promiseAfter or the
// queue counts it down again.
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

// Stores a failure as if the subscription had answered during its start. With atOnce set,
// promiseAfter settles the Promise directly, and so nothing is queued here. An outcome that is
// already there stays.
void Host::failBeforeStart(const std::shared_ptr<Pending>& pending, std::string message) {
    std::lock_guard<std::mutex> lock(mutex);
    if (pending->done) return;
    pending->done = true;
    pending->atOnce = true;
    pending->ok = false;
    pending->message = std::move(message);
}

void Host::finishOnJsThread(const std::shared_ptr<Pending>& pending) {
    // Counted down before the Promise is settled, so a throw from the conversion cannot leave the
    // count too high and the event loop held open.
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
        // Caught before std::exception, from which Napi::Error derives: the Promise is to reject
        // with the very JavaScript error, its envelope included, and not with a new one made from
        // its text.
        napi_reject_deferred(env, deferred, error.Value());
    } catch (const std::exception& error) {
        json envelope = failure(error.what());
        napi_reject_deferred(env, deferred, makeError(error.what(), &envelope).Value());
    }
}

void Host::beginPending() {
    // Only the step from 0 to 1 refs the channel, and only the step back to 0 unrefs it, so three
    // open Promises hold the event loop with one reference. Both calls belong on the JavaScript
    // thread.
    if (pendingCount++ == 0 && tsfn != nullptr) napi_ref_threadsafe_function(env, tsfn);
}

void Host::endPending() {
    if (pendingCount == 0) return;
    if (--pendingCount == 0 && tsfn != nullptr) napi_unref_threadsafe_function(env, tsfn);
}

// With an envelope given, JavaScript finds the whole answer under the error's envelope property,
// beside the message.
Napi::Error Host::makeError(const std::string& message, const json* envelope) {
    Napi::Error error = Napi::Error::New(env, message);
    if (envelope != nullptr) error.Value().Set("envelope", Napi::Value(env, toJs(*envelope)));
    return error;
}

// ---- Values

json Host::argumentsFrom(const napi_value* values, std::size_t count, std::size_t depth) {
    // The argument list counts as a level of its own, so its values convert at depth + 1. Each
    // gets its position as key, which a toJSON method of an argument receives as text.
    if (depth > depthLimit()) tooDeep(depthLimit());
    json args = json::array();
    auto& array = args.get_ref<json::array_t&>();
    array.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        array.push_back(fromJsValue(values[i], depth + 1,
                                    JsonKey{nullptr, static_cast<std::uint32_t>(i), false}, false));
    return args;
}

// Calls can nest, when JavaScript called during one native call makes another, and each level
// needs its own list. The outermost uses outerArguments, the second argumentBuffers[0], the third
// argumentBuffers[1]; a level reached for the first time appends its buffer, and later calls at
// that level use it again.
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

// Like argumentsFrom, but appends to an array that the caller supplies. It does not clear it
// first, so the array must come in empty, as ArgumentScope leaves it.
void Host::argumentsInto(json& args, const napi_value* values, std::size_t count,
                         std::size_t depth) {
    if (depth > depthLimit()) tooDeep(depthLimit());
    auto& array = args.get_ref<json::array_t&>();
    array.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Numbers, the usual arguments, without the general conversion.
        double number;
        // For anything but a number this returns a status and leaves no exception pending, so the
        // general conversion can follow without clearing up.
        if (napi_get_value_double(env, values[i], &number) == napi_ok)
            array.push_back(fromNumber(number));
        else
            array.push_back(fromJsValue(values[i], depth + 1,
                                        JsonKey{nullptr, static_cast<std::uint32_t>(i), false},
                                        false));
    }
}

json Host::fromJs(napi_value value, std::size_t depth) {
    return fromJsValue(value, depth, JsonKey{}, false);
}

// Functions inside a value that JavaScript returns must outlast the current call. With
// keepArrivals set, issueJsFunction counts them as kept by native code until forgetJsFunction, and
// not as borrowed for the call. The former setting comes back at the end because conversions can
// nest through getters.
json Host::returnedFromJs(napi_value value) {
    struct Restore {
        Host& host;
        bool was;
        ~Restore() { host.keepArrivals = was; }
    } restore{*this, keepArrivals};
    keepArrivals = true;
    return fromJs(value, 1);
}

// As JSON.stringify does: a value with a toJSON method stands for what that returns.
bool Host::toJsonOf(napi_value value, const JsonKey& key, napi_value& result) {
    napi_value toJson;
    napi_value method;
    // The name is read from the array kept in takeBuiltins. A value without such a method returns
    // false and leaves result as it was, which lets a caller pass the same variable for input and
    // output.
    check(env, napi_get_element(env, referenced(keyNames), 0, &toJson));
    check(env, napi_get_property(env, value, toJson, &method));
    napi_valuetype type;
    check(env, napi_typeof(env, method, &type));
    if (type != napi_function) return false;
    napi_value name = key.name;
    // The method receives the key the value was found under: a member's name, "2" for the third
    // element, or an empty text at the top. Text for an index is made only now, so values without
    // the method cost no string.
    if (name == nullptr) {
        std::string text = key.top ? std::string() : std::to_string(key.index);
        check(env, napi_create_string_utf8(env, text.data(), text.size(), &name));
    }
    check(env, napi_call_function(env, value, method, 1, &name, &result));
    return true;
}

// How JSON.stringify sees an object that napi_is_array does not call an array: a Proxy of an
// array is an array, a Number, String, Boolean or BigInt object its primitive value. Only
// what shows one of those prototypes, or none as a Proxy does here, is looked at further, which
// leaves ordinary objects a cheap check.
Host::Shape Host::shapeOf(napi_value value, napi_value& primitive) {
    // Answers by prototype, cheapest test first: Object.prototype ends the matter at once, null or
    // Array.prototype asks Array.isArray, and the boxed prototypes try valueOf. The primitive is
    // set only when the answer is Shape::primitive; Object(5), for one, gives 5.
    napi_value prototype;
    check(env, napi_get_prototype(env, value, &prototype));
    auto is = [&](napi_ref ref) {
        bool same = false;
        check(env, napi_strict_equals(env, prototype, referenced(ref), &same));
        return same;
    };
    if (is(objectPrototype)) return Shape::ordinary;
    napi_value undefined;
    check(env, napi_get_undefined(env, &undefined));
    napi_valuetype type;
    check(env, napi_typeof(env, prototype, &type));
    if (type == napi_null || is(arrayPrototype)) {
        napi_value answer;
        check(env,
              napi_call_function(env, undefined, referenced(arrayIsArray), 1, &value, &answer));
        bool array = false;
        check(env, napi_get_value_bool(env, answer, &array));
        return array ? Shape::array : Shape::ordinary;
    }
    for (std::size_t kind = 0; kind < boxedKinds; ++kind) {
        if (!is(boxedPrototypes[kind])) continue;
        // Throws for an object that only inherits from the prototype.
        if (napi_call_function(env, value, referenced(boxedValueOf[kind]), 0, nullptr,
                               &primitive) == napi_ok)
            return Shape::primitive;
        // The failed valueOf has left a TypeError pending, and most Node-API calls that follow
        // would fail on it.
        clearPending();
        return Shape::ordinary;
    }
    return Shape::ordinary;
}

namespace {

// JSON.stringify writes a lone surrogate as an escape, \ud800 to \udfff, which nlohmann refuses:
// it becomes U+FFFD, as member by member. Returns how deeply the text nests.
std::size_t mendLoneSurrogates(std::string& text) {
    // Walks the text once and keeps track of whether it is inside a string, so brackets in strings
    // do not count as nesting. The text "[{}]" gives 2.
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '"') {
                inString = false;
            } else if (c == '\\') {
                // A pair is written as itself: an escaped surrogate stands alone.
                if (i + 5 < text.size() && text[i + 1] == 'u' && text[i + 2] == 'd' &&
                    std::strchr("89abcdef", text[i + 3]) != nullptr)
                    text.replace(i + 2, 4, "fffd");
                // Skips the escaped character, so that an escaped quote does not end the string
                // and the second of two backslashes does not begin a new escape.
                ++i;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

// Judges by the first element alone. An empty array gives undefined there and so answers false, as
// does one that begins with null, a number, a function or another array.
bool Host::arrayOfObjects(napi_value array) {
    Napi::HandleScope scope(env);
    napi_value first;
    napi_valuetype type;
    bool isArray = false;
    check(env, napi_get_element(env, array, 0, &first));
    check(env, napi_typeof(env, first, &type));
    if (type == napi_object) check(env, napi_is_array(env, first, &isArray));
    return type == napi_object && !isArray;
}

// The array through JSON.stringify's text, parsed here; false leaves it to go member by member,
// which gives what fails its failure.
bool Host::arrayFromText(napi_value value, std::size_t depth, json& result) {
    std::string text;
    {
        // The scope ends before the parsing, so the JavaScript string can be collected while the
        // C++ copy is worked on.
        Napi::HandleScope scope(env);
        napi_value undefined;
        napi_value textValue;
        check(env, napi_get_undefined(env, &undefined));
        // Fails where the stack runs short inside a deep value: that is left to the depth limit.
        if (napi_call_function(env, undefined, referenced(jsonTextOf), 1, &value, &textValue) !=
            napi_ok) {
            clearPending();
            return false;
        }
        napi_valuetype type;
        check(env, napi_typeof(env, textValue, &type));
        if (type != napi_string || !utf8Of(env, textValue, text)) return false;
    }
    // The count from the text includes the array itself, which already sits at depth, hence the
    // minus one: at depth 2 the text "[{}]" nests 2 deep and reaches level 3.
    if (depth + mendLoneSurrogates(text) - 1 > depthLimit()) return false;
    try {
        result = json::parse(text);
    } catch (const json::exception&) {
        return false;
    }
    // The members never passed through fromJsValue, so function objects among them have not met
    // checkFunctionObject. The context's texts go over them here instead.
    context->functionTexts().forEachFunction(result);
    return true;
}

// Serves real arrays and Proxies of arrays alike, reading through the ordinary element access. A
// hole reads as undefined and becomes null, so [1, , 3] turns into [1, null, 3] and the positions
// stay right.
json Host::fromJsArray(napi_value value, std::uint32_t length, std::size_t depth) {
    json result = json::array();
    auto& array = result.get_ref<json::array_t&>();
    // A Proxy may claim any length: room grows with what it really gives.
    array.reserve(std::min<std::uint32_t>(length, 1u << 16));
    Napi::HandleScope scope(env);
    for (std::uint32_t i = 0; i < length; ++i) {
        napi_value element;
        check(env, napi_get_element(env, value, i, &element));
        array.push_back(fromJsValue(element, depth + 1, JsonKey{nullptr, i, false}, false));
    }
    return result;
}

// Converts one value and recurses for what it contains. The depth is tested for containers only:
// under a limit of 3, [[[1]]] begun at depth 1 passes although the number sits at 4. toJsonDone
// says that the caller has already asked for a toJSON method, so that its result is not asked
// again.
json Host::fromJsValue(napi_value value, std::size_t depth, const JsonKey& key, bool toJsonDone) {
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
            // A lone surrogate becomes U+FFFD: UTF-8 cannot hold it.
            std::string text;
            // utf8Of tells only that it failed; passing a failure status to check turns that into
            // the exception.
            if (!utf8Of(env, value, text)) check(env, napi_generic_failure);
            return text;
        }
        case napi_bigint: {
            bool lossless;
            std::int64_t signedValue;
            // Tried as signed first and then as unsigned: 2^63 does not fit the first and fits the
            // second, while 2^64 and anything below -2^63 fit neither and throw the RangeError.
            check(env, napi_get_value_bigint_int64(env, value, &signedValue, &lossless));
            if (lossless) return signedValue;
            std::uint64_t unsignedValue;
            check(env, napi_get_value_bigint_uint64(env, value, &unsignedValue, &lossless));
            if (lossless) return unsignedValue;
            throw Napi::RangeError::New(env, "lumo: a BigInt outside the 64-bit integers");
        }
        case napi_function: {
            bool tagged;
            // A native callable coming home goes back as the object it was made from, without a
            // second wrapping. The tag has to be tested first: other addons can wrap functions
            // too, and only the tag shows that the pointer is a NativeCallable.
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
    if (!toJsonDone) {
        // The conversion of the replacement happens inside this scope, because its handle lives no
        // longer than that. The depth stays the same, as the replacement takes the value's place.
        Napi::HandleScope scope(env);
        napi_value replaced;
        if (toJsonOf(value, key, replaced)) return fromJsValue(replaced, depth, key, true);
    }
    // The path of containers being converted, for the cycle check of deep values.
    thread_local std::vector<napi_value>* path = nullptr;
    // The first call below the depth of 32 lends this vector to the thread-wide pointer, and
    // deeper calls on the same thread append to it. An object that contains itself is recorded at
    // depth 33 and recognised at 34, so leaving out the upper levels only delays the discovery.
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
    // Declared after ownPath and so destroyed before it: the pointer is taken back while the
    // vector it points to still exists. Every return and every throw below leaves the path as it
    // was.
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
        json result;
        // The tests go from cheap to dear: the length, then a look at the first element, then the
        // text itself. A no from the last one costs some time but loses nothing, since the array
        // is then read element by element.
        if (length >= textArrayLength && (textAlways || arrayOfObjects(value)) &&
            arrayFromText(value, depth, result))
            return result;
        return fromJsArray(value, length, depth);
    }
    napi_value primitive;
    const Shape shape = shapeOf(value, primitive);
    if (shape == Shape::primitive) return fromJsValue(primitive, depth, key, true);
    if (shape == Shape::array) {
        Napi::HandleScope scope(env);
        napi_value lengthValue;
        // A Proxy is refused by napi_get_array_length, so its length is read like any other
        // property, which runs its traps and may throw.
        check(env, napi_get_named_property(env, value, "length", &lengthValue));
        check(env, napi_coerce_to_number(env, lengthValue, &lengthValue));
        double length;
        check(env, napi_get_value_double(env, lengthValue, &length));
        // Written as a negation so that NaN is caught together with zero and negative lengths. A
        // fraction is cut off by the cast below, so 2.7 reads as 2.
        if (!(length > 0)) length = 0;
        if (length > 4294967295.0)
            throw std::length_error("lumo: an array longer than 4294967295 elements");
        return fromJsArray(value, static_cast<std::uint32_t>(length), depth);
    }

    Napi::HandleScope scope(env);
    napi_value keys;
    // Chooses what JSON.stringify would list: own enumerable members with text keys, where
    // index-like keys come as text too. Symbol keys and inherited members stay out.
    check(env, napi_get_all_property_names(
                   env, value, napi_key_own_only,
                   static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
                   napi_key_numbers_to_strings, &keys));
    std::uint32_t count;
    check(env, napi_get_array_length(env, keys, &count));
    json result = json::object();
    for (std::uint32_t i = 0; i < count; ++i) {
        napi_value name;
        napi_value member;
        check(env, napi_get_element(env, keys, i, &name));
        check(env, napi_get_property(env, value, name, &member));
        napi_valuetype memberType;
        check(env, napi_typeof(env, member, &memberType));
        const JsonKey memberKey{name, 0, false};
        // Looked at here, since what it gives may be left out.
        const bool toJsonDone = memberType == napi_object;
        // The result is written over the member itself, so its type must be read again: a toJSON
        // that returns undefined makes the member disappear.
        if (toJsonDone && toJsonOf(member, memberKey, member))
            check(env, napi_typeof(env, member, &memberType));
        // As JSON.stringify: an undefined member is left out.
        if (memberType == napi_undefined) continue;
        json converted = fromJsValue(member, depth + 1, memberKey, toJsonDone);
        // Going through the value conversion mends lone surrogates in the name as well. Two names
        // that differ only in those become equal, and the later member then replaces the earlier.
        result[fromJs(name, depth).get<std::string>()] = std::move(converted);
    }
    // Script code can write an object in the shape of a function object by hand, so one that looks
    // the part has its issuer looked up before it is passed on.
    if (lumo::JsCallingContext::isWrappedFunction(result)) checkFunctionObject(result);
    return result;
}

void Host::checkFunctionObject(const json& object) {
    context->functionTexts().issuerOf(object);
}

// ---- JavaScript functions that native code can reach

// A call made while a value is handed over, from a getter or toJSON, holds its own functions.
Host::CallScope::CallScope(Host& host) : host(host), keeping(host.keepArrivals) {
    // Remembers where this call's functions begin in the shared list. Calls nest strictly, so the
    // list works as a stack and the newest mark always belongs to the innermost call.
    host.arrivalMarks.push_back(host.arrivals.size());
    host.keepArrivals = false;
}

Host::CallScope::~CallScope() {
    host.keepArrivals = keeping;
    const std::size_t mark = host.arrivalMarks.back();
    host.arrivalMarks.pop_back();
    // Releases what still lies above the mark. If start has moved the functions to a Pending,
    // there is nothing left here, and they are not released twice.
    for (std::size_t i = mark; i < host.arrivals.size(); ++i)
        host.releaseJsFunction(host.arrivals[i]);
    host.arrivals.resize(mark);
}

// Makes a new local handle in the current scope. The handle must not be kept beyond that scope;
// the reference is what lasts.
napi_value Host::referenced(napi_ref ref) {
    napi_value value;
    check(env, napi_get_reference_value(env, ref, &value));
    return value;
}

// Gives a JavaScript function its JSON object and adds one hold for it. The id comes from the
// WeakMap when the function is known and still held, otherwise a new one is made.
json Host::issueJsFunction(napi_value fn) {
    if (!isAlive) throw std::runtime_error(environmentEnded);
    // The same function while it is held is the same function object.
    napi_value ids = referenced(idsByFunction);
    napi_value known;
    check(env, napi_call_function(env, ids, referenced(weakMapGet), 1, &fn, &known));
    napi_valuetype type;
    check(env, napi_typeof(env, known, &type));
    unsigned id = 0;
    if (type == napi_number) check(env, napi_get_value_uint32(env, known, &id));
    // An unknown function leaves the id at 0. A known one may have been released since, in which
    // case holding it fails and a new id replaces the stale one in the WeakMap.
    if (id == 0 || !holdJsFunction(id)) {
        napi_ref ref;
        check(env, napi_create_reference(env, fn, 1, &ref));
        // When the counter wraps round, 0 is passed over: it stands for an unknown function here
        // and for a call by name in callJsAsync.
        if ((id = ++nextJsId) == 0) id = ++nextJsId;
        {
            std::lock_guard<std::mutex> lock(functionsMutex);
            jsFunctions[id] = JsFunctionEntry{ref, 1, 0};
        }
        napi_value argv[2] = {fn, nullptr};
        napi_value ignored;
        napi_status status = napi_create_uint32(env, id, &argv[1]);
        if (status == napi_ok)
            status = napi_call_function(env, ids, referenced(weakMapSet), 2, argv, &ignored);
        if (status != napi_ok) {
            // The error is taken before the release, because building it also takes the pending
            // exception, and deleting the reference is a Node-API call of its own.
            Napi::Error error = Napi::Error::New(env);
            releaseJsFunction(id);
            throw error;
        }
    }
    // Settles who gives the hold back. With a keep it is forgetJsFunction, on native code's word;
    // as an arrival it is the end of the current call or of the subscription that it started.
    // Outside any call there is no one to give it back, so it becomes a keep.
    if (keepArrivals || arrivalMarks.empty()) {
        std::lock_guard<std::mutex> lock(functionsMutex);
        jsFunctions[id].keeps++;
    } else {
        try {
            arrivals.push_back(id);
        } catch (...) {
            releaseJsFunction(id);
            throw;
        }
    }
    return json{{"$$type", lumo::JsCallingContext::FunctionTypeStr},
                {"context", context->hostText()},
                {"id", id}};
}

bool Host::holdJsFunction(unsigned id) {
    std::lock_guard<std::mutex> lock(functionsMutex);
    auto entry = jsFunctions.find(id);
    if (entry == jsFunctions.end()) return false;
    entry->second.holds++;
    return true;
}

// The last release removes the entry under the lock and drops the reference after it, since that
// may post a task. An id without an entry is ignored, which is what holds outliving the
// environment rely on.
void Host::releaseJsFunction(unsigned id) {
    napi_ref ref = nullptr;
    {
        std::lock_guard<std::mutex> lock(functionsMutex);
        auto entry = jsFunctions.find(id);
        if (entry == jsFunctions.end()) return;
        if (--entry->second.holds != 0) return;
        ref = entry->second.ref;
        jsFunctions.erase(entry);
    }
    dropReference(ref);
}

void Host::forgetJsFunction(unsigned id) {
    {
        std::lock_guard<std::mutex> lock(functionsMutex);
        auto entry = jsFunctions.find(id);
        // Native code can give back only as many holds as were counted as its own. One removal too
        // many is ignored and does not take a hold that a running call or a live callable still
        // needs.
        if (entry == jsFunctions.end() || entry->second.keeps == 0) return;
        entry->second.keeps--;
    }
    releaseJsFunction(id);
}

// References are deleted on the JavaScript thread while its environment lives; one left when
// it ends goes with it.
void Host::dropReference(napi_ref ref) {
    if (processExiting) return;
    if (onJsThread()) {
        if (isAlive) napi_delete_reference(env, ref);
        return;
    }
    try {
        auto self = shared_from_this();
        post(Task{[self, ref](Napi::Env) {
                      // Asked again when the task runs, because the environment may have begun to
                      // end since it was posted. If the channel is closed already, post drops the
                      // task and the reference goes with the environment.
                      if (self->isAlive && !processExiting) napi_delete_reference(self->env, ref);
                  },
                  {}});
    } catch (...) {
        // Out of memory: the reference goes with the environment.
    }
}

// For the JavaScript thread alone. The reference may be used after the unlock because references
// are deleted on that same thread. An unknown id, 0 included, gives null.
napi_value Host::functionOf(unsigned id) {
    napi_ref ref = nullptr;
    {
        std::lock_guard<std::mutex> lock(functionsMutex);
        auto entry = jsFunctions.find(id);
        if (entry != jsFunctions.end()) ref = entry->second.ref;
    }
    return ref == nullptr ? nullptr : referenced(ref);
}

void Host::expose(const std::string& name, napi_value fn) {
    // The old function goes before the new value is looked at, so exposing undefined or null
    // simply takes the name away.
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

// Several function objects can have stood for one id: when the first has been collected but not
// yet finalized, nativeFunctionFor makes a second and the count becomes 2. The native function may
// be released only when the last of them has been finalized.
void Host::nativeCallableCollected(NativeCallable* callable) {
    if (!isAlive || !callable->ours) return;
    auto entry = natives.find(callable->id);
    if (entry == natives.end()) return;
    if (--entry->second.count != 0) return;
    napi_delete_reference(env, entry->second.weak);
    natives.erase(entry);
    context->release(callable->id);
}

// Finds or makes the JavaScript function for a function object. One that JavaScript issued gives
// back that very function, one of this context gives the same callable as long as it lives, and
// the rest get a new callable. An object with an unusable context or id belongs to neither side,
// and callNative refuses it when called.
napi_value Host::nativeFunctionFor(const json& object) {
    const json& text = object["context"];
    const json& idValue = object["id"];
    const bool usable = text.is_string() && idValue.is_number();
    const unsigned id = usable ? idValue.get<unsigned>() : 0;
    const bool hostSide = usable && text.get_ref<const std::string&>() == context->hostText();
    if (hostSide) {
        napi_value fn = functionOf(id);
        if (fn != nullptr) return fn;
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
    // Arriving here with hostSide true means that the JavaScript function is no longer held. The
    // callable is then marked as released from the start, and calling it says so.
    auto* callable = new NativeCallable{shared_from_this(),           object, id,
                                        ours && context->isAsync(id), ours,   hostSide};
    napi_value fn;
    napi_status status =
        napi_create_function(env, "native", NAPI_AUTO_LENGTH, callNative, callable, &fn);
    if (status == napi_ok) status = napi_type_tag_object(env, fn, &nativeCallableTag);
    if (status == napi_ok) status = napi_wrap(env, fn, callable, finalizeNative, nullptr, nullptr);
    if (status != napi_ok) {
        // Without a successful wrap no finalizer will ever run for the callable, so it is deleted
        // here before the failure is thrown.
        delete callable;
        check(env, status);
    }
    if (ours) {
        auto& entry = natives[id];
        if (entry.weak != nullptr) napi_delete_reference(env, entry.weak);
        // A reference count of 0 makes the reference weak: it finds the function for reuse without
        // keeping it from being collected. One left from a collected predecessor is deleted first.
        check(env, napi_create_reference(env, fn, 0, &entry.weak));
        entry.count++;
    }
    return fn;
}

napi_value Host::toJs(const json& value, std::size_t depth) {
    napi_value result;
    // Only arrays and objects can gain from the way through text. The decision is made once for
    // the whole value; below this point toJsValue recurses into itself.
    if (value.is_structured() && resultAsText(value, depth, result)) return result;
    return toJsValue(value, depth);
}

// Whether `value` becomes the same through its text and JSON.parse, counting its text's bytes
// roughly: not for function objects, integers beyond the safe range (BigInts here), binary
// values, the numbers JSON has no word for, nor a value too deep, which fails member by member.
bool Host::textFits(const json& value, std::size_t depth, std::size_t& bytes) {
    // Adds up a rough size while it checks, and stops at the first part that does not fit. The
    // object {"a":1} counts 2 for the braces, 1 + 4 for the key and 8 for the number, 15 in all,
    // against a text of 7 bytes.
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::boolean:
            bytes += 5;
            return true;
        case json::value_t::number_integer:
            bytes += 8;
            // The comparison is made in doubles, which spares taking the absolute value of the
            // smallest 64-bit integer, one that has no positive counterpart. Rounding does no
            // harm: every integer above the bound converts to a double above it.
            return std::fabs(static_cast<double>(value.get<json::number_integer_t>())) <=
                   safeInteger;
        case json::value_t::number_unsigned:
            bytes += 8;
            return static_cast<double>(value.get<json::number_unsigned_t>()) <= safeInteger;
        case json::value_t::number_float:
            bytes += 8;
            return std::isfinite(value.get<double>());
        case json::value_t::string:
            bytes += value.get_ref<const std::string&>().size() + 3;
            return true;
        case json::value_t::array:
            if (depth > depthLimit()) return false;
            bytes += 2;
            for (const auto& element : value)
                if (!textFits(element, depth + 1, bytes)) return false;
            return true;
        case json::value_t::object:
            if (depth > depthLimit() || lumo::JsCallingContext::isWrappedFunction(value))
                return false;
            bytes += 2;
            for (const auto& member : value.items()) {
                bytes += member.key().size() + 4;
                if (!textFits(member.value(), depth + 1, bytes)) return false;
            }
            return true;
        default:
            return false;
    }
}

// Writes the value as text and has the JSON.parse kept at the start read it, one crossing into
// JavaScript in place of several for each member. False means that nothing was made and the caller
// should build the value member by member; an exception from the parsing is cleared for that.
bool Host::resultAsText(const json& value, std::size_t depth, napi_value& result) {
    if (textResultBytes == std::numeric_limits<std::size_t>::max()) return false;
    std::size_t bytes = 0;
    if (!textFits(value, depth, bytes) || bytes < textResultBytes) return false;
    std::string text;
    try {
        text = value.dump();
    } catch (const json::type_error&) {
        // Text that is no UTF-8, which goes member by member as Node-API mends it.
        return false;
    }
    // The long text and other temporary handles die with this scope; Escape carries the result
    // alone out to the caller's.
    Napi::EscapableHandleScope scope(env);
    napi_value string;
    napi_value undefined;
    check(env, napi_create_string_utf8(env, text.data(), text.size(), &string));
    check(env, napi_get_undefined(env, &undefined));
    if (napi_call_function(env, undefined, referenced(jsonParse), 1, &string, &result) != napi_ok) {
        clearPending();
        return false;
    }
    result = scope.Escape(result);
    return true;
}

// Builds the value member by member. Integers beyond 2^53 - 1 in size become BigInts, so
// 9007199254740992 arrives as a BigInt and not as a number. Binary data becomes an array of byte
// values.
napi_value Host::toJsValue(const json& value, std::size_t depth) {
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
    // Only containers get this far, so the limit applies to the same levels as in fromJsValue, and
    // a scalar inside the deepest allowed container passes.
    const std::size_t limit = depthLimit();
    if (depth > limit) tooDeep(limit);
    if (value.is_array()) {
        check(env, napi_create_array_with_length(env, value.size(), &result));
        std::uint32_t index = 0;
        for (const auto& element : value)
            check(env, napi_set_element(env, result, index++, toJsValue(element, depth + 1)));
        return result;
    }
    if (lumo::JsCallingContext::isWrappedFunction(value)) return nativeFunctionFor(value);
    check(env, napi_create_object(env, &result));
    for (const auto& member : value.items()) {
        napi_value key;
        check(env, napi_create_string_utf8(env, member.key().data(), member.key().size(), &key));
        napi_value converted = toJsValue(member.value(), depth + 1);
        if (member.key() == "__proto__") {
            // An own member, as JSON.parse makes it: assigning would replace the prototype.
            napi_property_descriptor own{};
            own.name = key;
            own.value = converted;
            own.attributes = static_cast<napi_property_attributes>(napi_writable | napi_enumerable |
                                                                   napi_configurable);
            check(env, napi_define_properties(env, result, 1, &own));
        } else {
            check(env, napi_set_property(env, result, key, converted));
        }
    }
    return result;
}

// ---- Texts for native code

void Host::clearPending() noexcept {
    // Most Node-API calls fail while an exception is pending, and one left behind would surface in
    // whatever JavaScript runs next. Called without a pending exception this does nothing.
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
        napi_value ignored;
        napi_get_and_clear_last_exception(env, &ignored);
    }
}

// Node-API tells no ending apart from other failures: a call of a function that does nothing
// fails only when JavaScript can no longer run.
bool Host::canRunJs() noexcept {
    if (processExiting || !isAlive || nothing == nullptr) return false;
    // An exception left over would make the probe fail for a reason other than the ending.
    clearPending();
    napi_value fn = nullptr;
    napi_value undefined;
    napi_value ignored;
    if (napi_get_reference_value(env, nothing, &fn) != napi_ok || fn == nullptr ||
        napi_get_undefined(env, &undefined) != napi_ok)
        return false;
    const bool ran = napi_call_function(env, undefined, fn, 0, nullptr, &ignored) == napi_ok;
    clearPending();
    return ran;
}

// Finds a text for any thrown or rejected value: a string is its own text, an object or function
// gives its message, other primitives are converted. A Symbol, or an object without a usable
// message, gets the standard text. Getters and conversions may throw, so what they leave pending
// is cleared. The result is empty only if an exception, such as one for lack of memory, stops all
// of this.
std::string Host::describe(napi_value value) noexcept {
    try {
        clearPending();
        std::string text;
        napi_valuetype type;
        if (value == nullptr || napi_typeof(env, value, &type) != napi_ok)
            return canRunJs() ? noText : environmentEnded;
        switch (type) {
            case napi_string:
                if (utf8Of(env, value, text)) return text;
                break;
            case napi_object:
            case napi_function: {
                napi_value message;
                napi_valuetype messageType;
                if (napi_get_named_property(env, value, "message", &message) == napi_ok &&
                    napi_typeof(env, message, &messageType) == napi_ok &&
                    messageType == napi_string && utf8Of(env, message, text) && !text.empty())
                    return text;
                break;
            }
            case napi_number:
            case napi_boolean:
            case napi_bigint:
            case napi_undefined:
            case napi_null: {
                napi_value string;
                if (napi_coerce_to_string(env, value, &string) == napi_ok &&
                    utf8Of(env, string, text))
                    return text;
                break;
            }
            default:
                break;
        }
        clearPending();
        return canRunJs() ? noText : environmentEnded;
    } catch (...) {
        return {};
    }
}

// Prefers the thrown value itself, so that describe can read its message, and falls back to the
// text stored in the C++ error when the value cannot be had. The probe comes first because an
// ended environment would make all later answers meaningless.
std::string Host::textOf(const Napi::Error& error) noexcept {
    try {
        clearPending();
        if (!canRunJs()) return environmentEnded;
        napi_value value = nullptr;
        try {
            value = error.Value();
        } catch (...) {
            value = nullptr;
        }
        if (value != nullptr) return describe(value);
        clearPending();
        std::string message = error.Message();
        clearPending();
        return message.empty() ? noText : message;
    } catch (...) {
        return {};
    }
}

// Call it only inside a catch block: it throws the current exception again to learn its type, and
// without one the program would terminate. Napi::Error has to be caught before std::exception, its
// base.
std::string Host::failureText() noexcept {
    try {
        throw;
    } catch (const Napi::Error& error) {
        return textOf(error);
    } catch (const std::exception& error) {
        clearPending();
        try {
            return error.what();
        } catch (...) {
            return {};
        }
    } catch (...) {
        clearPending();
        try {
            return "unknown run-time error";
        } catch (...) {
            return {};
        }
    }
}

std::string Host::pendingText() noexcept {
    bool pending = false;
    napi_value exception = nullptr;
    // The exception is taken out before canRunJs is asked, because that clears whatever is pending
    // and the text would be lost.
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending)
        napi_get_and_clear_last_exception(env, &exception);
    if (!canRunJs()) return environmentEnded;
    return pending ? describe(exception) : noText;
}

// ---- JavaScript functions called from native code

napi_status Host::callJs(napi_value fn, const json& args, napi_value* result) {
    // An array is spread over the parameters, while any other value becomes the single argument:
    // [1, 2] calls fn(1, 2), and 5 calls fn(5). The elements start at depth 2 because the array
    // took level 1. An exception of the function comes back as a status and stays pending for the
    // caller to read; a failed conversion throws.
    std::vector<napi_value> argv;
    if (args.is_array()) {
        argv.reserve(args.size());
        for (const auto& element : args) argv.push_back(toJs(element, 2));
    } else {
        argv.push_back(toJs(args, 1));
    }
    napi_value receiver;
    check(env, napi_get_undefined(env, &receiver));
    return napi_call_function(env, receiver, fn, argv.size(), argv.data(), result);
}

namespace {

// Recognises real Promises alone. Another object with a then method is converted like any value,
// and a failed test counts as no.
bool isPromise(napi_env env, napi_value value) {
    bool promise = false;
    napi_is_promise(env, value, &promise);
    return promise;
}

// A synchronous call's outcome, for the thread that waits for it.
struct SyncOutcome {
    // Shared by the waiting thread and the call's handlers through a shared pointer, so it lives
    // as long as the slower of the two needs it.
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

// What each handler of a Promise that native code waits for holds.
struct PromiseWait {
    // Strong references keep host and call alive until the handler function is collected, since
    // the Promise may settle at any later time.
    std::shared_ptr<Host> host;
    std::shared_ptr<JsCall> call;
    bool fulfilled;
};

}  // namespace

// Every way through here settles the call, except the one that waits for a Promise. That matters
// because a thread may be blocked on the outcome. An id other than 0 names an issued function, id
// 0 an exposed one by name. It runs on the JavaScript thread only.
void Host::runJsCall(const std::shared_ptr<JsCall>& call, unsigned id, const std::string& name,
                     const json& args, bool sync) noexcept {
    // The call may have been failed while its task was still queued, when the channel closed;
    // JavaScript should then not run for it any more.
    if (call->settled) return;
    if (!isAlive || processExiting) {
        call->fail(environmentEnded);
        return;
    }
    QuietScope scope(env);
    try {
        napi_value fn = nullptr;
        if (id != 0) {
            fn = functionOf(id);
        } else {
            auto entry = exposed.find(name);
            if (entry != exposed.end()) fn = referenced(entry->second);
        }
        if (fn == nullptr) {
            if (id != 0) {
                call->fail(functionReleased);
            } else {
                lumo::FunctionNotFoundException missing("js", name);
                call->reject(missing);
            }
            return;
        }
        napi_value result;
        if (callJs(fn, args, &result) != napi_ok) {
            call->fail(pendingText());
            return;
        }
        if (isPromise(env, result)) {
            // A synchronous caller cannot wait for a Promise: on the JavaScript thread, waiting
            // would keep the Promise from ever settling. The call fails at once instead.
            if (sync)
                call->fail("lumo: a JavaScript function called synchronously returned a Promise");
            else
                awaitPromise(call, result);
            return;
        }
        json value = returnedFromJs(result);
        call->resolve(value);
    } catch (...) {
        call->fail(failureText());
    }
}

void Host::awaitPromise(const std::shared_ptr<JsCall>& call, napi_value promise) {
    auto self = shared_from_this();
    napi_value handlers[2];
    for (int i = 0; i < 2; ++i) {
        // Each handler owns its own record, which the function's finalizer deletes, so the record
        // of the handler that never runs goes too. Until the finalizer is attached the record has
        // no other owner, hence the deletion on failure.
        auto* wait = new PromiseWait{self, call, i == 0};
        napi_status status = napi_create_function(env, "lumoSettled", NAPI_AUTO_LENGTH,
                                                  promiseSettled, wait, &handlers[i]);
        if (status == napi_ok)
            status = napi_add_finalizer(
                env, handlers[i], wait,
                [](napi_env, void* data, void*) { delete static_cast<PromiseWait*>(data); },
                nullptr, nullptr);
        if (status != napi_ok) {
            delete wait;
            check(env, status);
        }
    }
    // The original then: the Promise's own may have been replaced.
    napi_value ignored;
    check(env, napi_call_function(env, promise, referenced(promiseThen), 2, handlers, &ignored));
}

// A handler of a Promise that native code waits for: it settles the call and throws nothing,
// which would reject a Promise nobody handles.
napi_value Host::promiseSettled(napi_env env, napi_callback_info info) {
    // Converting the fulfilled value can run getters and throw; that fails the call and does not
    // leave the handler. An exception still pending is cleared before the return, since it would
    // otherwise be thrown into JavaScript.
    std::size_t argc = 1;
    napi_value argv[1] = {nullptr};
    void* data = nullptr;
    if (napi_get_cb_info(env, info, &argc, argv, nullptr, &data) != napi_ok || data == nullptr)
        return nullptr;
    auto* wait = static_cast<PromiseWait*>(data);
    Host& host = *wait->host;
    napi_value value = argv[0];
    if (value == nullptr) napi_get_undefined(env, &value);
    if (wait->fulfilled) {
        try {
            json result = host.returnedFromJs(value);
            wait->call->resolve(result);
        } catch (...) {
            wait->call->fail(host.failureText());
        }
    } else {
        wait->call->fail(host.describe(value));
    }
    host.clearPending();
    return nullptr;
}

json Host::callJsSync(unsigned id, const json& args) {
    // On the JavaScript thread the call runs in place: posting it and waiting would block the only
    // thread able to run it. The handlers may capture locals by reference because a synchronous
    // call is settled before runJsCall returns, even when the function gives a Promise.
    if (onJsThread()) {
        bool ok = false;
        json value;
        std::string message;
        auto call = std::make_shared<JsCall>(
            [&](const json& result) {
                ok = true;
                value = result;
            },
            [&](std::exception& error) { message = error.what(); });
        runJsCall(call, id, {}, args, true);
        if (!ok) throw std::runtime_error(message);
        return value;
    }

    auto outcome = std::make_shared<SyncOutcome>();
    auto call =
        track([outcome](const json& value) { outcome->finish(true, value, {}); },
              [outcome](std::exception& error) { outcome->finish(false, nullptr, error.what()); });
    // If the environment has ended, track has already failed the call through the same handlers.
    // The outcome is then finished and the wait below returns at once.
    if (!call->settled) {
        auto self = shared_from_this();
        post(Task{[self, call, id, args](Napi::Env) { self->runJsCall(call, id, {}, args, true); },
                  [call] { call->fail(environmentEnded); }});
    }
    std::unique_lock<std::mutex> lock(outcome->mutex);
    // The wait ends in every case: the task runs and settles the call, post or the closing channel
    // abandons it, or failCalls fails it. Only the text of an error crosses over; the caller sees
    // a runtime_error whatever was thrown.
    outcome->done.wait(lock, [&] { return outcome->finished; });
    if (!outcome->ok) throw std::runtime_error(outcome->message);
    return std::move(outcome->value);
}

void Host::callJsAsync(unsigned id, const std::string& name, const json& args,
                       std::function<void(const json&)> resolve,
                       std::function<void(std::exception&)> reject) {
    auto call = track(std::move(resolve), std::move(reject));
    if (call->settled) return;
    // From the JavaScript thread the function runs before this returns, so the handlers may be
    // called inside this call. From another thread the name and arguments are copied into the
    // task, as the caller's references will be gone by the time it runs.
    if (onJsThread()) {
        runJsCall(call, id, name, args, false);
        return;
    }
    auto self = shared_from_this();
    post(Task{
        [self, call, id, name, args](Napi::Env) { self->runJsCall(call, id, name, args, false); },
        [call] { call->fail(environmentEnded); }});
}

// ---- Native callables called from JavaScript

namespace {

// Entry point for every JavaScript call of a native callable. The refusals come first, then the
// arguments are converted, and then the function runs in place or, for a subscription, behind a
// Promise.
napi_value callNative(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        constexpr std::size_t inlineArguments = 8;
        std::size_t argc = inlineArguments;
        napi_value inlineArgv[inlineArguments];
        void* data;
        check(env, napi_get_cb_info(env, info, &argc, inlineArgv, nullptr, &data));
        std::vector<napi_value> moreArgv;
        napi_value* argv = inlineArgv;
        // The first query fills at most eight slots but reports the real number. With ten
        // arguments it sets argc to 10, and a second query fetches them all into the vector; up to
        // eight need no allocation.
        if (argc > inlineArguments) {
            moreArgv.resize(argc);
            check(env, napi_get_cb_info(env, info, &argc, moreArgv.data(), nullptr, nullptr));
            argv = moreArgv.data();
        }
        auto* callable = static_cast<NativeCallable*>(data);
        Host& host = *callable->host;
        // Tested before ours, because a callable for a released JavaScript function is not ours
        // either and would otherwise be reported as coming from elsewhere.
        if (callable->released) throw std::runtime_error(functionReleased);
        if (!callable->ours)
            throw std::invalid_argument(
                "lumo: refused a function object that this JavaScript environment did not "
                "issue (context '" +
                callable->object["context"].dump() + "')");
        if (!host.alive()) throw std::runtime_error(environmentEnded);
        // Opened before the arguments are converted, so that functions among them are counted for
        // this call and held until it ends, or handed to the Pending by start.
        Host::CallScope holds(host);
        json args = host.argumentsFrom(argv, argc, 2);
        if (!callable->async) {
            json result;
            {
                ContextScope scope(host.context);
                auto fn = host.context->ownFunction(callable->id);
                if (!fn) throw std::runtime_error("lumo: the native function was released");
                // Only what the native function itself throws gets an envelope attached here; the
                // message for a released function above is thrown without one.
                try {
                    result = fn(args);
                } catch (const std::exception& error) {
                    json envelope = lumo::failResult(error);
                    throw host.makeError(error.what(), &envelope);
                }
            }
            // Converted while the call's holds still stand, so a JavaScript function that the
            // native side returns from its arguments comes back as itself.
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
        // Asked for after the start, when the subscription may have settled already; promiseFor
        // covers both cases.
        return host.promiseFor(pending);
    });
}

}  // namespace

}  // namespace lumo_node
