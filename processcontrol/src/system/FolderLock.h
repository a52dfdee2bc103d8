#pragma once

// One close at a time per folder, across processes, so that two updaters never close, update and
// start one program twice over. Keyed by the folder's identity, whatever name reached it. Linux:
// an flock on a file named by the key, in a folder of its own under /run/lock for root and under
// $XDG_RUNTIME_DIR (else /tmp) for another user, so that a user's updater and root's do not wait
// for each other (a folder every user could write to would let any user hold every folder);
// Windows: a named mutex, Global\ where the caller may create one, Local\ otherwise.
// Implemented once per platform.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace zv::processcontrol {

class FolderLock {
public:
    // Waits until the lock named by key is this caller's, or until deadline; between tries,
    // heldAlready may say that the caller holds it another way (a restart list that took it in an
    // earlier close), which ends the wait. busy: another held it until the deadline. Null, with
    // busy false, also when the platform gives no place for the lock (then no close waits for
    // another). Throws std::bad_alloc when memory runs out.
    static std::unique_ptr<FolderLock> take(const std::string& key,
                                            std::chrono::steady_clock::time_point deadline,
                                            const std::function<bool()>& heldAlready, bool& busy);

    // Made by take, the only code that knows State.
    struct State;
    FolderLock(std::string key, std::unique_ptr<State> held);
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    FolderLock(FolderLock&&) = delete;
    FolderLock& operator=(FolderLock&&) = delete;
    ~FolderLock(); // lets go of it

    [[nodiscard]] const std::string& key() const noexcept { return name; }

private:
    std::string name;
    std::unique_ptr<State> state;
};

} // namespace zv::processcontrol
