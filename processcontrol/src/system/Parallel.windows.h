#pragma once

// Work spread over a few threads of the system's own, which every build may start (the static
// builds that installers link included). Included after <windows.h>.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <new>
#include <vector>

namespace zv::processcontrol {

// Work shared by a few threads, each taking the next item until none is left.
class ParallelWork {
public:
    ParallelWork(std::size_t items, const std::function<void(std::size_t)>& each)
        : count(items), work(each) {}

    static DWORD WINAPI thread(void* parameter) noexcept {
        static_cast<ParallelWork*>(parameter)->runAll();
        return 0;
    }

    void runAll() noexcept {
        for (std::size_t i = 0; (i = next++) < count;) {
            try {
                work(i);
            } catch (const std::bad_alloc&) {
                failed = true;
            }
        }
    }

    [[nodiscard]] bool hasFailed() const noexcept { return failed; }

private:
    std::size_t count;
    const std::function<void(std::size_t)>& work;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
};

// Runs work(0) to work(count - 1) on up to threadLimit threads, this one included, so that one
// slow item does not keep the others waiting; on this thread alone when no other can be started.
// Throws std::bad_alloc when work did.
inline void inParallel(std::size_t count, const std::function<void(std::size_t)>& work,
                       std::size_t threadLimit = 8) {
    ParallelWork shared(count, work);
    {
        // Joined however this scope is left: they work on what lives here.
        struct Threads {
            Threads() = default;
            Threads(const Threads&) = delete;
            Threads& operator=(const Threads&) = delete;
            Threads(Threads&&) = delete;
            Threads& operator=(Threads&&) = delete;
            ~Threads() {
                for (auto* const thread : handles) {
                    WaitForSingleObject(thread, INFINITE);
                    CloseHandle(thread);
                }
            }
            std::vector<HANDLE> handles;
        } threads;
        threads.handles.reserve(threadLimit);
        for (std::size_t i = 1; i < std::min(count, threadLimit); ++i) {
            HANDLE thread = CreateThread(nullptr, 0, ParallelWork::thread, &shared, 0, nullptr);
            if (thread == nullptr) {
                break;
            }
            threads.handles.push_back(thread);
        }
        shared.runAll();
    }
    if (shared.hasFailed()) {
        throw std::bad_alloc();
    }
}

} // namespace zv::processcontrol
