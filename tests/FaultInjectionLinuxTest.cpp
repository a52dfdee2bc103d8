// Out of memory at every allocation the factory and a query make: the exception reaches the
// caller, no memory or descriptor is left behind, and the detector answers correctly afterwards.
// The process-control library's calls report it as an error code instead. operator new is
// replaced for the whole program, so the libraries' allocations fail too.

#include "support/OwnProgram.h"

#include <install/platformutil/DetectRunningProcess.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include <zv/processcontrol.h>

namespace {

// The allocation that makes this reach zero fails; at zero or below nothing fails.
std::atomic<long> allocationsUntilFailure{0};
std::atomic<bool> failed{false};
std::atomic<long> liveAllocations{0};

void* allocate(std::size_t size) {
    if (allocationsUntilFailure.load() > 0 && allocationsUntilFailure.fetch_sub(1) == 1) {
        failed = true;
        throw std::bad_alloc();
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    ++liveAllocations;
    return memory;
}

void release(void* memory) noexcept {
    if (memory != nullptr) {
        --liveAllocations;
        std::free(memory);
    }
}

} // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* memory) noexcept {
    release(memory);
}
void operator delete[](void* memory) noexcept {
    release(memory);
}
void operator delete(void* memory, std::size_t /*size*/) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::size_t /*size*/) noexcept {
    release(memory);
}

namespace {

using install::platformutil::createDetectRunningProcessStrategy;
using install::platformutil::DetectRunningProcess;

// Fails the k-th allocation from now on; disarm() says whether it happened.
void failAllocation(long k) {
    failed = false;
    allocationsUntilFailure = k;
}

bool disarm() {
    allocationsUntilFailure = 0;
    return failed;
}

// Counted without operator new, so that counting disturbs nothing.
int openDescriptors() {
    DIR* directory = ::opendir("/proc/self/fd");
    int count = 0;
    while (::readdir(directory) != nullptr) {
        ++count;
    }
    ::closedir(directory);
    return count;
}

// Longer than any small-string buffer, so that copying and converting it allocate.
std::u16string longName() {
    return u"zvrpf-fault-" + std::u16string(40, u'n') + u".exe";
}

TEST(AllocationFailure, FactoryThrowsAndLeaksNothing) {
    const auto name = longName();
    long k = 1;
    for (;; ++k) {
        const long liveBefore = liveAllocations;
        std::unique_ptr<DetectRunningProcess> detector;
        bool threw = false;
        failAllocation(k);
        try {
            detector = createDetectRunningProcessStrategy(name);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        if (!disarm()) {
            ASSERT_NE(detector, nullptr);
            EXPECT_FALSE(detector->isProcessRunning());
            break;
        }
        EXPECT_TRUE(threw) << "allocation " << k;
        EXPECT_EQ(detector, nullptr);
        EXPECT_EQ(liveAllocations, liveBefore) << "allocation " << k;
    }
    EXPECT_GE(k, 3) << "the object and the name's copy both allocate";
    std::printf("factory: %ld allocations failed in turn\n", k - 1);
}

TEST(AllocationFailure, QueryThrowsOrFindsNoSnapshotAndLeaksNothing) {
    const auto detector = createDetectRunningProcessStrategy(zvrpf::test::ownProgramFileName());
    ASSERT_TRUE(detector->isProcessRunning());
    const auto missing = createDetectRunningProcessStrategy(longName());

    for (auto* const query : {detector.get(), missing.get()}) {
        const bool expected = query == detector.get();
        long k = 1;
        bool sawException = false;
        for (;; ++k) {
            const long liveBefore = liveAllocations;
            const int descriptorsBefore = openDescriptors();
            bool answer = !expected;
            bool threw = false;
            failAllocation(k);
            try {
                answer = query->isProcessRunning();
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            if (!disarm()) {
                EXPECT_EQ(answer, expected);
                break;
            }
            sawException = sawException || threw;
            // Out of memory, the snapshot functions take none, as on Windows: "not running".
            EXPECT_TRUE(threw || !answer) << "allocation " << k;
            EXPECT_EQ(liveAllocations, liveBefore) << "allocation " << k;
            EXPECT_EQ(openDescriptors(), descriptorsBefore) << "allocation " << k;
            EXPECT_EQ(query->isProcessRunning(), expected) << "after allocation " << k;
        }
        EXPECT_TRUE(sawException) << "the name's conversion allocates and may throw";
        std::printf("query: %ld allocations failed in turn\n", k - 1);
    }
}

TEST(AllocationFailure, ProcessControlReportsOutOfMemoryAndLeaksNothing) {
    const auto self = zvrpf::test::ownProgramPath().filename().string();
    const zvpc_selector own{
        sizeof own, ZVPC_INCLUDE_CALLER, self.c_str(), nullptr, nullptr, 0, nullptr, 0};
    const std::string missingName = "zvpc-fault-" + std::string(40, 'n');
    const zvpc_selector missing{sizeof missing, 0, missingName.c_str(), nullptr, nullptr, 0,
                                nullptr,        0};
    std::uint32_t found = 0;
    const auto countFound = [](void* context, const zvpc_process* /*process*/) -> int32_t {
        ++*static_cast<std::uint32_t*>(context);
        return 0;
    };
    const zvpc_close_options dryRun{sizeof dryRun, ZVPC_CLOSE_DRY_RUN, 0, nullptr, 0};
    zvpc_close_summary summary{};
    summary.size = sizeof summary;
    std::uint32_t stillRunning = 0;

    struct Call {
        const char* label;
        std::function<zvpc_status()> call;
        std::function<bool()> answeredRight;
    };
    const std::vector<Call> calls{
        {"find",
         [&] {
             found = 0;
             return zvpc_find(&own, countFound, &found, nullptr);
         },
         [&] { return found == 1; }},
        {"close", [&] { return zvpc_close(&own, &dryRun, nullptr, nullptr, &summary); },
         [&] { return summary.would_close == 1; }},
        {"wait", [&] { return zvpc_wait(&missing, 0, &stillRunning); },
         [&] { return stillRunning == 0; }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.label);
        long k = 1;
        for (;; ++k) {
            const long liveBefore = liveAllocations;
            const int descriptorsBefore = openDescriptors();
            failAllocation(k);
            const auto status = call.call();
            if (!disarm()) {
                EXPECT_EQ(status, ZVPC_OK);
                EXPECT_TRUE(call.answeredRight());
                break;
            }
            EXPECT_EQ(status, ZVPC_ERROR_OUT_OF_MEMORY) << "allocation " << k;
            EXPECT_EQ(liveAllocations, liveBefore) << "allocation " << k;
            EXPECT_EQ(openDescriptors(), descriptorsBefore) << "allocation " << k;
        }
        EXPECT_GE(k, 2) << "each call allocates";
        std::printf("process control, %s: %ld allocations failed in turn\n", call.label, k - 1);
    }
}

} // namespace
