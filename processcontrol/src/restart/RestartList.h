#pragma once

// The list behind the C interface's zvpc_restart_list handle. Callers may share one between
// threads, so every close adds its records, and every restart takes them, under the lock.

#include "restart/ListLock.h"
#include "restart/Restart.h"

#include <iterator>
#include <mutex>
#include <vector>

struct zvpc_restart_list {
public:
    // Throws std::bad_alloc, leaving the list as it was.
    void add(std::vector<zv::processcontrol::RestartRecord>& records) {
        const std::lock_guard<zv::processcontrol::ListLock> guard(lock);
        list.insert(list.end(), std::make_move_iterator(records.begin()),
                    std::make_move_iterator(records.end()));
    }

    // Each record is taken once, however many restarts run at the same time.
    std::vector<zv::processcontrol::RestartRecord> take() noexcept {
        std::vector<zv::processcontrol::RestartRecord> taken;
        const std::lock_guard<zv::processcontrol::ListLock> guard(lock);
        taken.swap(list);
        return taken;
    }

private:
    zv::processcontrol::ListLock lock;
    std::vector<zv::processcontrol::RestartRecord> list;
};
