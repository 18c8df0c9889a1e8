#include "platform/local_time.hpp"

namespace lumo::detail::platform {

bool toLocalTime(std::int64_t seconds, std::tm& local) {
    const auto time = static_cast<std::time_t>(seconds);
    // localtime_r: the plain form shares one result between all threads.
    return localtime_r(&time, &local) != nullptr;
}

}  // namespace lumo::detail::platform
