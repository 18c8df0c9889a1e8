// The host side of one Node environment (the main thread or a worker): its calling context,
// the channel that carries work from other threads to the JavaScript thread, and the tables
// of callables that cross in both directions.
#pragma once

#include <napi.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lumo/lumo.hpp"

namespace lumo_node {

using lumo::json;
class Host;

// Work for the JavaScript thread. `abandon` runs instead, on any thread, when the environment
// ended before the work could run.
struct Pending;
struct Task {
    Task(std::function<void(Napi::Env)> run, std::function<void()> abandon)
        : run(std::move(run)), abandon(std::move(abandon)) {}
    explicit Task(std::shared_ptr<Pending> settled) : settled(std::move(settled)) {}

    std::function<void(Napi::Env)> run;
    std::function<void()> abandon;
    // Instead of `run`: the settled pending whose Promise to settle, without a closure to make.
    std::shared_ptr<Pending> settled;
};

// The outcome of one subscription the host started. On the heap and shared, since it may
// settle after the call that started it has returned.
struct Pending {
    // envelope: the envelope itself; value: the value, or an Error; unwrap: an envelope's
    // result, or an Error carrying it.
    enum class Mode { envelope, value, unwrap };
    Mode mode = Mode::value;
    bool done = false;
    // Settled on the JavaScript thread while it was starting the subscription.
    bool atOnce = false;
    bool starting = false;
    bool ok = false;
    json value;
    std::string message;
    napi_deferred deferred = nullptr;  // set once a Promise waits for it
    std::uint64_t flight = 0;
    // The JavaScript functions that came with the call, held until it is answered.
    std::vector<unsigned> holds;
};

// One call from native code into JavaScript. It settles once: with its outcome, or with the
// end of the environment when that comes first; whoever settles it second changes nothing.
class JsCall {
public:
    using Resolve = std::function<void(const json&)>;
    using Reject = std::function<void(std::exception&)>;
    JsCall(Resolve resolve, Reject reject)
        : onValue(std::move(resolve)), onError(std::move(reject)) {}

    void resolve(const json& value) noexcept;
    void reject(std::exception& error) noexcept;
    void fail(const std::string& message) noexcept;

private:
    friend class Host;
    bool claim() noexcept;

    std::atomic<bool> settled{false};
    Resolve onValue;
    Reject onError;
    // Set while the host keeps it, to be failed when the environment ends.
    std::weak_ptr<Host> host;
    std::uint64_t key = 0;
};

class HostContext : public lumo::JsCallingContext {
public:
    explicit HostContext(std::weak_ptr<Host> host) : host(std::move(host)) {}

    json addFunction(const SubscriptionFunction& fn) override;
    json addFunction(const Function& fn) override;

    // This context's own callables by id, whatever the kind; `async` tells which it was.
    Function ownFunction(unsigned id);
    SubscriptionFunction ownSubscriptionFunction(unsigned id);
    bool isAsync(unsigned id);
    void release(unsigned id);
    void end();

    // The context text of function objects issued by the JavaScript side: a text that names no
    // context of the library, so that the library hands them to this context's hooks.
    const std::string& hostText() const { return texts.host(); }
    const std::string& text() const { return texts.native(); }
    const lumo::HostFunctionTexts& functionTexts() const { return texts; }
    void nameSelf();

protected:
    using JsCallingContext::getFunction;
    using JsCallingContext::getSubscriptionFunction;
    using JsCallingContext::removeFunction;
    Function getFunction(const std::string& context, unsigned id) override;
    SubscriptionFunction getSubscriptionFunction(const std::string& context, unsigned id) override;
    void removeFunction(const std::string& context, unsigned id) override;
    Caller caller() override;

private:
    std::shared_ptr<Host> checkedHost(const std::string& context);

