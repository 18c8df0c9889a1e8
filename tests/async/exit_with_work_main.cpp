// Returns from main while asynchronous work and a timer callback are still running: the
// library must wait for them at unload, and neither crash nor hang.
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "lumo/subscription.hpp"

namespace {

void say(const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main() {
    using namespace std::chrono_literals;
    lumo::timer_factory::init(std::make_shared<lumo::thread_timer_factory>());

    // Work that, once done, launches more work while the library is already draining.
    auto work = lumo::executor::asynchronous()->subscription([] {
        std::this_thread::sleep_for(300ms);
        say("work finished");
    });
    work.then([] {
        lumo::executor::asynchronous()
            ->subscription([] {
                std::this_thread::sleep_for(100ms);
                say("follow-up finished");
            })
            .start();
    });
    work.start();

    // Work that fails is lost, and is over all the same: unload must not wait for it.
    auto executor = lumo::executor::asynchronous();
    executor->run([] { throw 7; });
    executor->run([] { throw std::runtime_error("lost"); });
    executor->run(std::function<void()>());

    // A timer whose callback is still running when main returns.
    std::promise<void> callbackStarted;
    lumo::timer timer;
    auto fired = timer.start(1ms, [&callbackStarted] {
        callbackStarted.set_value();
        std::this_thread::sleep_for(200ms);
        say("timer callback finished");
    });
    callbackStarted.get_future().wait();

    say("main returns");
    return 0;
}
