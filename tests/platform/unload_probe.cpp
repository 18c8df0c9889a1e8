// A plugin of a host: it links the library, so unloading the plugin unloads the library too.
#include <atomic>
#include <chrono>
#include <thread>

#include "lumo/subscription.hpp"

extern "C" __attribute__((visibility("default"))) void startSlowWork(std::atomic<int>* done,
                                                                     int milliseconds) {
    lumo::executor::asynchronous()->run([done, milliseconds] {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        done->fetch_add(1);
    });
}
