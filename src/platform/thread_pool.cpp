// Stand-in until the real pool lands: one detached thread per task.
#include "platform/thread_pool.hpp"

#include <memory>
#include <thread>

namespace lumo::detail::platform {

std::future<void> runOnPool(std::function<void()> task) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    std::thread([task = std::move(task), done] {
        try {
            task();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    }).detach();
    return future;
}

}  // namespace lumo::detail::platform
