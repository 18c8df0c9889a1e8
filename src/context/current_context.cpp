#include <memory>
#include <vector>

#include "lumo/context.hpp"
#include "platform/thread_exit.hpp"

namespace lumo {

namespace platform = detail::platform;

namespace {

using ContextStack = std::vector<std::shared_ptr<JsCallingContext>>;

// Reading the pointer creates nothing; only a push makes the thread's stack.
thread_local ContextStack* threadStack = nullptr;

// At thread exit. Contexts released here may run code that asks for the current context.
void releaseStack(void* stack) {
    std::unique_ptr<ContextStack> owned(static_cast<ContextStack*>(stack));
    ContextStack leaving;
    leaving.swap(*owned);
    threadStack = nullptr;
}

ContextStack& ownStack() {
    if (threadStack) return *threadStack;
    auto made = std::make_unique<ContextStack>();
    platform::releaseAtThreadExit(made.get(), releaseStack);
    threadStack = made.release();
    return *threadStack;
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
