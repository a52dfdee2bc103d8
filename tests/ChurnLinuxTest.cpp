// While processes start and end as fast as the machine allows, a program that keeps running is
// found by every query, and a name that never runs is never found, by the detector and by the
// process-control library alike.

#include "support/ChildProcess.h"

#include <install/platformutil/DetectRunningProcess.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>
#include <zv/processcontrol.h>

namespace {

using install::platformutil::createDetectRunningProcessStrategy;

constexpr auto churnTime = std::chrono::seconds(10);
constexpr int queryThreads = 8;

// One thread forks without pause while eight others query. They share only the stop flag and the
// atomic tallies, so failures are counted inside the threads and checked once all have ended.
TEST(Churn, NoFalseAnswerWhileProcessesComeAndGo) {
    const zvrpf::test::TemporaryDirectory directory;
    // Declared after the directory, so the child object is destroyed before the folder that holds
    // its executable.
    const zvrpf::test::ChildProcess longLived(
        directory.copyFixture("zvrpf-churn-long-lived-helper"));

    std::atomic<bool> stop{false};
    std::atomic<long> spawned{0};
    std::thread spawner([&] {
        while (!stop) {
            const pid_t child = ::fork();
            // The child of a threaded process leaves at once through _exit, which runs no exit
            // handlers and flushes no stdio buffers copied from the parent.
            if (child == 0) {
                ::_exit(EXIT_SUCCESS);
            }
            // Each child is reaped before the next fork, so zombies do not pile up. A failed fork
            // returns -1, is not counted and is simply tried again.
            if (child > 0) {
                ::waitpid(child, nullptr, 0);
                ++spawned;
            }
        }
    });

    std::atomic<long> queries{0};
    std::atomic<long> missedRunning{0};
    std::atomic<long> foundMissing{0};
    std::vector<std::thread> queriers;
    for (int t = 0; t < queryThreads; ++t) {
        queriers.emplace_back([&] {
            // Each thread builds its own detectors, so no instance is used by two threads at once.
            const auto running =
                createDetectRunningProcessStrategy(u"zvrpf-churn-long-lived-helper");
            const auto missing = createDetectRunningProcessStrategy(u"zvrpf-churn-never-started");
            const zvpc_selector runningSelector{sizeof runningSelector,
                                                0,
                                                "zvrpf-churn-long-lived-helper",
                                                nullptr,
                                                nullptr,
                                                0,
                                                nullptr,
                                                0};
            const zvpc_selector missingSelector{sizeof missingSelector,
                                                0,
                                                "zvrpf-churn-never-started",
                                                nullptr,
                                                nullptr,
                                                0,
                                                nullptr,
                                                0};
            while (!stop) {
                missedRunning += running->isProcessRunning() ? 0 : 1;
                foundMissing += missing->isProcessRunning() ? 1 : 0;
                std::uint32_t count = 0;
                // The conditional binds last, so an error counts as a miss just as a count of zero
                // does. Below, an error counts against the absent name too.
                missedRunning +=
                    zvpc_count(&runningSelector, &count) == ZVPC_OK && count > 0 ? 0 : 1;
                foundMissing +=
                    zvpc_count(&missingSelector, &count) == ZVPC_OK && count == 0 ? 0 : 1;
                queries += 4;
            }
        });
    }

    std::this_thread::sleep_for(churnTime);
    // The flag must be set before the joins, or the loops would not end. The totals are read after
    // them, when no thread can still add to one.
    stop = true;
    spawner.join();
    for (auto& querier : queriers) {
        querier.join();
    }

    EXPECT_EQ(missedRunning, 0);
    EXPECT_EQ(foundMissing, 0);
    // Without a single spawned process the two zeros above would prove nothing.
    EXPECT_GT(spawned, 0);
    std::printf("churn: %ld queries while %ld processes started and ended\n", queries.load(),
                spawned.load());
}

} // namespace
