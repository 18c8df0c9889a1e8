// The host side of one Node environment (the main thread or a worker): its calling context,
// the channel that carries work from other threads to the JavaScript thread, and the tables
// of callables that cross in both directions.
#pragma once

#include <napi.h>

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
    const std::string& hostText() const { return hostTextValue; }
    const std::string& text() const { return textValue; }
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
    std::string textValue;
    std::string hostTextValue;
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

    // Values, converted without text. `depth` counts levels as the request limit does.
    json fromJs(napi_value value, std::size_t depth);
    napi_value toJs(const json& value, std::size_t depth = 1);
    // An envelope, or the failure envelope of a result that has no JavaScript form.
    napi_value envelopeToJs(const json& envelope);
    json argumentsFrom(const napi_value* values, std::size_t count, std::size_t depth);

    // Calls of JavaScript functions from native code.
    json callJsSync(unsigned id, const json& args);
    void callJsAsync(unsigned id, const std::string& name, const json& args,
                     std::function<void(const json&)> resolve,
                     std::function<void(std::exception&)> reject);
    void forgetJsFunction(unsigned id);

    void expose(const std::string& name, napi_value fn);
    void nativeCallableCollected(NativeCallable* callable);

    void shutdown();
    // Any thread, at process exit: abandon what waits for the JavaScript thread, which will
    // run nothing more.
    void closeChannel();

    Napi::Error makeError(const std::string& message, const json* envelope);

private:
    struct NativeEntry {
        napi_ref weak = nullptr;
        unsigned count = 0;
    };

    void settle(const std::shared_ptr<Pending>& pending, bool ok, json value, std::string message);
    void finishOnJsThread(const std::shared_ptr<Pending>& pending);
    void resolveDeferred(const std::shared_ptr<Pending>& pending);
    void beginPending();
    void endPending();
    std::uint64_t addFlight(lumo::subscription<json> sub);
    void removeFlight(std::uint64_t flight);

    json issueJsFunction(napi_value fn);
    napi_value nativeFunctionFor(const json& object);
    napi_value callJs(napi_value fn, const json& args);
    void checkFunctionObject(const json& object);
    static std::string messageOf(const Napi::Error& error);

    // Channel: any thread.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> queue;
    bool closed = false;
    bool wakePending = false;
    napi_threadsafe_function tsfn = nullptr;
    static void callFromChannel(napi_env env, napi_value, void* context, void*);
    static void channelFinalized(napi_env, void* data, void*);
    static void cleanup(void* data);

    std::mutex flightsMutex;
    std::unordered_map<std::uint64_t, lumo::subscription<json>> flights;
    std::uint64_t nextFlight = 0;

    // JavaScript thread only.
    bool isAlive = true;
    unsigned pendingCount = 0;
    unsigned nextJsId = 0;
    std::unordered_map<unsigned, napi_ref> jsFunctions;
    std::unordered_map<std::string, napi_ref> exposed;
    std::unordered_map<unsigned, NativeEntry> natives;
    // Settlers of Promises returned by JavaScript to native code, rejected at the end.
    std::unordered_map<std::uint64_t, std::function<void(std::exception&)>> hostWaits;
    std::uint64_t nextHostWait = 0;
    // Stable references as they grow: a nested call takes the next.
    json outerArguments = json::array();
    std::deque<json> argumentBuffers;
    std::size_t argumentDepth = 0;

    void runTasks(std::deque<Task>& tasks);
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
