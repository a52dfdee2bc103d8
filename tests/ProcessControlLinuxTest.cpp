// Closing on Linux, where every process can be asked with SIGTERM: what each kind of process
// comes to, a replaced executable, names the kernel cuts, the hold that keeps a signal from
// reaching a process that took a found one's ID, a caller short of descriptors, and folders
// longer than PATH_MAX.

#include "support/ChildProcess.h"
#include "support/ProcessControl.h"

#include <gtest/gtest.h>

#include <Platform.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <zv/processcontrol.h>

namespace {

using zvrpf::test::ChildProcess;
using zvrpf::test::closeProcesses;
using zvrpf::test::findProcesses;
using zvrpf::test::TemporaryDirectory;

constexpr auto closed = static_cast<std::uint32_t>(ZVPC_OUTCOME_CLOSED);
constexpr auto forced = static_cast<std::uint32_t>(ZVPC_OUTCOME_FORCED);
constexpr auto stillRunning = static_cast<std::uint32_t>(ZVPC_OUTCOME_STILL_RUNNING);

// Lowers the descriptor limit and fills it, so that exactly `free` descriptors are left, until
// destroyed. Nothing in between may open a descriptor of its own, not even a test assertion's.
class DescriptorShortage {
public:
    explicit DescriptorShortage(int free) {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        // Small, so that filling it is quick; above every descriptor open now.
        constexpr rlim_t limit = 256;
        rlimit lowered = saved;
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int descriptor = ::dup(STDIN_FILENO); descriptor >= 0;
             descriptor = ::dup(STDIN_FILENO)) {
            filled.push_back(descriptor);
        }
        for (int i = 0; i < free && !filled.empty(); ++i) {
            ::close(filled.back());
            filled.pop_back();
        }
    }
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;
    ~DescriptorShortage() {
        for (const int descriptor : filled) {
            ::close(descriptor);
        }
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }

private:
    rlimit saved{};
    std::vector<int> filled;
};

// Every name starts with "zvpc-l" so that no other test program runs it at the same time.
TEST(ProcessControlLinux, ClosesWhatHearsSigtermAndForcesWhatDoesNot) {
    const TemporaryDirectory directory;
    ChildProcess polite(directory.copyFixture("zvpc-l-polite"));
    const auto result = closeProcesses("zvpc-l-polite", nullptr, 0, 10000);
    ASSERT_EQ(result.status, ZVPC_OK);
    ASSERT_EQ(result.processes.size(), 1U);
    EXPECT_EQ(result.processes.front().outcome, closed);
    EXPECT_EQ(result.processes.front().process.pid, polite.pid());
    EXPECT_EQ(result.summary.closed, 1U);
    EXPECT_EQ(result.summary.running, 0U);
    EXPECT_TRUE(polite.hasExited());

    ChildProcess deaf(directory.copyFixture("zvpc-l-deaf"), {"--ignore-term"});
    const auto unforced = closeProcesses("zvpc-l-deaf", nullptr, 0, 300);
    ASSERT_EQ(unforced.processes.size(), 1U);
    EXPECT_EQ(unforced.processes.front().outcome, stillRunning);
    EXPECT_EQ(unforced.summary.running, 1U);
    EXPECT_FALSE(deaf.hasExited());

    const auto withForce = closeProcesses("zvpc-l-deaf", nullptr, ZVPC_CLOSE_FORCE, 300);
    ASSERT_EQ(withForce.processes.size(), 1U);
    EXPECT_EQ(withForce.processes.front().outcome, forced);
    EXPECT_EQ(withForce.summary.running, 0U);
    EXPECT_TRUE(deaf.hasExited());
}

TEST(ProcessControlLinux, FindsAndClosesAReplacedExecutableInsideItsFolder) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto program = directory.path() / "app" / "zvpc-l-deleted";
    std::filesystem::copy_file(directory.copyFixture("zvpc-l-deleted"), program);
    ChildProcess child(program);
    std::filesystem::remove(program);

    const auto folder = (directory.path() / "app").string();
    const auto found = findProcesses("zvpc-l-deleted", folder.c_str());
    ASSERT_EQ(found.processes.size(), 1U);
    EXPECT_EQ(found.processes.front().path, program.string());

    const auto result = closeProcesses(nullptr, folder.c_str(), 0, 10000);
    ASSERT_EQ(result.processes.size(), 1U);
    EXPECT_EQ(result.processes.front().outcome, closed);
}

