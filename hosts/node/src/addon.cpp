// The addon's functions, one set per Node environment; index.js builds the JavaScript API on
// them.
#include <dlfcn.h>
#include <napi.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host.hpp"

namespace lumo_node {

namespace {

// Turns calls from JavaScript into calls of the library's modules and objects, and their results
// back into JavaScript values. init creates a Host for the environment and hands it as data to the
// functions it exports; each of them reads its arguments through Call and runs inside guarded. The
// invoke functions take a whole request and answer with an envelope, while bound functions skip
// the request and look their module up by name. Work that may finish later is started into a
// Pending, which is then either pumped on this thread until it settles or turned into a Promise.
void check(napi_env env, napi_status status) {
    // Takes over the JavaScript exception that is pending, or else builds an error from the last
    // Node-API status, so it has to run right after the call that failed.
    if (status != napi_ok) throw Napi::Error::New(env);
}

// The arguments of one call and the environment's host, which every function gets as its data.
struct Call {
    napi_env env;
    Host* host;
    std::vector<napi_value> argv;

    Call(napi_env env, napi_callback_info info) : env(env) {
        std::size_t argc = 8;
        argv.resize(argc);
        void* data;
        check(env, napi_get_cb_info(env, info, &argc, argv.data(), nullptr, &data));
        // Node-API sets argc to the real count even when the array was too short. A call with ten
        // arguments fills eight slots, reports 10, and is read again into a vector of ten. A call
        // with three leaves five slots of undefined, which the resize below drops, so that
        // argv.size() is the real count.
        if (argc > argv.size()) {
            argv.resize(argc);
            check(env, napi_get_cb_info(env, info, &argc, argv.data(), nullptr, nullptr));
        }
        argv.resize(argc);
        host = static_cast<Host*>(data);
    }

    // A missing argument reads as undefined, as in JavaScript, so callers need not check the count
    // first.
    napi_value arg(std::size_t index) const {
        if (index < argv.size()) return argv[index];
        napi_value undefined;
        napi_get_undefined(env, &undefined);
        return undefined;
    }

