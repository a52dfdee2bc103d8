#include "restart/ListLock.h"

#include <windows.h>

namespace zv::processcontrol {

struct ListLock::State {
    SRWLOCK lock = SRWLOCK_INIT;
};

ListLock::ListLock() : state(std::make_unique<State>()) {}

ListLock::~ListLock() = default;

void ListLock::lock() noexcept {
    AcquireSRWLockExclusive(&state->lock);
}

void ListLock::unlock() noexcept {
    ReleaseSRWLockExclusive(&state->lock);
}

} // namespace zv::processcontrol
