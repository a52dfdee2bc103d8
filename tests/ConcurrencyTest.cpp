// Queries from many threads at once, on one shared detector and on detectors of their own.

#include "support/ChildProcess.h"

#include <install/platformutil/DetectRunningProcess.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using install::platformutil::createDetectRunningProcessStrategy;

TEST(Concurrency, ThreadsQuerySharedAndOwnDetectors) {
    const zvrpf::test::TemporaryDirectory directory;
    const zvrpf::test::ChildProcess child(directory.copyFixture("zvrpf-t-shared.exe"));
    const auto shared = createDetectRunningProcessStrategy(u"zvrpf-t-shared.exe");

    constexpr int threadCount = 8;
    constexpr int queriesPerThread = 20;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&] {
            const auto own = createDetectRunningProcessStrategy(u"ZVRPF-T-SHARED.EXE");
            const auto missing = createDetectRunningProcessStrategy(u"zvrpf-t-missing.exe");
            for (int i = 0; i < queriesPerThread; ++i) {
                wrong += shared->isProcessRunning() ? 0 : 1;
                wrong += own->isProcessRunning() ? 0 : 1;
                wrong += missing->isProcessRunning() ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
}

} // namespace