    // Nothing is coerced: a number, or a missing argument, throws a TypeError that names the
    // argument by `what`.
    std::string string(std::size_t index, const char* what) const {
        napi_valuetype type;
        check(env, napi_typeof(env, arg(index), &type));
        if (type != napi_string)
            throw Napi::TypeError::New(env, std::string("lumo: ") + what + " must be a string");
        return Napi::Value(env, arg(index)).As<Napi::String>().Utf8Value();
    }
};

// Function objects inside a text request pass the same check as those of a value request.
void checkFunctionObjects(Host& host, const json& value) {
    host.context->functionTexts().forEachFunction(value);
}

// A request from JavaScript: an object, or JSON text parsed under the library's depth limit.
json requestFrom(Host& host, napi_value value) {
    napi_valuetype type;
    check(host.env, napi_typeof(host.env, value, &type));
    // Whatever is not a string goes to fromJs, numbers and undefined included. Nothing here
    // demands that the result be an object, so callers must not assume it.
    if (type != napi_string) return host.fromJs(value, 1);
    json request = lumo::parseRequest(Napi::Value(host.env, value).As<Napi::String>().Utf8Value());
    checkFunctionObjects(host, request);
    return request;
}

// Gives the live registry, not a copy: an iterator or reference taken from it must not be kept
// across a change of the map.
lumo::JsModuleManager::ModuleMap& registeredModules() {
    // Not owned: the manager lives as long as the library.
    static lumo::JsModuleManager* const manager = lumo::JsModuleManager::getJsModuleManager().get();
    return manager->getRegisteredModules();
}

// A subscription function, which a synchronous call must wait for.
bool awaitsSubscription(const json& request) {
    // A malformed request or an unknown module is no error here. It gives false, and the request
    // takes the plain synchronous path.
    if (!request.is_object()) return false;
    auto moduleName = request.find("moduleName");
    auto funcName = request.find("funcName");
    if (moduleName == request.end() || funcName == request.end() || !moduleName->is_string() ||
        !funcName->is_string())
        return false;
    auto& modules = registeredModules();
    auto module = modules.find(moduleName->get_ref<const std::string&>());
    if (module == modules.end()) return false;
    const auto& name = funcName->get_ref<const std::string&>();
    // A name registered both as a function and as a subscription counts as a function. callBound
    // and functionKind look in the same order, so the three agree on which one is meant.
    return module->second->getFunctions().count(name) == 0 &&
           module->second->getSubscriptions().count(name) != 0;
}

// A subscription function's envelope, waited for on this thread: settled, still to be read.
std::shared_ptr<Pending> awaitEnvelope(Host& host, const json& request) {
    auto pending = std::make_shared<Pending>();
    pending->mode = Pending::Mode::envelope;
    {
        // The scope covers the start alone and is closed before the wait, so that what runs during
        // the pumping does not run inside it.
        ContextScope scope(host.context);
        host.start(lumo::subscriptionToJsFunction(request), pending);
    }
    host.pumpUntil(pending);
    return pending;
}

// Gives a reference into the registry, which spares each call the copy of a shared pointer. It
// holds only while the entry stays in the map; a caller that cannot count on that uses findModule.
const std::shared_ptr<lumo::JsModule>& findModuleRef(const std::string& name) {
    auto& modules = registeredModules();
    auto module = modules.find(name);
    if (module == modules.end()) throw lumo::ModuleNotFoundException(name);
    return module->second;
}

// Copies the shared pointer, so the module stays alive for the caller even if its entry is removed
// or replaced meanwhile.
std::shared_ptr<lumo::JsModule> findModule(const std::string& name) {
    auto& modules = registeredModules();
    auto module = modules.find(name);
    if (module == modules.end()) throw lumo::ModuleNotFoundException(name);
    return module->second;
}

// What a failed call of the idiomatic layer throws or rejects with: an Error carrying the
// failure envelope. An error of JavaScript's own (a value without a JSON form, a getter that
// threw) is that error itself, of its own class.
Napi::Error callError(Host& host, std::exception_ptr failure) {
    // Rethrowing sorts the failure by its type. Napi::Error has to be caught first: it is a
    // std::exception too, and the second handler would lose the JavaScript error object it holds.
    try {
        std::rethrow_exception(failure);
    } catch (const Napi::Error& error) {
        json envelope = lumo::failResult(error.Message());
        Napi::Value value = error.Value();
        // JavaScript can throw any value. A thrown string, for one, cannot carry an envelope
        // property, so a new Error is made with its message.
        if (!value.IsObject()) return host.makeError(error.Message(), &envelope);
        try {
            value.As<Napi::Object>().Set("envelope", Napi::Value(host.env, host.toJs(envelope)));
        } catch (...) {
            // A frozen error is thrown as it is.
        }
        return error;
    } catch (const std::exception& error) {
        json envelope = lumo::failResult(error);
        return host.makeError(error.what(), &envelope);
    } catch (...) {
        json envelope = lumo::failResult("unknown run-time error");
        return host.makeError("unknown run-time error", &envelope);
    }
}

// For a failure found before there is a Pending to fail: the caller of an async function gets a
// rejected Promise instead of an exception.
napi_value rejected(Host& host, const Napi::Error& error) {
    napi_value promise;
    napi_deferred deferred;
    check(host.env, napi_create_promise(host.env, &deferred, &promise));
    check(host.env, napi_reject_deferred(host.env, deferred, error.Value()));
    return promise;
}

// Answers a request synchronously with an envelope object. A request that cannot be read is
// answered with a failure envelope and not with an exception, so the reading has its own handlers,
// apart from the call itself.
napi_value invoke(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        Call call(env, info);
        Host& host = *call.host;
        // Declared before the request and the envelope, so that both are destroyed while this
        // scope is still open.
        Host::CallScope holds(host);
        json request;
        try {
            request = requestFrom(host, call.arg(0));
        } catch (const Napi::Error& error) {
            return host.envelopeToJs(lumo::failResult(error.Message()));
        } catch (const std::exception& error) {
            return host.envelopeToJs(lumo::failResult(error.what()));
        }
        // invokeJsFunction is for functions that return their result; a subscription settles
        // later, so it is started and waited for instead.
        if (awaitsSubscription(request)) return host.settledValue(awaitEnvelope(host, request));
        json envelope;
        {
            ContextScope scope(host.context);
            envelope = lumo::invokeJsFunction(request);
        }
        return host.envelopeToJs(envelope);
    });
}

