// A user's module library: a host loads it at run time (lumo.load in Node) and its static
// initializer registers the module "shapes" with the process-wide manager.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lumo/lumo.hpp"

namespace {

using lumo::json;
using Callback = lumo::JsCallingContext::Function;

constexpr double pi = 3.14159265358979323846;

class Shape {
public:
    explicit Shape(std::string name) : label(std::move(name)) {}
    virtual ~Shape() = default;
    virtual std::string kind() const = 0;
    virtual double area() const = 0;
    const std::string& name() const { return label; }
    // Found through the base class by every kind of shape.
    std::string describe() const {
        return label + " is a " + kind() + " of area " + lumo::vsprintf("%.2f", area());
    }

private:
    std::string label;
};

class Circle : public Shape {
public:
    Circle(std::string name, double r) : Shape(std::move(name)), radius(r) {}
    std::string kind() const override { return "circle"; }
    double area() const override { return pi * radius * radius; }
    double circumference() const { return 2 * pi * radius; }

private:
    double radius;
};

class Square : public Shape {
public:
    Square(std::string name, double s) : Shape(std::move(name)), side(s) {}
    std::string kind() const override { return "square"; }
    double area() const override { return side * side; }
    double diagonal() const { return side * std::sqrt(2.0); }

private:
    double side;
};

double hypot(double a, double b) {
    return std::hypot(a, b);
}

// The same, answered from a pool thread.
lumo::subscription<double> hypotLater(double a, double b) {
    using Later = lumo::subscription<double>;
    return Later([a, b](Later::ResolveCallback resolve, Later::Reject) {
        lumo::executor::asynchronous()->run([a, b, resolve] { resolve(std::hypot(a, b)); });
    });
}

// Calls back into the host from a pool thread, once for each x from `from` to `to`.
lumo::subscription<json> tabulate(int from, int to, Callback f) {
    using Later = lumo::subscription<json>;
    const auto caller = std::this_thread::get_id();
    return Later([=](Later::ResolveCallback resolve, Later::Reject reject) {
        lumo::executor::asynchronous()->run([=] {
            try {
                json values = json::array();
                for (int x = from; x <= to; ++x) values.push_back(f(x));
                resolve(json{{"values", values},
                             {"calledFromAnotherThread", std::this_thread::get_id() != caller}});
            } catch (std::exception& error) {
                reject(error);
            }
        });
    });
}

// A native callable for the host to keep and call.
Callback scaler(double factor) {
    return [factor](const json& args) {
        const json& x = args.is_array() && !args.empty() ? args.at(0) : args;
        return json(factor * x.get<double>());
    };
}

// A result that never comes, given up after `milliseconds`.
lumo::subscription<std::string> never(int milliseconds) {
    using Never = lumo::subscription<std::string>;
    Never pending([](Never::ResolveCallback, Never::Reject) {});
    pending.withTimeout(std::chrono::milliseconds(milliseconds));
    return pending;
}

void registerShapes() {
    auto shapes = std::make_shared<lumo::JsTypedClass<Shape>>();
    shapes->method("name", &Shape::name)
        .method("kind", &Shape::kind)
        .method("area", &Shape::area)
        .method("describe", &Shape::describe);
    auto circles = std::make_shared<lumo::JsTypedClass<Circle>>();
    circles->base(shapes).method("circumference", &Circle::circumference);
    auto squares = std::make_shared<lumo::JsTypedClass<Square>>();
    squares->base(shapes).method("diagonal", &Square::diagonal);

    // Made in the calling host environment's context, where the host reaches it by name.
    auto make = [circles, squares](const std::string& kind, const std::string& name, double size) {
        if (!(size > 0)) throw std::invalid_argument("size must be positive");
        auto context = lumo::JsCallingContext::current();
        if (!context) throw std::logic_error("no calling context");
        if (kind == "circle") {
            context->addObject(name, std::make_shared<lumo::JsTypedObject<Circle>>(
                                         circles, std::make_shared<Circle>(name, size)));
        } else if (kind == "square") {
            context->addObject(name, std::make_shared<lumo::JsTypedObject<Square>>(
                                         squares, std::make_shared<Square>(name, size)));
        } else {
            throw std::invalid_argument("unknown shape kind '" + kind + "'");
        }
        return name;
    };

    lumo::JsModuleManager::getJsModuleManager()
        ->createModule("shapes")
        ->addTypedFunction("hypot", &hypot, {"a", "b"}, "The hypotenuse of legs a and b.")
        ->addTypedFunction("hypotLater", &hypotLater, {"a", "b"},
                           "The hypotenuse, computed on a pool thread.")
        ->addTypedFunction("tabulate", &tabulate, {"from", "to", "f"},
                           "[f(from), ..., f(to)], f called from a pool thread.")
        ->addTypedFunction("scaler", &scaler, {"factor"}, "A function multiplying by factor.")
        ->addTypedFunction("never", &never, {"milliseconds"},
                           "Never settles; times out after milliseconds.")
        ->addTypedFunction("make", make, {"kind", "name", "size"},
                           "Makes a circle or square object named name.");
}

// Runs inside the host's load of the library, where an exception that escaped would end the
// host's process: reported instead, the library loads without its module.
const bool registered = [] {
    try {
        registerShapes();
        return true;
    } catch (const std::exception& error) {
        lumo::JsModuleManager::getJsModuleManager()->removeModule("shapes");
        std::fprintf(stderr, "shapes_module: the module 'shapes' is not registered: %s\n",
                     error.what());
        return false;
    }
}();

}  // namespace
