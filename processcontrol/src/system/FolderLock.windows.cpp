#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// <sddl.h> needs the types of <windows.h> first.
#include <sddl.h>

// They need <windows.h> first.
#include "system/FolderLock.h"
#include "system/WindowsHandle.h"

#include <algorithm>
#include <memory>
#include <string>

namespace zv::processcontrol {
namespace {

// Often enough that a close that frees the folder is followed at once.
constexpr DWORD retryMs = 50;

// Every signed-in user may wait for the lock and let go of it; the system and administrators
// may do anything with it.
constexpr wchar_t lockAccess[] = L"D:(A;;0x100001;;;AU)(A;;GA;;;SY)(A;;GA;;;BA)";

// A mutex belongs to the thread that took it, and a close's lock may outlive the call that took
// it (a restart list keeps it until the restart, which another thread may make): a thread of its
// own takes it and lets go of it when told. Should the process end, the system gives it up.
struct Keeper {
    std::wstring name;
    Handle taken{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    Handle release{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    Handle thread;
    bool owns = false; // written by the thread before it sets taken

    static DWORD WINAPI run(void* parameter) noexcept {
        auto& keeper = *static_cast<Keeper*>(parameter);
        const Handle mutex(keeper.open());
        const HANDLE both[] = {keeper.release.get(), mutex.get()};
        // Waited for until told to stop, which the caller does at its deadline.
        const DWORD woke =
            mutex.isValid() ? WaitForMultipleObjects(2, both, FALSE, INFINITE) : WAIT_FAILED;
        keeper.owns = woke == WAIT_OBJECT_0 + 1 || woke == WAIT_ABANDONED_0 + 1;
        SetEvent(keeper.taken.get());
        if (keeper.owns) {
            WaitForSingleObject(keeper.release.get(), INFINITE);
            ReleaseMutex(mutex.get());
        }
        return 0;
    }

    // The mutex in the global namespace, else in the session's.
    [[nodiscard]] HANDLE open() const {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(lockAccess, SDDL_REVISION_1,
                                                                 &descriptor, nullptr) == 0) {
            descriptor = nullptr;
        }
        const std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, &LocalFree);
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
        for (const wchar_t* space : {L"Global\\", L"Local\\"}) {
            const auto full = std::wstring(space) + name;
            if (HANDLE mutex = CreateMutexW(descriptor != nullptr ? &attributes : nullptr, FALSE,
                                            full.c_str())) {
                return mutex;
            }
        }
        return nullptr;
    }
};

} // namespace

struct FolderLock::State {
    Keeper keeper;
};

FolderLock::FolderLock(std::string key, std::unique_ptr<State> held)
    : name(std::move(key)), state(std::move(held)) {}

FolderLock::~FolderLock() {
    SetEvent(state->keeper.release.get());
    WaitForSingleObject(state->keeper.thread.get(), INFINITE);
}

std::unique_ptr<FolderLock> FolderLock::take(const std::string& key,
                                             std::chrono::steady_clock::time_point deadline,
                                             const std::function<bool()>& heldAlready, bool& busy) {
    busy = false;
    auto state = std::make_unique<State>();
    auto& keeper = state->keeper;
    keeper.name = wide("zvprocesscontrol-folder-" + key);
    if (!keeper.taken.isValid() || !keeper.release.isValid()) {
        return nullptr;
    }
    keeper.thread.reset(CreateThread(nullptr, 0, Keeper::run, &keeper, 0, nullptr));
    if (!keeper.thread.isValid()) {
        return nullptr;
    }
    // Stops the thread before its keeper is gone, when the lock is not taken after all.
    const auto giveUp = [&] {
        SetEvent(keeper.release.get());
        WaitForSingleObject(keeper.thread.get(), INFINITE);
    };
    for (;;) {
        if (WaitForSingleObject(keeper.taken.get(), retryMs) == WAIT_OBJECT_0) {
            if (!keeper.owns) {
                giveUp();
                return nullptr; // no mutex could be made: no close waits for another
            }
            return std::make_unique<FolderLock>(key, std::move(state));
        }
        if (heldAlready()) {
            giveUp();
            return nullptr;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Should it take the lock just now, it lets go of it at once.
            giveUp();
            busy = true;
            return nullptr;
        }
    }
}

} // namespace zv::processcontrol