// The envelope as JSON text, for a request in text (or as an object): one text round trip.
napi_value invokeText(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        Call call(env, info);
        Host& host = *call.host;
        Host::CallScope holds(host);
        json envelope;
        // One try covers reading, waiting and calling, where invoke catches only failures of
        // reading. Each ends as an envelope, which is turned into text in one place below.
        try {
            json request = requestFrom(host, call.arg(0));
            if (awaitsSubscription(request)) {
                envelope = host.settledEnvelope(awaitEnvelope(host, request));
            } else {
                ContextScope scope(host.context);
                envelope = lumo::invokeJsFunction(request);
            }
        } catch (const Napi::Error& error) {
            envelope = lumo::failResult(error.Message());
        } catch (const std::exception& error) {
            envelope = lumo::failResult(error.what());
        }
        // As the object forms make them: text that is no UTF-8 holds U+FFFD.
        const std::string text = envelope.dump(-1, ' ', false, json::error_handler_t::replace);
        napi_value result;
        check(env, napi_create_string_utf8(env, text.data(), text.size(), &result));
        return result;
    });
}

// Reading or starting the request can fail before anything is under way. Such a failure is put
// into the Pending as its answer, so the caller gets a Promise in that case too.
napi_value invokeAsync(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        Call call(env, info);
        Host& host = *call.host;
        Host::CallScope holds(host);
        auto pending = std::make_shared<Pending>();
        pending->mode = Pending::Mode::envelope;
        try {
            json request = requestFrom(host, call.arg(0));
            ContextScope scope(host.context);
            host.start(lumo::subscriptionToJsFunction(request), pending);
        } catch (const Napi::Error& error) {
            pending->done = true;
            pending->value = lumo::failResult(error.Message());
            // Still ok, since the failure travels inside the envelope: in envelope mode a failed
            // call is an answer like any other.
            pending->ok = true;
        } catch (const std::exception& error) {
            pending->done = true;
            pending->value = lumo::failResult(error.what());
            pending->ok = true;
        }
        return host.promiseFor(pending);
    });
}

// An object request, answered by the object registered under "objName" in this environment's
// context; what keeps it from starting fails `pending`.
void startObjectRequest(Host& host, napi_value value, const std::shared_ptr<Pending>& pending) {
    host.startOrFail(pending, [&] {
        json request = requestFrom(host, value);
        // One exception serves every unusable shape: a request that is an array, one without
        // objName, and one whose objName is a number. The object test comes first because the
        // subscript would throw a JSON type error on an array.
        if (!request.is_object() || !request.contains("objName") || !request["objName"].is_string())
            throw lumo::JsonFieldNotFoundException("objName");
        auto name = request["objName"].get<std::string>();
        // Looked up at each request, so an object registered or replaced since the last one is
        // found. The shared pointer keeps it alive while the subscription is started.
        auto object = host.context->getObject(name.c_str());
        if (!object) throw lumo::ObjectNotFoundException("Object", name);
        ContextScope scope(host.context);
        host.start(object->subscription(request), pending);
    });
}

// Synchronous form: this thread pumps until the Pending settles, whether the method answers at
// once or later.
napi_value invokeObject(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        Call call(env, info);
        Host::CallScope holds(*call.host);
        auto pending = std::make_shared<Pending>();
        pending->mode = Pending::Mode::envelope;
        startObjectRequest(*call.host, call.arg(0), pending);
        call.host->pumpUntil(pending);
        return call.host->settledValue(pending);
    });
}