    std::weak_ptr<Host> host;
    lumo::HostFunctionTexts texts;
    std::mutex kindsMutex;
    std::unordered_set<unsigned> asyncIds;
};

// Pushes the host's context on the calling thread for the length of a call into native code.
class ContextScope {
public:
    explicit ContextScope(const std::shared_ptr<HostContext>& context) {
        lumo::JsCallingContext::pushCurrent(context);
    }
    ~ContextScope() { lumo::JsCallingContext::popCurrent(); }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
};

// A JavaScript function standing for a native callable of this environment's context.
struct NativeCallable {
    std::shared_ptr<Host> host;
    json object;
    unsigned id = 0;
    bool async = false;
    bool ours = false;
    // A function object of this environment's host side whose function was released.
    bool released = false;
};

class Host : public std::enable_shared_from_this<Host> {
public:
    static std::shared_ptr<Host> create(napi_env env);

    napi_env env = nullptr;
    std::thread::id jsThread;
    std::shared_ptr<HostContext> context;

    bool onJsThread() const { return std::this_thread::get_id() == jsThread; }
    // False once the environment's cleanup has begun.
    bool alive() const { return isAlive; }

    // Holds the JavaScript functions that arrive with one call from JavaScript into native code
    // for as long as that call runs; a subscription it starts takes them over until it is
    // answered. Put one around every such call.
    class CallScope {
    public:
        explicit CallScope(Host& host);
        ~CallScope();
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;

    private:
        Host& host;
        bool keeping;
    };

    // Any thread: run `task` on the JavaScript thread, or abandon it if the environment ended.
    void post(Task task);
    // JavaScript thread: run what other threads posted.
    void drain();
    // JavaScript thread: wait for `pending` to settle, running posted work meanwhile, so that
    // native work that calls back into JavaScript while we wait cannot deadlock.
    void pumpUntil(const std::shared_ptr<Pending>& pending);

    // Starts `sub` and reports its outcome through `pending`. Returns true when it settled on
    // this thread during the start, which is no race with another thread.
    bool start(lumo::subscription<json> sub, const std::shared_ptr<Pending>& pending);
    // A Promise for a pending that did not settle during its start.
    napi_value promiseFor(const std::shared_ptr<Pending>& pending);
    // The same in two halves around the start, which may settle on any thread from then on.
    napi_value promiseBefore(const std::shared_ptr<Pending>& pending);
    void promiseAfter(const std::shared_ptr<Pending>& pending);
    // A call that failed before or while starting, on the JavaScript thread.
    void failBeforeStart(const std::shared_ptr<Pending>& pending, std::string message);
    // Runs `start`; whatever it throws fails `pending` before its start.
    template <class Start>
    void startOrFail(const std::shared_ptr<Pending>& pending, Start&& start) {
        try {
            start();
        } catch (const Napi::Error& error) {
            failBeforeStart(pending, error.Message());
        } catch (const std::exception& error) {
            failBeforeStart(pending, error.what());
        } catch (...) {
            failBeforeStart(pending, "unknown run-time error");
        }
    }

    // An arguments array of this thread's host kept for the next call, one per nesting level,
    // so that a call allocates none.
    class ArgumentScope {
    public:
        explicit ArgumentScope(Host& host);
        ~ArgumentScope();
        ArgumentScope(const ArgumentScope&) = delete;
        ArgumentScope& operator=(const ArgumentScope&) = delete;
        json& value;

    private:
        Host& host;
    };
    void argumentsInto(json& args, const napi_value* values, std::size_t count, std::size_t depth);
    // The settled pending as a value, or thrown as an Error carrying the envelope.
    napi_value settledValue(const std::shared_ptr<Pending>& pending);
    // The settled pending's envelope, of a pending in envelope mode.
    json settledEnvelope(const std::shared_ptr<Pending>& pending);

    // Values, converted without text. `depth` counts levels as the request limit does.
    json fromJs(napi_value value, std::size_t depth);
    napi_value toJs(const json& value, std::size_t depth = 1);
    // An envelope, or the failure envelope of a result that has no JavaScript form.
    napi_value envelopeToJs(const json& envelope);
    json argumentsFrom(const napi_value* values, std::size_t count, std::size_t depth);

