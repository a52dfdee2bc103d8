#pragma once

// The list behind the C interface's zvpc_restart_list handle. Callers may share one between
// threads, so every close adds its records, and every restart takes them, under the lock. A
// close over a folder leaves the folder's lock with the list, so that no other close takes the
// folder until the programs it closed have been started again.

#include "restart/ListLock.h"
#include "restart/Restart.h"
#include "system/FolderLock.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct zvpc_restart_list {
public:
    // Adds the records of processes the list does not hold yet (by ID and start time), however
    // many closes recorded them, and keeps the folders' locks. Throws std::bad_alloc,
    // leaving the list as it was.
    void add(std::vector<zv::processcontrol::RestartRecord>& records,
             std::vector<std::unique_ptr<zv::processcontrol::FolderLock>> folderLocks = {}) {
        const std::lock_guard<zv::processcontrol::ListLock> guard(lock);
        locks.reserve(locks.size() + folderLocks.size());
        list.reserve(list.size() + records.size());
        std::set<std::pair<std::uint32_t, std::uint64_t>> known;
        for (const auto& earlier : list) {
            known.emplace(earlier.pid, earlier.startTime);
        }
        for (auto& record : records) {
            if (known.emplace(record.pid, record.startTime).second) {
                list.push_back(std::move(record));
            }
        }
        for (auto& folderLock : folderLocks) {
            if (folderLock != nullptr) {
                locks.push_back(std::move(folderLock));
            }
        }
    }

    // Whether a close into this list took the folder's lock and keeps it.
    bool holdsLock(const std::string& key) {
        const std::lock_guard<zv::processcontrol::ListLock> guard(lock);
        return std::any_of(locks.begin(), locks.end(),
                           [&](const auto& held) { return held->key() == key; });
    }

    struct Taken {
        std::vector<zv::processcontrol::RestartRecord> records;
        // Let go of once the records have been started again.
        std::vector<std::unique_ptr<zv::processcontrol::FolderLock>> locks;
    };

    // Each record is taken once, however many restarts run at the same time.
    Taken take() noexcept {
        Taken taken;
        const std::lock_guard<zv::processcontrol::ListLock> guard(lock);
        taken.records.swap(list);
        taken.locks.swap(locks);
        return taken;
    }

private:
    zv::processcontrol::ListLock lock;
    std::vector<zv::processcontrol::RestartRecord> list;
    std::vector<std::unique_ptr<zv::processcontrol::FolderLock>> locks;
};
