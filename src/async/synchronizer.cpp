#include "async/async_mutex.hpp"
#include "lumo/subscription.hpp"

namespace lumo::__implementation {

_synchronizer::_synchronizer() {
    detail::asyncMutex.lock();
}

_synchronizer& _synchronizer::operator=(const _synchronizer&) {
    return *this;
}

_synchronizer::~_synchronizer() {
    detail::asyncMutex.unlock();
}

}  // namespace lumo::__implementation
