#include "restart/ListLock.h"

#include <mutex>

namespace zv::processcontrol {

struct ListLock::State {
    std::mutex mutex;
};

ListLock::ListLock() : state(std::make_unique<State>()) {}

ListLock::~ListLock() = default;

void ListLock::lock() noexcept {
    // A std::mutex throws only for errors a correct program does not make.
    state->mutex.lock();
}

void ListLock::unlock() noexcept {
    state->mutex.unlock();
}

} // namespace zv::processcontrol
