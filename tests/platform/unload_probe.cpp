// A plugin of a host: it links the library, so unloading the plugin unloads the library too.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "lumo/subscription.hpp"

extern "C" __attribute__((visibility("default"))) void startSlowWork(std::atomic<int>* done,
                                                                     int milliseconds) {
    lumo::executor::asynchronous()->run([done, milliseconds] {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        done->fetch_add(1);
    });
}

// Installs the library's timer queue and leaves a call pending there, due in an hour.
extern "C" __attribute__((visibility("default"))) void startLongTimer() {
    lumo::timer_factory::init(std::make_shared<lumo::thread_timer_factory>());
    (void)lumo::timer().start(std::chrono::hours(1), [] {});
}
