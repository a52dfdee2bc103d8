#pragma once

// A lock for the restart list, which callers may share between threads. The platform's own
// lock, held through a pointer: in the static builds that installers link, std::mutex would pull
// in a constructor that runs at load time.

#include <memory>

namespace zv::processcontrol {

class ListLock {
public:
    ListLock();
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;
    ListLock(ListLock&&) = delete;
    ListLock& operator=(ListLock&&) = delete;
    ~ListLock();

    void lock() noexcept;
    void unlock() noexcept;

private:
    struct State;
    std::unique_ptr<State> state;
};

} // namespace zv::processcontrol