TEST(ProcessControlLinux, NamesLongerThanTheKernelKeepsMatchWhole) {
    const TemporaryDirectory directory;
    ChildProcess child(directory.copyFixture("zvpc-l-a-name-the-kernel-cuts"));
    EXPECT_EQ(findProcesses("ZVPC-L-a-name-the-kernel-cuts", nullptr).processes.size(), 1U);
    EXPECT_TRUE(findProcesses("zvpc-l-a-name-", nullptr).processes.empty());
    EXPECT_TRUE(findProcesses("zvpc-l-a-name-the-kernel", nullptr).processes.empty());
}

TEST(ProcessControlLinux, AHoldChecksTheStartTimeAndSignalsNothing) {
    const TemporaryDirectory directory;
    ChildProcess child(directory.copyFixture("zvpc-l-identity"));
    const auto found = findProcesses("zvpc-l-identity", nullptr);
    ASSERT_EQ(found.processes.size(), 1U);
    const auto& process = found.processes.front();

    // The same ID with another start time is another process: never held, never signalled.
    using zv::processcontrol::HeldProcess;
    HeldProcess stale;
    EXPECT_EQ(stale.take(process.pid, process.startTime + 1), HeldProcess::Result::gone);
    HeldProcess earlier;
    EXPECT_EQ(earlier.take(process.pid, process.startTime - 1), HeldProcess::Result::gone);
    EXPECT_FALSE(child.hasExited());

    HeldProcess held;
    ASSERT_EQ(held.take(process.pid, process.startTime), HeldProcess::Result::done);
    EXPECT_FALSE(held.hasEnded());
    child.stop();
    // Reaped, and its ID free for another process: the hold still speaks of this one only.
    EXPECT_TRUE(held.hasEnded());
    EXPECT_EQ(held.askToClose(), HeldProcess::Result::gone);
}

// A process that could not be read for want of a descriptor may be the one asked about: the
// answer is an error, never "none runs".
TEST(ProcessControlLinux, ACallerShortOfDescriptorsNeverHearsThatNoneRuns) {
    const TemporaryDirectory directory;
    ChildProcess child(directory.copyFixture("zvpc-l-fds"));
    ChildProcess longName(directory.copyFixture("zvpc-l-fds-a-name-the-kernel-cuts"));
    const auto folder = directory.path().string();
    struct Case {
        const char* name;
        const char* folder;
    };
    for (const Case& selected :
         {Case{"zvpc-l-fds", nullptr}, Case{"zvpc-l-fds-a-name-the-kernel-cuts", nullptr},
          Case{"zvpc-l-fds", folder.c_str()}}) {
        for (int free = 0; free <= 4; ++free) {
            SCOPED_TRACE(std::string(selected.name) + (selected.folder ? " under folder" : "") +
                         ", free descriptors: " + std::to_string(free));
            const zvpc_selector selector{sizeof selector, 0, selected.name, selected.folder};
            std::uint32_t counted = 0;
            std::uint32_t waited = 0;
            std::uint32_t found = 0;
            zvpc_status countStatus = ZVPC_OK;
            zvpc_status waitStatus = ZVPC_OK;
            zvpc_status findStatus = ZVPC_OK;
            {
                const DescriptorShortage shortage(free);
                countStatus = zvpc_count(&selector, &counted);
                waitStatus = zvpc_wait(&selector, 0, &waited);
                findStatus = zvpc_find(
                    &selector,
                    [](void* context, const zvpc_process* /*process*/) -> int32_t {
                        ++*static_cast<std::uint32_t*>(context);
                        return 0;
                    },
                    &found, nullptr);
            }
            for (const auto& [status, count] :
                 {std::pair{countStatus, counted}, std::pair{waitStatus, waited},
                  std::pair{findStatus, found}}) {
                if (status == ZVPC_OK) {
                    EXPECT_EQ(count, 1U);
                } else {
                    EXPECT_EQ(status, ZVPC_ERROR_OUT_OF_DESCRIPTORS);
                }
            }
        }
    }
}

