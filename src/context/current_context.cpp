#include <vector>

#include "lumo/context.hpp"

namespace lumo {

namespace {

using ContextStack = std::vector<std::shared_ptr<JsCallingContext>>;

// Reading the pointer creates nothing; only a push makes the thread's stack.
thread_local ContextStack* threadStack = nullptr;

struct ThreadStackOwner {
    ContextStack stack;
    ThreadStackOwner() { threadStack = &stack; }
    // Contexts released here may run code that asks for the current context.
    ~ThreadStackOwner() {
        ContextStack leaving;
        leaving.swap(stack);
        threadStack = nullptr;
    }
};

ContextStack& ownStack() {
    if (threadStack) return *threadStack;
    thread_local ThreadStackOwner owner;
    return owner.stack;
}

}  // namespace

void JsCallingContext::pushCurrent(std::shared_ptr<JsCallingContext> context) {
    ownStack().push_back(std::move(context));
}

std::shared_ptr<JsCallingContext> JsCallingContext::popCurrent() {
    if (!threadStack || threadStack->empty()) return nullptr;
    std::shared_ptr<JsCallingContext> top = std::move(threadStack->back());
    threadStack->pop_back();
    return top;
}

std::shared_ptr<JsCallingContext> JsCallingContext::current() {
    if (!threadStack || threadStack->empty()) return nullptr;
    return threadStack->back();
}

}  // namespace lumo