// Starts the request just as invokeObject does, but hands out a Promise instead of waiting.
napi_value invokeObjectAsync(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        Call call(env, info);
        Host::CallScope holds(*call.host);
        auto pending = std::make_shared<Pending>();
        pending->mode = Pending::Mode::envelope;
        startObjectRequest(*call.host, call.arg(0), pending);
        return call.host->promiseFor(pending);
    });
}

// (objName, funcName, ...args): the value of a method that answered at once, else a Promise.
napi_value callMethod(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        Call call(env, info);
        Host& host = *call.host;
        Host::CallScope holds(host);
        json request;
        std::shared_ptr<lumo::JsObject> object;
        try {
            std::string objName = call.string(0, "the object name");
            std::string funcName = call.string(1, "the method name");
            // Skips the two names: five arguments give offset 2 and count 3, and the names alone
            // give the end of the array and count 0. The offset is clamped to the size, so the
            // unsigned subtraction cannot wrap.
            json args = host.argumentsFrom(
                call.argv.data() + std::min<std::size_t>(2, call.argv.size()),
                call.argv.size() - std::min<std::size_t>(2, call.argv.size()), 2);
            object = host.context->getObject(objName.c_str());
            if (!object) throw lumo::ObjectNotFoundException("Object", objName);
            request = {{"objName", objName}, {"funcName", funcName}, {"args", std::move(args)}};
        } catch (...) {
            // A bad name, an argument that cannot be converted or an unknown object throws at
            // once, even for a method that would have answered with a Promise.
            throw callError(host, std::current_exception());
        }
        auto pending = std::make_shared<Pending>();
        pending->mode = Pending::Mode::unwrap;
        // Starts as true for the case where the start throws: the assignment in the lambda is then
        // skipped, the Pending has already failed, and settledValue reports that. Starting as
        // false would turn such a failure into a Promise.
        bool settled = true;
        host.startOrFail(pending, [&] {
            ContextScope scope(host.context);
            settled = host.start(object->subscription(request), pending);
        });
        if (settled) return host.settledValue(pending);
        return host.promiseFor(pending);
    });
}

// A function of a module as the idiomatic layer calls it. The names are kept as C++ strings
// and looked up at each call, since modules may change, but no request is built, and no
// envelope unless the call fails.
struct BoundFunction {
    // Borrowed from the environment's instance data, so it is not deleted with this struct.
    Host* host;
    std::string moduleName;
    std::string funcName;
    // Fixed when the function is bound, without a look at the registry. callBound chooses its path
    // by this flag alone.
    bool async;
};

// The arguments of one bound call, kept on the stack so that up to eight need no allocation; a
// ninth moves them all to the vector. argv points into this object or its vector, so a copy would
// still point at the original's storage. It is therefore passed by reference.
struct BoundArguments {
    static constexpr std::size_t inlineCount = 8;
    napi_value inlineArgv[inlineCount];
    std::vector<napi_value> moreArgv;
    napi_value* argv = inlineArgv;
    std::size_t argc = inlineCount;
    BoundFunction* bound = nullptr;

    BoundArguments(napi_env env, napi_callback_info info) {
        void* data;
        check(env, napi_get_cb_info(env, info, &argc, inlineArgv, nullptr, &data));
        if (argc > inlineCount) {
            moreArgv.resize(argc);
            check(env, napi_get_cb_info(env, info, &argc, moreArgv.data(), nullptr, nullptr));
            argv = moreArgv.data();
        }
        bound = static_cast<BoundFunction*>(data);
    }
};

// Failures take two routes. Arguments that cannot be converted reject a Promise made on the spot,
// as there is no Pending yet; an unknown module or a failed start goes through startOrFail into
// the Pending behind the Promise already made.
napi_value callBoundAsync(const BoundArguments& call) {
    BoundFunction& bound = *call.bound;
    Host& host = *bound.host;
    Host::ArgumentScope args(host);
    try {
        host.argumentsInto(args.value, call.argv, call.argc, 2);
    } catch (...) {
        return rejected(host, callError(host, std::current_exception()));
    }
    auto pending = std::make_shared<Pending>();
    pending->mode = Pending::Mode::value;
    // promiseBefore and promiseAfter bracket the start and have to stay in this order around it:
    // the function may settle during the start, and by then its Promise already exists.
    napi_value promise = host.promiseBefore(pending);
    host.startOrFail(pending, [&] {
        // Looked up inside startOrFail, so that an unknown module rejects the Promise. The copied
        // pointer holds the module for the length of the start.
        auto module = findModule(bound.moduleName);
        ContextScope scope(host.context);
        host.start(module->subscription(bound.funcName, args.value), pending);
    });
    host.promiseAfter(pending);
    return promise;
}