// More targets than free descriptors: they are held and closed in turns, and none is said to
// have ended unless it did.
TEST(ProcessControlLinux, ClosesMoreProcessesThanItCanHoldAtOnce) {
    constexpr std::size_t processCount = 40;
    const TemporaryDirectory directory;
    const auto polite = directory.copyFixture("zvpc-l-many");
    const auto deaf = directory.copyFixture("zvpc-l-many-deaf");
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (std::size_t i = 0; i < processCount; ++i) {
        children.push_back(std::make_unique<ChildProcess>(polite));
        children.push_back(
            std::make_unique<ChildProcess>(deaf, std::vector<std::string>{"--ignore-term"}));
    }

    struct Case {
        const char* name;
        std::uint32_t flags;
        std::uint32_t timeoutMs;
        std::uint32_t expectedClosed;
        std::uint32_t expectedForced;
    };
    for (const Case& request : {Case{"zvpc-l-many", 0, 20000, processCount, 0},
                                Case{"zvpc-l-many-deaf", ZVPC_CLOSE_FORCE, 300, 0, processCount}}) {
        SCOPED_TRACE(request.name);
        zvrpf::test::CloseResult result;
        {
            const DescriptorShortage shortage(8);
            zvpc_close_summary summary{};
            summary.size = sizeof summary;
            const zvpc_selector selector{sizeof selector, 0, request.name, nullptr};
            const zvpc_close_options options{sizeof options, request.flags, request.timeoutMs};
            result.status = zvpc_close(&selector, &options, nullptr, nullptr, &summary);
            result.summary = summary;
        }
        ASSERT_EQ(result.status, ZVPC_OK);
        EXPECT_EQ(result.summary.closed, request.expectedClosed);
        EXPECT_EQ(result.summary.forced, request.expectedForced);
        EXPECT_EQ(result.summary.gone, 0U);
        EXPECT_EQ(result.summary.running, 0U);
    }
    for (const auto& child : children) {
        EXPECT_TRUE(child->hasExited());
    }
}

// A folder whose resolved path is longer than PATH_MAX, made one level at a time below open
// directories, since no path call takes it whole.
class DeepFolder {
public:
    explicit DeepFolder(const std::filesystem::path& base) : path(base.string()) {
        const std::string component(200, 'd');
        levels.push_back(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        while (path.size() <= PATH_MAX) {
            ::mkdirat(levels.back(), component.c_str(), 0700);
            levels.push_back(
                ::openat(levels.back(), component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            path += "/" + component;
        }
        // A link back up, so that the resolution follows a symlink and a "..".
        ::symlinkat("..", levels.back(), "up");
    }
    DeepFolder(const DeepFolder&) = delete;
    DeepFolder& operator=(const DeepFolder&) = delete;
    ~DeepFolder() {
        ::unlinkat(levels.back(), "up", 0);
        const std::string component(200, 'd');
        for (std::size_t level = levels.size() - 1; level > 0; --level) {
            ::close(levels[level]);
            ::unlinkat(levels[level - 1], component.c_str(), AT_REMOVEDIR);
        }
        ::close(levels.front());
    }

    std::string path;

private:
    std::vector<int> levels;
};

TEST(ProcessControlLinux, FoldersLongerThanPathMaxResolve) {
    const TemporaryDirectory directory;
    const DeepFolder deep(directory.path());
    ASSERT_GT(deep.path.size(), static_cast<std::size_t>(PATH_MAX));
    struct Case {
        std::string folder;
        zvpc_status expected;
    };
    for (const auto& [folder, expected] :
         {Case{deep.path, ZVPC_OK}, Case{deep.path + "/", ZVPC_OK},
          Case{deep.path + "/up/./" + std::string(200, 'd') + "/up", ZVPC_OK},
          Case{deep.path + "/missing", ZVPC_ERROR_FOLDER_NOT_FOUND}}) {
        SCOPED_TRACE(folder.size());
        const zvpc_selector selector{sizeof selector, 0, "zvpc-l-deep", folder.c_str()};
        std::uint32_t count = 1;
        EXPECT_EQ(zvpc_count(&selector, &count), expected);
        if (expected == ZVPC_OK) {
            EXPECT_EQ(count, 0U);
        }
    }
}

} // namespace