    // Calls of JavaScript functions from native code, by id or, with id 0, the exposed
    // function of that name.
    json callJsSync(unsigned id, const json& args);
    void callJsAsync(unsigned id, const std::string& name, const json& args,
                     std::function<void(const json&)> resolve,
                     std::function<void(std::exception&)> reject);

    // The JavaScript functions that native code can reach, by id, each counted by what holds
    // it: calls in flight, callables made from its function object, and the keeps of functions
    // that JavaScript handed over outside a call. Any thread; the last release lets it go.
    bool holdJsFunction(unsigned id);
    void releaseJsFunction(unsigned id);
    // removeFunction of one of our function objects: drops one keep.
    void forgetJsFunction(unsigned id);

    void expose(const std::string& name, napi_value fn);
    void nativeCallableCollected(NativeCallable* callable);

    void shutdown();
    // Any thread, at process exit: abandon what waits for the JavaScript thread, which will
    // run nothing more.
    void closeChannel();

    Napi::Error makeError(const std::string& message, const json* envelope);

    // Texts for native code, never throwing: a JavaScript value's (an object's non-empty string
    // `message`, a string itself, the text of a number, boolean, BigInt, null or undefined,
    // else "a JavaScript value that has no text"), the exception being handled, and the pending
    // JavaScript exception, which is cleared. Each is "the JavaScript environment ended" once
    // the environment can run no JavaScript.
    std::string describe(napi_value value) noexcept;
    std::string failureText() noexcept;
    std::string pendingText() noexcept;
    bool canRunJs() noexcept;
    void clearPending() noexcept;

    // A value that JavaScript hands to native code outside a call: a callback's result.
    json returnedFromJs(napi_value value);

private:
    friend class JsCall;
    struct NativeEntry {
        napi_ref weak = nullptr;
        unsigned count = 0;
    };
    struct JsFunctionEntry {
        napi_ref ref = nullptr;
        unsigned holds = 0;
        unsigned keeps = 0;
    };
    // The key that a value has in its holder, passed to its toJSON: a name, else an index.
    struct JsonKey {
        napi_value name = nullptr;
        std::uint32_t index = 0;
        bool top = true;
    };

    void settle(const std::shared_ptr<Pending>& pending, bool ok, json value, std::string message);
    void finishOnJsThread(const std::shared_ptr<Pending>& pending);
    void resolveDeferred(const std::shared_ptr<Pending>& pending);
    void beginPending();
    void endPending();

    json fromJsValue(napi_value value, std::size_t depth, const JsonKey& key, bool toJsonDone);
    json fromJsArray(napi_value value, std::uint32_t length, std::size_t depth);
    bool toJsonOf(napi_value value, const JsonKey& key, napi_value& result);
    enum class Shape { ordinary, array, primitive };
    Shape shapeOf(napi_value value, napi_value& primitive);
    json issueJsFunction(napi_value fn);
    napi_value nativeFunctionFor(const json& object);
    void checkFunctionObject(const json& object);
    napi_value functionOf(unsigned id);
    napi_status callJs(napi_value fn, const json& args, napi_value* result);
    void dropReference(napi_ref ref);
    napi_value referenced(napi_ref ref);

    // The calls from native code into JavaScript that wait for an outcome.
    std::shared_ptr<JsCall> track(JsCall::Resolve resolve, JsCall::Reject reject);
    void untrack(std::uint64_t key);
    void failCalls();
    // On the JavaScript thread: runs the call and settles it, whatever happens.
    void runJsCall(const std::shared_ptr<JsCall>& call, unsigned id, const std::string& name,
                   const json& args, bool sync) noexcept;
    void awaitPromise(const std::shared_ptr<JsCall>& call, napi_value promise);
    static napi_value promiseSettled(napi_env env, napi_callback_info info);
    std::string textOf(const Napi::Error& error) noexcept;

