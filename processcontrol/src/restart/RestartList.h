#pragma once

// The list behind the C interface's zvpc_restart_list handle. Callers may share one between
// threads, so every close adds its records, and every restart takes them, under the lock. A
// close over a folder leaves the folder's lock with the list, so that no other updater's close
// takes the folder until the programs it closed have been started again.

#include "restart/ListLock.h"
#include "restart/Restart.h"
#include "system/FolderLock.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zv::processcontrol {

// A folder's lock that a list keeps. Another close of that folder in this process, with any list
// or none, belongs to the same update and goes ahead: only other processes wait for it.
class KeptFolderLock {
public:
    // Throws std::bad_alloc, letting go of the lock.
    explicit KeptFolderLock(std::unique_ptr<FolderLock> held) : lock(std::move(held)) {
        const std::lock_guard<ListLock> guard(registry().lock);
        ++registry().keys[lock->key()];
    }
    KeptFolderLock(const KeptFolderLock&) = delete;
    KeptFolderLock& operator=(const KeptFolderLock&) = delete;
    KeptFolderLock(KeptFolderLock&&) = delete;
    KeptFolderLock& operator=(KeptFolderLock&&) = delete;
    ~KeptFolderLock() {
        const std::lock_guard<ListLock> guard(registry().lock);
        const auto kept = registry().keys.find(lock->key());
        if (kept != registry().keys.end() && --kept->second == 0) {
            registry().keys.erase(kept);
        }
    }

    [[nodiscard]] const std::string& key() const noexcept { return lock->key(); }

    static bool keptHere(const std::string& key) {
        const std::lock_guard<ListLock> guard(registry().lock);
        return registry().keys.count(key) != 0;
    }

private:
    struct Registry {
        ListLock lock; // not std::mutex, as the list's own lock says
        std::map<std::string, std::size_t> keys;
    };
    static Registry& registry() {
        static Registry kept;
        return kept;
    }

    std::unique_ptr<FolderLock> lock;
};

} // namespace zv::processcontrol

struct zvpc_restart_list {
public:
    // Adds the records of processes the list does not hold yet (by ID and start time), however
    // many closes recorded them, and keeps the folders' locks. Throws std::bad_alloc,
    // leaving the list as it was.
    void add(std::vector<zv::processcontrol::RestartRecord>& records,
             std::vector<std::unique_ptr<zv::processcontrol::FolderLock>> folderLocks = {}) {
        std::vector<std::unique_ptr<zv::processcontrol::KeptFolderLock>> kept;
        for (auto& folderLock : folderLocks) {
            if (folderLock != nullptr) {
                kept.push_back(
                    std::make_unique<zv::processcontrol::KeptFolderLock>(std::move(folderLock)));
            }
        }
        add(records, std::move(kept));
    }

    // The same with locks that a list kept already, as taken from one.
    void add(std::vector<zv::processcontrol::RestartRecord>& records,
             std::vector<std::unique_ptr<zv::processcontrol::KeptFolderLock>> kept) {
        const std::lock_guard<zv::processcontrol::ListLock> guard(lock);
        locks.reserve(locks.size() + kept.size());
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
        std::move(kept.begin(), kept.end(), std::back_inserter(locks));
    }

    struct Taken {
        std::vector<zv::processcontrol::RestartRecord> records;
        // Let go of once the records have been started again.
        std::vector<std::unique_ptr<zv::processcontrol::KeptFolderLock>> locks;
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
    std::vector<std::unique_ptr<zv::processcontrol::KeptFolderLock>> locks;
};