// The direct path of the idiomatic layer: convert the arguments, find the function, call it and
// convert the result, with no request in between. A function bound as async leaves for
// callBoundAsync before any of this.
napi_value callBound(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        BoundArguments call(env, info);
        Host::CallScope holds(*call.bound->host);
        if (call.bound->async) return callBoundAsync(call);
        BoundFunction& bound = *call.bound;
        Host& host = *bound.host;
        json result;
        std::shared_ptr<Pending> pending;
        try {
            // Lives only as long as the try block, so the argument scope is closed before the
            // result is converted or the wait begins.
            Host::ArgumentScope args(host);
            host.argumentsInto(args.value, call.argv, call.argc, 2);
            // Not copied: no call may change the registry while it is in use.
            const auto& module = findModuleRef(bound.moduleName);
            ContextScope scope(host.context);
            const auto& functions = module->getFunctions();
            auto function = functions.find(bound.funcName);
            if (function != functions.end()) {
                result = function->second(args.value);
            } else if (module->getSubscriptions().count(bound.funcName) != 0) {
                // Bound as synchronous but registered as a subscription: it is started here and
                // waited for below. For a plain function `pending` stays null, which is how the
                // code after the try tells the two apart.
                pending = std::make_shared<Pending>();
                pending->mode = Pending::Mode::value;
                host.start(module->subscription(bound.funcName, args.value), pending);
            } else {
                throw lumo::FunctionNotFoundException(module->getContainerId(), bound.funcName);
            }
        } catch (...) {
            // Covers the arguments, the lookup and whatever the function itself throws. A
            // subscription that fails after its start is past this handler, and its outcome is
            // read by settledValue.
            throw callError(host, std::current_exception());
        }
        if (!pending) return host.toJs(result);
        host.pumpUntil(pending);
        return host.settledValue(pending);
    });
}

// (moduleName, funcName, async): a function of the idiomatic layer that calls the module's
// function with its own arguments, giving the result or throwing an Error that carries the
// failure envelope; or, when async, giving a Promise of the result, rejected with that Error.
napi_value bindFunction(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        Call call(env, info);
        bool async = false;
        // Needs a real boolean: Node-API does not coerce here, so leaving out the third argument
        // throws instead of meaning false.
        check(env, napi_get_value_bool(env, call.arg(2), &async));
        // The names are checked to be strings but not looked up, so a function can be bound before
        // its module is registered; an unknown name shows only when it is called.
        auto* bound = new BoundFunction{call.host, call.string(0, "the module name"),
                                        call.string(1, "the function name"), async};
        napi_value fn;
        napi_status status = napi_create_function(env, bound->funcName.c_str(), NAPI_AUTO_LENGTH,
                                                  callBound, bound, &fn);
        // Ownership passes to the function object once the finalizer is attached: from then on
        // `bound` is freed when JavaScript no longer holds the function.
        if (status == napi_ok)
            status = napi_add_finalizer(
                env, fn, bound,
                [](napi_env, void* data, void*) { delete static_cast<BoundFunction*>(data); },
                nullptr, nullptr);
        // Until the finalizer is attached nobody else frees `bound`. It is deleted before check,
        // which throws, and `fn` has not been given to JavaScript at this point.
        if (status != napi_ok) {
            delete bound;
            check(env, status);
        }
        return fn;
    });
}

