// Typed registration: ordinary C++ functions, member functions and classes exposed to the host,
// with their arguments and results converted by the JSON library.
//
// The host's "args" is the array of positional arguments. Each element converts to its
// parameter's type as json::get does (a const json& parameter gets the element itself), except
// that a number, there or inside a container, map or tuple, converts only to a type that holds
// it: 2^40 is refused for int, 1.5 for an integer, -1 for an unsigned type, NaN and infinity for
// an integer, 1e39 for float, and a boolean for any number. A std::optional may be null; a
// trailing run of them may also be left out. A void result gives null, a subscription of
// T is awaited by the host, and a std::function of one of the bridge's two kinds becomes a
// function object of the current context. A callable taking only const json& and returning
// json, or a subscription of json, gets the argument value whole, as the raw forms do.
// Registration, as everywhere in the bridge, comes before the calls; classes are complete
// before objects use them. A registered callable, and a bound object, live as long as the
// module or class holds them.
//     int sum(int a, int b) { return a + b; }
//     lumo::JsModuleManager::getJsModuleManager()->createModule("calc")
//         ->addTypedFunction("sum", &sum, {"a", "b"}, "Returns a + b.");
//     // [1, "2"] fails with
//     // "argument 2 (b): [json.exception.type_error.302] type must be number, but is string"
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lumo/bridge.hpp"
#include "lumo/common.hpp"
#include "lumo/context.hpp"
#include "lumo/subscription.hpp"

namespace lumo {

// The JavaScript-facing name of a C++ type, in TypeScript's words: "number", "string",
// "boolean", "any" (json), "void", "null", "Function", "number[]", "[number, string]",
// "Record<string, number>", "number | null" (std::optional), and "object" for any other type.
// Specialize it to name a type of your own.
template <class T, class = void>
struct JsTypeName {
    static std::string name();
};

// The typed functions that a request reaches now, in the modules registered with the manager
// under the names the registry gives them; a function replaced by another registration, or gone
// with its module, is not listed:
//   {"<module>": {"<function>": {
//       "params": [{"name": "a", "type": "number", "optional": false}, ...],
//       "result": "number", "awaited": false}}}
// "params" is null for a function that takes the argument value whole. "optional" marks a
// parameter of the trailing run of std::optional ones, which may be left out or null; an
// optional before a required parameter must be given, so it is not optional but "number | null".
// "awaited" is true when the function returns a subscription, whose value type "result" names.
// Unnamed parameters are "arg1", "arg2"... Whichever binary registered the functions. It reads
// the registry as a call does, so not while registration goes on.
LUMO_API json typeInformation();

template <class T>
class JsTypedObject;

// The methods of native type T, and its bases. Methods are member functions of T or of a base
// of T, or callables whose first parameter is T& or const T&; they convert their arguments and
// results as the typed functions do, and one returning a subscription is asynchronous.
//     auto animals = std::make_shared<lumo::JsTypedClass<Animal>>();
//     animals->method("name", &Animal::name).method("speak", &Animal::speak);
//     auto dogs = std::make_shared<lumo::JsTypedClass<Dog>>();
//     dogs->base(animals).method("speak", &Dog::speak);  // found before Animal's
template <class T>
class JsTypedClass : public __implementation::JsClass {
public:
    // Replaces a method of the same name and kind. `parameterNames` appear in argument errors.
    template <class Callable>
    JsTypedClass& method(const std::string& name, Callable callable,
                         std::vector<std::string> parameterNames = {});
    // Searched after this class, in the order added. Base is T itself or a base class of it.
    template <class Base>
    JsTypedClass& base(std::shared_ptr<JsTypedClass<Base>> baseClass);

private:
    template <class U>
    friend class JsTypedClass;
    friend class JsTypedObject<T>;

    // For instances of Derived, which this class sees as T.
    template <class Derived>
    static InvokeDispatcher invokerFor(std::shared_ptr<JsTypedClass> jsClass);
    template <class Derived>
    static SubscriptionDispatcher subscriberFor(std::shared_ptr<JsTypedClass> jsClass);
};

// One native instance answering requests through its class; register it with addObject.
//     context->addObject("rex", std::make_shared<lumo::JsTypedObject<Dog>>(dogs, rex));
template <class T>
class JsTypedObject : public JsObject {
public:
    JsTypedObject(std::shared_ptr<JsTypedClass<T>> typedClass, std::shared_ptr<T> nativeInstance);

    std::shared_ptr<void> getInstance() override;
    const std::shared_ptr<T>& getNative() const;

private:
    std::shared_ptr<T> native;
};

}  // namespace lumo

#include "lumo/detail/typed-inl.hpp"
#include "lumo/detail/typed.hpp"