    // Channel: any thread.
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Task> queue;
    std::vector<Task> spareTasks;  // JavaScript thread only
    bool closed = false;
    bool wakePending = false;
    napi_threadsafe_function tsfn = nullptr;
    static void callFromChannel(napi_env env, napi_value, void* context, void*);
    static void channelFinalized(napi_env, void* data, void*);
    static void cleanup(void* data);

    lumo::CallsInFlight flights;

    std::mutex callsMutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<JsCall>> calls;
    std::uint64_t nextCall = 0;
    bool callsClosed = false;

    std::mutex functionsMutex;
    std::unordered_map<unsigned, JsFunctionEntry> jsFunctions;

    // Changed on the JavaScript thread, read on any.
    std::atomic<bool> isAlive{true};

    // JavaScript thread only.
    unsigned pendingCount = 0;
    unsigned nextJsId = 0;
    std::unordered_map<std::string, napi_ref> exposed;
    std::unordered_map<unsigned, NativeEntry> natives;
    // Functions that arrived with the calls in flight on this thread, and where each call's
    // part begins; while `keepArrivals` is set they are kept instead.
    std::vector<unsigned> arrivals;
    std::vector<std::size_t> arrivalMarks;
    bool keepArrivals = false;
    // Taken when the addon starts in the environment, so that user code replacing them later
    // changes nothing here: the issued ids by function (weakly), Promise.prototype.then,
    // Array.isArray, the prototypes of objects, arrays and boxed primitives with the latter's
    // valueOf, the key "toJSON", and a function that does nothing, whose call tells whether
    // JavaScript can still run.
    napi_ref idsByFunction = nullptr;
    napi_ref weakMapGet = nullptr;
    napi_ref weakMapSet = nullptr;
    napi_ref promiseThen = nullptr;
    napi_ref arrayIsArray = nullptr;
    napi_ref arrayPrototype = nullptr;
    napi_ref objectPrototype = nullptr;
    static constexpr std::size_t boxedKinds = 4;
    napi_ref boxedPrototypes[boxedKinds] = {};
    napi_ref boxedValueOf[boxedKinds] = {};
    napi_ref keyNames = nullptr;
    napi_ref nothing = nullptr;
    // JSON.parse, and a function of ours giving JSON.stringify's text of a value, or undefined
    // where that text would lose what the member-by-member road keeps.
    napi_ref jsonParse = nullptr;
    napi_ref jsonTextOf = nullptr;
    void takeBuiltins();

    // Large values cross as JSON text, which JSON.stringify and JSON.parse make and read faster
    // than the values cross member by member (crossovers measured): a result from this many
    // bytes of text, an array of objects from this many elements (arrays of numbers or strings
    // cross member by member as fast). `textAlways` sends every array that way, for tests.
    std::size_t textResultBytes = 1024;
    std::uint32_t textArrayLength = 16;
    bool textAlways = false;
    bool arrayOfObjects(napi_value array);
    bool resultAsText(const json& value, std::size_t depth, napi_value& result);
    bool textFits(const json& value, std::size_t depth, std::size_t& bytes);
    bool arrayFromText(napi_value value, std::size_t depth, json& result);
    napi_value toJsValue(const json& value, std::size_t depth);
    // Stable references as they grow: a nested call takes the next.
    json outerArguments = json::array();
    std::deque<json> argumentBuffers;
    std::size_t argumentDepth = 0;

    void runTasks(std::vector<Task>& tasks);
};

// Runs the body of a function called from JavaScript: what it throws becomes a JavaScript
// exception, since no C++ exception may cross into the engine.
template <class Body>
napi_value guarded(napi_env env, Body&& body) {
    try {
        return body();
    } catch (const Napi::Error& error) {
        error.ThrowAsJavaScriptException();
    } catch (const std::exception& error) {
        Napi::Error::New(env, error.what()).ThrowAsJavaScriptException();
    } catch (...) {
        Napi::Error::New(env, "unknown run-time error").ThrowAsJavaScriptException();
    }
    return nullptr;
}

}  // namespace lumo_node