// Answers "sync", "async" or undefined, the last for an unknown module as well as an unknown
// function, so asking about a name does not throw. The answer describes the registry at this
// moment and may change after a later load.
napi_value functionKind(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        Call call(env, info);
        std::string moduleName = call.string(0, "the module name");
        std::string funcName = call.string(1, "the function name");
        auto& modules = registeredModules();
        auto module = modules.find(moduleName);
        const char* kind = nullptr;
        if (module != modules.end()) {
            if (module->second->getFunctions().count(funcName) != 0)
                kind = "sync";
            else if (module->second->getSubscriptions().count(funcName) != 0)
                kind = "async";
        }
        napi_value result;
        if (kind == nullptr)
            check(env, napi_get_undefined(env, &result));
        else
            check(env, napi_create_string_utf8(env, kind, NAPI_AUTO_LENGTH, &result));
        return result;
    });
}

napi_value moduleFunctions(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        Call call(env, info);
        return call.host->toJs(lumo::moduleFunctions());
    });
}

napi_value modules(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        Call call(env, info);
        return call.host->toJs(lumo::moduleNames());
    });
}

napi_value expose(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        Call call(env, info);
        // Only the name is checked here; the value goes to the host as it came, undefined if it
        // was left out.
        call.host->expose(call.string(0, "the name"), call.arg(1));
        napi_value undefined;
        napi_get_undefined(env, &undefined);
        return undefined;
    });
}

napi_value typeInformation(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        Call call(env, info);
        return call.host->toJs(lumo::typeInformation());
    });
}

// Loading runs the library's static initializers, and a module registered by one of them can be
// found as soon as this returns. A failure throws with the loader's own reason.
napi_value load(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        Call call(env, info);
        std::string path = call.string(0, "the library path");
        // dlopen takes an empty name for the main program, and a name ends at a NUL.
        if (path.empty())
            throw Napi::TypeError::New(env,
                                       "lumo: load needs the path or name of a library, "
                                       "not an empty string");
        if (path.find('\0') != std::string::npos)
            throw Napi::TypeError::New(env, "lumo: a library path must not contain NUL");
        // Kept loaded for the life of the process: its modules are registered process-wide.
        if (dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
            // Read once and kept, because dlerror clears its message when read and a second call
            // would give null.
            const char* reason = dlerror();
            throw Napi::Error::New(
                env, "lumo: cannot load '" + path + "': " + (reason ? reason : "unknown error"));
        }
        napi_value undefined;
        napi_get_undefined(env, &undefined);
        return undefined;
    });
}

napi_value init(napi_env env, napi_value exports) {
    return guarded(env, [&] {
        auto host = Host::create(env);
        // The instance data owns a shared pointer of its own on the heap. The local `host` goes
        // away when init returns, and this one keeps the Host alive until the environment ends.
        check(env, napi_set_instance_data(
                       env, new std::shared_ptr<Host>(host),
                       [](napi_env, void* data, void*) {
                           delete static_cast<std::shared_ptr<Host>*>(data);
                       },
                       nullptr));
        const struct {
            const char* name;
            napi_callback callback;
        } functions[] = {
            {"invoke", invoke},
            {"invokeAsync", invokeAsync},
            {"invokeText", invokeText},
            {"invokeObject", invokeObject},
            {"invokeObjectAsync", invokeObjectAsync},
            {"callMethod", callMethod},
            {"functionKind", functionKind},
            {"moduleFunctions", moduleFunctions},
            {"bindFunction", bindFunction},
            {"modules", modules},
            {"expose", expose},
            {"typeInformation", typeInformation},
            {"load", load},
        };
        // The functions outlive neither the environment nor its instance data, which owns the
        // host they point at.
        for (const auto& function : functions) {
            napi_value value;
            // The data has to be the plain Host pointer, since Call casts it straight back from
            // void*.
            check(env, napi_create_function(env, function.name, NAPI_AUTO_LENGTH, function.callback,
                                            host.get(), &value));
            check(env, napi_set_named_property(env, exports, function.name, value));
        }
        return exports;
    });
}

}  // namespace

}  // namespace lumo_node

// Runs once for each environment that loads the addon, so a worker thread gets its own Host and
// its own set of functions.
NAPI_MODULE_INIT() {
    return lumo_node::init(env, exports);
}
