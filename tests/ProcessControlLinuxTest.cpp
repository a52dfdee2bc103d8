// Closing on Linux, where every process can be asked with SIGTERM: what each kind of process
// comes to, copies started again during the close, a replaced executable, names the kernel cuts,
// the hold that keeps a signal from reaching a process that took a found one's ID, a caller short
// of descriptors, and folders longer than PATH_MAX, and starting closed programs again as their
// users.

#include "support/ChildProcess.h"
#include "support/FolderForAnotherUser.posix.h"
#include "support/OwnProgram.h"
#include "support/ProcessControl.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <linux/io_uring.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <walk/Platform.h>
#include <zv/processcontrol.h>

namespace {

using zvrpf::test::ChildProcess;
using zvrpf::test::closeProcesses;
using zvrpf::test::findProcesses;
using zvrpf::test::FindResult;
using zvrpf::test::FolderForAnotherUser;
using zvrpf::test::RestartList;
using zvrpf::test::restartProcesses;
using zvrpf::test::TemporaryDirectory;

constexpr auto closed = static_cast<std::uint32_t>(ZVPC_OUTCOME_CLOSED);
constexpr auto forced = static_cast<std::uint32_t>(ZVPC_OUTCOME_FORCED);
constexpr auto stillRunning = static_cast<std::uint32_t>(ZVPC_OUTCOME_STILL_RUNNING);
constexpr auto respawned = static_cast<std::uint32_t>(ZVPC_OUTCOME_RESPAWNED);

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

// A shell loop and a watchdog start the program again each time it ends. A close by the program's
// name leaves them be, so that a copy still runs at the end: the close says so, with a copy that
// was not there when it began.
TEST(ProcessControlLinux, ACloseReportsTheCopiesThatALoopOrAWatchdogStartsAgain) {
    const TemporaryDirectory directory;
    struct Case {
        const char* name;
        std::filesystem::path starter;
        std::vector<std::string> arguments;
    };
    // The first copy's "ready" reaches the test, which then no longer reads: later copies write
    // nowhere.
    const auto loopApp = directory.copyFixture("zvpc-l-loop-app");
    const std::array<Case, 2> cases{{
        {"zvpc-l-loop-app",
         "/bin/sh",
         {"-c", "while :; do '" + loopApp.string() + "'; exec >/dev/null; done"}},
        {"zvpc-l-watched-app",
         directory.copyFixture("zvpc-l-watchdog"),
         {"--watch", directory.copyFixture("zvpc-l-watched-app").string()}},
    }};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ChildProcess starter(test.starter, test.arguments);
        // Killed first however the case ends: the shell loop would start one copy after another
        // once their input closed.
        const std::unique_ptr<ChildProcess, void (*)(ChildProcess*)> killed(
            &starter, [](ChildProcess* loop) { loop->killWithoutReaping(); });
        const auto first = findProcesses(test.name, nullptr);
        ASSERT_EQ(first.processes.size(), 1U);

        const auto result = closeProcesses(test.name, nullptr, 0, 1000);
        ASSERT_EQ(result.status, ZVPC_OK);
        EXPECT_GT(result.summary.running, 0U);
        EXPECT_GE(result.summary.respawned, 1U);
        bool firstClosed = false;
        bool copyReported = false;
        for (const auto& process : result.processes) {
            const bool isFirst = process.process.pid == first.processes.front().pid;
            firstClosed = firstClosed || (isFirst && process.outcome == closed);
            copyReported = copyReported || (!isFirst && process.outcome == respawned);
        }
        EXPECT_TRUE(firstClosed);
        EXPECT_TRUE(copyReported);
        EXPECT_FALSE(findProcesses(test.name, nullptr).processes.empty());
        EXPECT_FALSE(starter.hasExited());
    }
}

// A watchdog that the close leaves be starts the program again each time force ends it, until the
// wait for the forced ones is over: the copy that runs at the end is the one the close names.
TEST(ProcessControlLinux, AForcedCloseNamesTheCopyThatRunsAtTheEnd) {
    const TemporaryDirectory directory;
    ChildProcess watchdog(directory.copyFixture("zvpc-l-force-watchdog"),
                          {"--watch", directory.copyFixture("zvpc-l-force-watched").string()});

    const auto result = closeProcesses("zvpc-l-force-watched", nullptr, ZVPC_CLOSE_FORCE, 300);
    ASSERT_EQ(result.status, ZVPC_OK);
    EXPECT_GT(result.summary.running, 0U);
    const auto left = findProcesses("zvpc-l-force-watched", nullptr);
    ASSERT_FALSE(left.processes.empty());
    for (const auto& copy : left.processes) {
        SCOPED_TRACE(copy.pid);
        EXPECT_TRUE(std::any_of(
            result.processes.begin(), result.processes.end(), [&](const auto& reported) {
                return reported.process.pid == copy.pid && reported.outcome == respawned;
            }));
    }
    watchdog.killWithoutReaping();
}

// A shell loop starts the program again as the close ends it, while another target, deaf to
// SIGTERM, runs on until the deadline: the copies that come back meanwhile are asked too, within
// the same deadline, rather than left to its end.
TEST(ProcessControlLinux, AsksTheCopiesThatComeBackWhileAnotherTargetHoldsOut) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto folder = (directory.path() / "app").string();
    const auto program = directory.copyFixture("app/zvpc-l-back-early");
    ChildProcess deaf(directory.copyFixture("app/zvpc-l-holds-out"), {"--ignore-term"});
    ChildProcess loop("/bin/sh",
                      {"-c", "while :; do '" + program.string() + "'; exec >/dev/null; done"});

    const auto result = closeProcesses(nullptr, folder.c_str(), 0, 3000);
    ASSERT_EQ(result.status, ZVPC_OK);
    EXPECT_GE(result.summary.closed, 2U) << "no copy that came back was asked";
    EXPECT_GT(result.summary.running, 0U);
    loop.killWithoutReaping();
}

// Shell loops start their programs again as the close ends them, more of them than the caller has
// descriptors for: the look for copies still finds them, with the holds of the ended ones let go,
// or the close fails; it never reads as though none came back.
TEST(ProcessControlLinux, FindsTheCopiesStartedAgainWhenItCannotHoldAllAtOnce) {
    constexpr std::size_t loopCount = 20;
    const TemporaryDirectory directory;
    const auto program = directory.copyFixture("zvpc-l-many-loop");
    std::vector<std::unique_ptr<ChildProcess>> loops;
    for (std::size_t i = 0; i < loopCount; ++i) {
        loops.push_back(std::make_unique<ChildProcess>(
            "/bin/sh", std::vector<std::string>{"-c", "while :; do '" + program.string() +
                                                          "'; exec >/dev/null; done"}));
    }

    for (const int free : {4, 8}) {
        SCOPED_TRACE("free descriptors: " + std::to_string(free));
        zvpc_close_summary summary{};
        summary.size = sizeof summary;
        zvpc_status status = ZVPC_OK;
        {
            const DescriptorShortage shortage(free);
            const zvpc_selector selector{
                sizeof selector, 0, "zvpc-l-many-loop", nullptr, nullptr, 0, nullptr, 0};
            const zvpc_close_options options{sizeof options, 0, 1000, nullptr, 0};
            status = zvpc_close(&selector, &options, nullptr, nullptr, &summary);
        }
        if (status == ZVPC_OK) {
            EXPECT_GT(summary.running, 0U);
            EXPECT_GE(summary.respawned, 1U);
        } else {
            EXPECT_EQ(status, ZVPC_ERROR_OUT_OF_DESCRIPTORS);
        }
    }
    for (const auto& loop : loops) {
        loop->killWithoutReaping();
    }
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
    EXPECT_EQ(findProcesses("zvpc-l-a-name-the-kernel-cuts", nullptr).processes.size(), 1U);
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
    EXPECT_EQ(HeldProcess::askToClose({&held}, zv::processcontrol::Clock::now()),
              std::vector<HeldProcess::Result>{HeldProcess::Result::gone});
}

// The status and count of zvpc_count, zvpc_find and zvpc_wait, opening no descriptor of its own.
std::array<std::pair<zvpc_status, std::uint32_t>, 3>
askCountFindAndWait(const zvpc_selector& selector) {
    std::array<std::pair<zvpc_status, std::uint32_t>, 3> answers{};
    answers[0].first = zvpc_count(&selector, &answers[0].second);
    answers[1].first = zvpc_find(
        &selector,
        [](void* context, const zvpc_process* /*process*/) -> int32_t {
            ++*static_cast<std::uint32_t*>(context);
            return 0;
        },
        &answers[1].second, nullptr);
    answers[2].first = zvpc_wait(&selector, 0, &answers[2].second);
    return answers;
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
            const zvpc_selector selector{sizeof selector, 0, selected.name, selected.folder,
                                         nullptr,         0, nullptr,       0};
            // Asked once with descriptors to spare first: the sanitizers' runtimes need one
            // for a check they then remember.
            askCountFindAndWait(selector);
            std::array<std::pair<zvpc_status, std::uint32_t>, 3> answers;
            {
                const DescriptorShortage shortage(free);
                answers = askCountFindAndWait(selector);
            }
            for (const auto& [status, count] : answers) {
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
            const zvpc_selector selector{sizeof selector, 0, request.name, nullptr,
                                         nullptr,         0, nullptr,      0};
            const zvpc_close_options options{sizeof options, request.flags, request.timeoutMs,
                                             nullptr, 0};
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
        // And a file at the bottom.
        ::close(::openat(levels.back(), "deep.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
    DeepFolder(const DeepFolder&) = delete;
    DeepFolder& operator=(const DeepFolder&) = delete;
    ~DeepFolder() {
        ::unlinkat(levels.back(), "up", 0);
        ::unlinkat(levels.back(), "deep.txt", 0);
        const std::string component(200, 'd');
        for (std::size_t level = levels.size() - 1; level > 0; --level) {
            ::close(levels[level]);
            ::unlinkat(levels[level - 1], component.c_str(), AT_REMOVEDIR);
        }
        ::close(levels.front());
    }

    // The fixture's options that take it to the bottom one level at a time: --chdir each.
    [[nodiscard]] std::vector<std::string> descent() const {
        std::vector<std::string> options{"--chdir", top};
        for (std::size_t level = 1; level < levels.size(); ++level) {
            options.insert(options.end(), {"--chdir", std::string(200, 'd')});
        }
        return options;
    }

    std::string path;

private:
    std::string top{path};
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
        const zvpc_selector selector{sizeof selector, 0, "zvpc-l-deep", folder.c_str(),
                                     nullptr,         0, nullptr,       0};
        std::uint32_t count = 1;
        EXPECT_EQ(zvpc_count(&selector, &count), expected);
        if (expected == ZVPC_OK) {
            EXPECT_EQ(count, 0U);
        }
    }
}

std::uint32_t countOf(const std::vector<zvrpf::test::ClosedProcess>& processes,
                      std::uint32_t outcome) {
    return static_cast<std::uint32_t>(
        std::count_if(processes.begin(), processes.end(),
                      [&](const auto& closedProcess) { return closedProcess.outcome == outcome; }));
}

// An application that started a helper from another folder under another name, which started
// one of its own; and a stranger with the helper's name that the application did not start.
TEST(ProcessControlLinux, ATreeCloseEndsTheHelpersAndSparesStrangers) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    std::filesystem::create_directory(directory.path() / "helpers");
    const auto app = directory.copyFixture("app/zvpc-l-tree-app");
    const auto helper = directory.copyFixture("helpers/zvpc-l-tree-helper");
    const auto grandchild = directory.copyFixture("helpers/zvpc-l-tree-grandchild");
    ChildProcess application(
        app, {"--spawn", helper.string(), "--ignore-term", "--spawn", grandchild.string()});
    ChildProcess stranger(helper);
    const auto folder = (directory.path() / "app").string();

    const auto alone = closeProcesses(nullptr, folder.c_str(), ZVPC_CLOSE_DRY_RUN, 0);
    ASSERT_EQ(alone.processes.size(), 1U);
    EXPECT_EQ(alone.processes.front().process.pid, application.pid());

    const auto tree = findProcesses(nullptr, folder.c_str(), ZVPC_TREE);
    ASSERT_EQ(tree.status, ZVPC_OK);
    std::vector<std::string> names;
    for (const auto& process : tree.processes) {
        EXPECT_EQ((process.flags & ZVPC_PROCESS_DESCENDANT) != 0, process.pid != application.pid());
        EXPECT_NE(process.pid, stranger.pid());
        if (process.name.rfind("zvpc-l-tree-", 0) == 0) {
            names.push_back(process.name);
        }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"zvpc-l-tree-app", "zvpc-l-tree-grandchild",
                                               "zvpc-l-tree-helper"}));

    // The helper does not hear SIGTERM: it is forced, the others close.
    const auto result = closeProcesses(nullptr, folder.c_str(), ZVPC_CLOSE_FORCE, 2000, ZVPC_TREE);
    ASSERT_EQ(result.status, ZVPC_OK);
    EXPECT_EQ(result.summary.running, 0U);
    EXPECT_EQ(countOf(result.processes, forced), 1U);
    EXPECT_EQ(countOf(result.processes, forced) + countOf(result.processes, closed),
              result.processes.size());
    EXPECT_TRUE(application.hasExited());
    EXPECT_TRUE(findProcesses("zvpc-l-tree-grandchild", nullptr).processes.empty());
    const auto helpers = findProcesses("zvpc-l-tree-helper", nullptr);
    ASSERT_EQ(helpers.processes.size(), 1U);
    EXPECT_EQ(helpers.processes.front().pid, stranger.pid());
}

TEST(ProcessControlLinux, ClosesSeveralNamesInOneCall) {
    const TemporaryDirectory directory;
    ChildProcess first(directory.copyFixture("zvpc-l-names-a"));
    ChildProcess second(directory.copyFixture("zvpc-l-names-b"));
    ChildProcess other(directory.copyFixture("zvpc-l-names-c"));
    const std::array<const char*, 3> names{"zvpc-l-names-a", "zvpc-l-names-b", "zvpc-l-names-none"};
    const zvpc_selector selector{sizeof selector, 0,       nullptr, nullptr, names.data(),
                                 names.size(),    nullptr, 0};
    const zvpc_close_options options{sizeof options, 0, 10000, nullptr, 0};
    zvpc_close_summary summary{};
    summary.size = sizeof summary;
    ASSERT_EQ(zvpc_close(&selector, &options, nullptr, nullptr, &summary), ZVPC_OK);
    EXPECT_EQ(summary.closed, 2U);
    EXPECT_TRUE(first.hasExited());
    EXPECT_TRUE(second.hasExited());
    EXPECT_FALSE(other.hasExited());
}

// The user that zvpc_find names for each process with the name, by its ID.
std::map<std::uint32_t, std::string> usersByPid(const char* name) {
    const zvpc_selector selector{sizeof selector, 0, name, nullptr, nullptr, 0, nullptr, 0};
    std::map<std::uint32_t, std::string> users;
    EXPECT_EQ(zvpc_find(
                  &selector,
                  [](void* context, const zvpc_process* process) -> int32_t {
                      (*static_cast<std::map<std::uint32_t, std::string>*>(context))[process->pid] =
                          process->user;
                      return 0;
                  },
                  &users, nullptr),
              ZVPC_OK);
    return users;
}

// The user database's name for a user ID, or the ID in decimal when it has none.
std::string userName(uid_t user) {
    const passwd* entry = ::getpwuid(user);
    return entry != nullptr ? entry->pw_name : std::to_string(user);
}

// As root, a copy run by another user is left to it under ZVPC_SAME_USER.
TEST(ProcessControlLinux, SameUserLeavesAnotherUsersCopyAlone) {
    const FolderForAnotherUser directory;
    if (!directory.unusable().empty()) {
        GTEST_SKIP() << directory.unusable();
    }
    const auto program = directory.copyFixture("zvpc-l-user");
    ChildProcess own(program);
    ChildProcess others("/usr/bin/setpriv",
                        {"--reuid=65534", "--regid=65534", "--clear-groups", program.string()});
    {
        // Each is named by its own user; a user the database has no name for, by number.
        constexpr uid_t unnamed = 54321;
        ChildProcess stranger("/usr/bin/setpriv", {"--reuid=54321", "--regid=54321",
                                                   "--clear-groups", program.string()});
        const std::map<std::uint32_t, std::string> expected{{own.pid(), userName(::getuid())},
                                                            {others.pid(), userName(65534)},
                                                            {stranger.pid(), userName(unnamed)}};
        EXPECT_EQ(usersByPid("zvpc-l-user"), expected);
    }

    const auto mine = closeProcesses("zvpc-l-user", nullptr, 0, 10000, ZVPC_SAME_USER);
    ASSERT_EQ(mine.status, ZVPC_OK);
    ASSERT_EQ(mine.processes.size(), 1U);
    EXPECT_EQ(mine.processes.front().process.pid, own.pid());
    EXPECT_TRUE(own.hasExited());
    EXPECT_FALSE(others.hasExited());

    const auto everyone = closeProcesses("zvpc-l-user", nullptr, 0, 10000);
    ASSERT_EQ(everyone.processes.size(), 1U);
    EXPECT_EQ(everyone.processes.front().outcome, closed);
    EXPECT_TRUE(others.hasExited());
}

// One process per kind of use, each started from a folder of its own, and two that only look
// as if they used the folder: one in a sibling folder, one with a file whose name begins with
// the folder's.
TEST(ProcessControlLinux, UsingAFolderFindsEveryKindOfUseAndNothingBeside) {
    const TemporaryDirectory directory;
    const auto& root = directory.path();
    for (const char* folder : {"app", "app/sub", "app2", "elsewhere"}) {
        std::filesystem::create_directory(root / folder);
    }
    for (const char* file :
         {"app/data.txt", "app/sub/deep.txt", "app/gone.txt", "app2/data.txt", "app-notes.txt"}) {
        std::ofstream(root / file) << "zvpc";
    }
    const auto library = directory.copyProgram(
        zvrpf::test::programBesideThisOne(ZVRPF_MODULE_FIXTURE_NAME), "app/libzvpc-module.so");
    const auto inElsewhere = [&](const char* name) {
        return directory.copyFixture(std::string("elsewhere/") + name);
    };
    std::filesystem::copy_file(directory.copyFixture("zvpc-l-use-exe"),
                               root / "app" / "zvpc-l-use-exe");
    const auto app = (root / "app").string();
    struct Case {
        std::unique_ptr<ChildProcess> child;
        std::uint32_t uses;
        std::string usePath;
    };
    std::vector<Case> users;
    users.push_back({std::make_unique<ChildProcess>(root / "app" / "zvpc-l-use-exe"),
                     ZVPC_USES_EXECUTABLE, app + "/zvpc-l-use-exe"});
    users.push_back(
        {std::make_unique<ChildProcess>(inElsewhere("zvpc-l-use-module"),
                                        std::vector<std::string>{"--load", library.string()}),
         ZVPC_USES_MODULE, library.string()});
    users.push_back(
        {std::make_unique<ChildProcess>(inElsewhere("zvpc-l-use-file"),
                                        std::vector<std::string>{"--open", app + "/data.txt"}),
         ZVPC_USES_FILE, app + "/data.txt"});
    users.push_back(
        {std::make_unique<ChildProcess>(inElsewhere("zvpc-l-use-subfile"),
                                        std::vector<std::string>{"--open", app + "/sub/deep.txt"}),
         ZVPC_USES_FILE, app + "/sub/deep.txt"});
    users.push_back(
        {std::make_unique<ChildProcess>(inElsewhere("zvpc-l-use-cwd"),
                                        std::vector<std::string>{"--chdir", app + "/sub"}),
         ZVPC_USES_WORKING_FOLDER, app + "/sub"});
    users.push_back(
        {std::make_unique<ChildProcess>(inElsewhere("zvpc-l-use-deleted"),
                                        std::vector<std::string>{"--open", app + "/gone.txt"}),
         ZVPC_USES_FILE, app + "/gone.txt"});
    std::filesystem::remove(root / "app" / "gone.txt");
    ChildProcess sibling(
        inElsewhere("zvpc-l-use-sibling"),
        {"--open", (root / "app2" / "data.txt").string(), "--chdir", (root / "app2").string()});
    ChildProcess prefix(inElsewhere("zvpc-l-use-prefix"),
                        {"--open", (root / "app-notes.txt").string()});

    const auto found = findProcesses(nullptr, app.c_str(), ZVPC_USING_FOLDER);
    ASSERT_EQ(found.status, ZVPC_OK);
    EXPECT_EQ(found.processes.size(), users.size());
    for (const auto& user : users) {
        const auto process =
            std::find_if(found.processes.begin(), found.processes.end(),
                         [&](const auto& candidate) { return candidate.pid == user.child->pid(); });
        ASSERT_NE(process, found.processes.end()) << user.usePath;
        EXPECT_EQ(process->uses, user.uses) << user.usePath;
        EXPECT_EQ(process->usePath, user.usePath);
    }

    const auto result = closeProcesses(nullptr, app.c_str(), 0, 10000, ZVPC_USING_FOLDER);
    ASSERT_EQ(result.status, ZVPC_OK);
    EXPECT_EQ(result.summary.closed, users.size());
    for (const auto& user : users) {
        EXPECT_TRUE(user.child->hasExited()) << user.usePath;
    }
    EXPECT_FALSE(sibling.hasExited());
    EXPECT_FALSE(prefix.hasExited());
}

// What a process holds is judged by the file itself, not by the name it was reached by: a file
// of the folder opened through a hard link from outside, whichever process is read first; a
// file from outside with a second name inside; a FIFO; a working folder and a file deeper than
// the kernel writes paths out.
TEST(ProcessControlLinux, UsingAFolderJudgesWhatIsHeldByTheFileNotItsName) {
    const TemporaryDirectory directory;
    const auto& root = directory.path();
    for (const char* folder : {"app", "elsewhere"}) {
        std::filesystem::create_directory(root / folder);
    }
    for (const char* file : {"app/data.txt", "app/more.txt", "elsewhere/outside.txt"}) {
        std::ofstream(root / file) << "zvpc";
    }
    std::filesystem::create_hard_link(root / "app/data.txt", root / "elsewhere/data-link.txt");
    std::filesystem::create_hard_link(root / "app/more.txt", root / "elsewhere/more-link.txt");
    std::filesystem::create_hard_link(root / "elsewhere/outside.txt",
                                      root / "app/outside-link.txt");
    ASSERT_EQ(::mkfifo((root / "app/pipe").c_str(), 0600), 0);
    const DeepFolder deep(root / "app");
    const auto app = (root / "app").string();
    const auto program = directory.copyFixture("elsewhere/zvpc-l-ident");
    const auto holding = [&](const std::string& file) {
        return std::make_unique<ChildProcess>(program, std::vector<std::string>{"--open", file});
    };
    struct Case {
        std::unique_ptr<ChildProcess> child;
        std::uint32_t uses;
        std::string usePath;
    };
    std::vector<Case> users;
    // The outside name read first for one file, the inside name first for the other.
    users.push_back({holding(root / "elsewhere/data-link.txt"), ZVPC_USES_FILE, app + "/data.txt"});
    users.push_back({holding(app + "/data.txt"), ZVPC_USES_FILE, app + "/data.txt"});
    users.push_back({holding(app + "/more.txt"), ZVPC_USES_FILE, app + "/more.txt"});
    users.push_back({holding(root / "elsewhere/more-link.txt"), ZVPC_USES_FILE, app + "/more.txt"});
    users.push_back(
        {holding(root / "elsewhere/outside.txt"), ZVPC_USES_FILE, app + "/outside-link.txt"});
    users.push_back(
        {std::make_unique<ChildProcess>(program, std::vector<std::string>{"--hold", app + "/pipe"}),
         ZVPC_USES_FILE, app + "/pipe"});
    users.push_back({std::make_unique<ChildProcess>(program, deep.descent()),
                     ZVPC_USES_WORKING_FOLDER, deep.path});
    auto deepFile = deep.descent();
    deepFile.insert(deepFile.end(), {"--open", "deep.txt", "--chdir", "/"});
    users.push_back({std::make_unique<ChildProcess>(program, deepFile), ZVPC_USES_FILE,
                     deep.path + "/deep.txt"});
    ChildProcess stranger(program, {"--open", (root / "elsewhere/outside.txt").string(), "--chdir",
                                    (root / "elsewhere").string()});
    std::filesystem::remove(root / "app/outside-link.txt");
    users[4].uses = 0; // no longer a file of the folder

    const auto found = findProcesses(nullptr, app.c_str(), ZVPC_USING_FOLDER);
    ASSERT_EQ(found.status, ZVPC_OK);
    for (const auto& user : users) {
        const auto process =
            std::find_if(found.processes.begin(), found.processes.end(),
                         [&](const auto& candidate) { return candidate.pid == user.child->pid(); });
        if (user.uses == 0) {
            EXPECT_EQ(process, found.processes.end());
            continue;
        }
        ASSERT_NE(process, found.processes.end()) << user.usePath;
        EXPECT_EQ(process->uses, user.uses) << user.usePath;
        EXPECT_EQ(process->usePath, user.usePath);
    }
    EXPECT_EQ(found.processes.size(), users.size() - 1);

    const auto result =
        closeProcesses(nullptr, app.c_str(), ZVPC_CLOSE_DRY_RUN, 0, ZVPC_USING_FOLDER);
    ASSERT_EQ(result.status, ZVPC_OK);
    EXPECT_EQ(result.summary.would_close, users.size() - 1);
}

// Whether this machine lets root make a mount namespace with mounts of its own: not inside a
// chroot, whose root is no mount point.
bool mountNamespacesWork() {
    return zvrpf::test::runProgram("/usr/bin/unshare",
                                   {"--mount", "--propagation", "private", "/bin/true"})
               .exitCode == 0;
}

// Run as root: a process that sees the folder through a bind mount in a mount namespace of its
// own (where the machine allows one), and one whose root is inside the folder.
TEST(ProcessControlLinux, UsingAFolderSeesOtherMountNamespacesAndRoots) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a mount namespace and chroot need root";
    }
    const TemporaryDirectory directory;
    const auto& root = directory.path();
    for (const char* folder : {"app", "app/sub", "view"}) {
        std::filesystem::create_directory(root / folder);
    }
    std::ofstream(root / "app/data.txt") << "zvpc";
    const auto app = (root / "app").string();
    const auto view = (root / "view").string();
    const auto program = directory.copyFixture("zvpc-l-mountns");
    const auto namespaced =
        mountNamespacesWork()
            ? std::make_unique<ChildProcess>(
                  "/usr/bin/unshare",
                  std::vector<std::string>{"--mount", "--propagation", "private", "/bin/sh", "-c",
                                           "mount --bind \"$1\" \"$2\" && exec \"$3\" --open "
                                           "\"$2/data.txt\" --chdir \"$2/sub\"",
                                           "sh", app, view, program.string()})
            : nullptr;
    ChildProcess chrooted(program, {"--chroot", app});
    const std::size_t users = namespaced ? 2 : 1;

    const auto found = findProcesses(nullptr, app.c_str(), ZVPC_USING_FOLDER);
    ASSERT_EQ(found.status, ZVPC_OK);
    ASSERT_EQ(found.processes.size(), users);
    for (const auto& process : found.processes) {
        if (namespaced && process.pid == namespaced->pid()) {
            EXPECT_EQ(process.uses, ZVPC_USES_FILE | ZVPC_USES_WORKING_FOLDER);
        } else {
            EXPECT_EQ(process.pid, chrooted.pid());
            EXPECT_EQ(process.uses, ZVPC_USES_ROOT | ZVPC_USES_WORKING_FOLDER);
            EXPECT_EQ(process.usePath, app);
        }
    }
    const auto result = closeProcesses(nullptr, app.c_str(), 0, 10000, ZVPC_USING_FOLDER);
    EXPECT_EQ(result.summary.closed, users);
}

// Runs check in a child that has given up root for nobody, with no groups, and returns its exit
// status: 0 when every expectation in it held. For a caller that is not root.
int asNobody(const std::function<int()>& check) {
    const pid_t child = ::fork();
    if (child == 0) {
        constexpr uid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
            ::_exit(100);
        }
        ::_exit(check());
    }
    int status = -1;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)
               ? WEXITSTATUS(status)
               : -1;
}

// An ordinary user cannot inspect root's processes: a count or a wait says none uses the folder
// only when the folder's files vouch for them (a working folder is no hold on any file), and
// never while one of the folder's files is held by a process nobody could see, even leaving other
// users out. A file that is not the caller's cannot say whether it is held: then only leaving
// other users out gives an answer.
TEST(ProcessControlLinux, ACountOrWaitThatCouldNotInspectSaysSo) {
    const FolderForAnotherUser directory;
    if (!directory.unusable().empty()) {
        GTEST_SKIP() << directory.unusable();
    }
    constexpr uid_t nobody = 65534;
    const auto program = directory.copyFixture("zvpc-l-uninspected");
    struct Case {
        const char* label;
        bool heldByRoot;    // root's program holds nobody's file, rather than working there
        bool rootOwnedFile; // the folder holds a file of root's, which nobody cannot lease
        zvpc_status answer; // of a count and a wait
        zvpc_status leavingOthersOut;
    };
    for (const Case& holder :
         {Case{"root works in it", false, false, ZVPC_OK, ZVPC_OK},
          Case{"root holds nobody's file", true, false, ZVPC_ERROR_UNINSPECTED,
               ZVPC_ERROR_UNINSPECTED},
          Case{"root works beside root's file", false, true, ZVPC_ERROR_UNINSPECTED, ZVPC_OK}}) {
        SCOPED_TRACE(holder.label);
        const auto folder = (directory.path() / holder.label).string();
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::lchown(folder.c_str(), nobody, nobody), 0);
        const auto data = folder + "/data.txt";
        std::ofstream(data) << "data";
        ASSERT_EQ(::lchown(data.c_str(), nobody, nobody), 0);
        if (holder.rootOwnedFile) {
            std::ofstream(folder + "/root.txt") << "root's";
        }
        ChildProcess rootUser(program, holder.heldByRoot
                                           ? std::vector<std::string>{"--open", data}
                                           : std::vector<std::string>{"--chdir", folder});

        // Asked as nobody; the answer comes back as the exit status.
        EXPECT_EQ(asNobody([&] {
                      zvpc_selector selector{sizeof selector, ZVPC_USING_FOLDER,
                                             nullptr,         folder.c_str(),
                                             nullptr,         0,
                                             nullptr,         0};
                      for (const auto expected : {holder.answer, holder.leavingOthersOut}) {
                          std::uint32_t count = 7;
                          std::uint32_t still = 7;
                          if (zvpc_count(&selector, &count) != expected || count != 0) {
                              return 101;
                          }
                          if (zvpc_wait(&selector, 200, &still) != expected || still != 0) {
                              return 102;
                          }
                          selector.flags |= ZVPC_SAME_USER;
                      }
                      return 0;
                  }),
                  0);
        EXPECT_FALSE(rootUser.hasExited());
    }
}

// A program of the caller's own that others of its user may not inspect (not dumpable, as agents
// and programs with file capabilities are) runs from the folder: its executable cannot be read,
// and the answer is "could not be checked", leaving other users out or not.
TEST(ProcessControlLinux, TheCallersOwnProgramThatCannotBeReadIsNeverAnAnswerOfNone) {
    const FolderForAnotherUser directory;
    if (!directory.unusable().empty()) {
        GTEST_SKIP() << directory.unusable();
    }
    constexpr uid_t nobody = 65534;
    std::filesystem::create_directory(directory.path() / "app");
    const auto app = (directory.path() / "app").string();
    ASSERT_EQ(::lchown(app.c_str(), nobody, nobody), 0);
    const auto program = directory.copyFixture("app/zvpc-l-undumpable");
    ASSERT_EQ(::lchown(program.c_str(), nobody, nobody), 0);
    ChildProcess undumpable("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                 program.string(), "--undumpable"});
    EXPECT_EQ(
        asNobody([&] {
            for (const std::uint32_t flags : {0U, static_cast<std::uint32_t>(ZVPC_SAME_USER)}) {
                const zvpc_selector selector{sizeof selector, flags, nullptr, app.c_str(),
                                             nullptr,         0,     nullptr, 0};
                std::uint32_t count = 7;
                if (zvpc_count(&selector, &count) != ZVPC_ERROR_UNINSPECTED || count != 0) {
                    return 101;
                }
            }
            return 0;
        }),
        0);
}

// The processes of the table of uses below, as found three ways: with no other test, which
// inspects each process before it reads its name and executable; with the child's name, which
// reads those first; and leaving other users out, which reads whose it is first. Each must
// find each child with the uses and path expected, and the one that uses nothing not at all.
// Empty when all agree, else what did not.
std::string disagreementsOverUses(const std::filesystem::path& root) {
    const auto app = (root / "app").string();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::uint32_t uses;
        std::string usePath;
        bool asRootOnly;
    };
    const std::vector<Case> cases{
        {"zvpc-l-a-none", {"--open", (root / "elsewhere/data.txt").string()}, 0, "", false},
        {"zvpc-l-a-open", {"--open", app + "/data.txt"}, ZVPC_USES_FILE, app + "/data.txt", false},
        {"zvpc-l-a-load",
         {"--load", app + "/libzvpc-module.so"},
         ZVPC_USES_MODULE,
         app + "/libzvpc-module.so",
         false},
        // Removed once loaded: no longer in the tree, found by the path of its mapping.
        {"zvpc-l-a-gone", {"--load", app + "/gone.so"}, ZVPC_USES_MODULE, app + "/gone.so", false},
        {"zvpc-l-a-exe", {}, ZVPC_USES_EXECUTABLE, app + "/zvpc-l-a-exe", false},
        // Removed once started, as an update replaces a running program.
        {"zvpc-l-a-exe2", {}, ZVPC_USES_EXECUTABLE, app + "/zvpc-l-a-exe2", false},
        {"zvpc-l-a-cwd", {"--chdir", app + "/sub"}, ZVPC_USES_WORKING_FOLDER, app + "/sub", false},
        {"zvpc-l-a-fifo", {"--hold", app + "/pipe"}, ZVPC_USES_FILE, app + "/pipe", false},
        {"zvpc-l-a-root", {"--chroot", app}, ZVPC_USES_ROOT | ZVPC_USES_WORKING_FOLDER, app, true},
    };
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const auto& use : cases) {
        const auto program = use.uses == ZVPC_USES_EXECUTABLE ? root / "app" / use.name
                                                              : root / "elsewhere" / use.name;
        children.push_back(use.asRootOnly && ::geteuid() != 0
                               ? nullptr
                               : std::make_unique<ChildProcess>(program, use.arguments));
    }
    std::filesystem::remove(root / "app/gone.so");
    std::filesystem::remove(root / "app/zvpc-l-a-exe2");

    std::ostringstream wrong;
    for (std::size_t at = 0; at < cases.size(); ++at) {
        if (!children[at]) {
            continue;
        }
        const auto& use = cases[at];
        const std::array<std::pair<const char*, FindResult>, 3> ways{{
            {"first", findProcesses(nullptr, app.c_str(), ZVPC_USING_FOLDER)},
            {"named", findProcesses(use.name, app.c_str(), ZVPC_USING_FOLDER)},
            {"same user", findProcesses(nullptr, app.c_str(), ZVPC_USING_FOLDER | ZVPC_SAME_USER)},
        }};
        for (const auto& [way, found] : ways) {
            const auto process = std::find_if(
                found.processes.begin(), found.processes.end(),
                [&](const auto& candidate) { return candidate.pid == children[at]->pid(); });
            const bool seen = process != found.processes.end();
            if (found.status != ZVPC_OK || seen != (use.uses != 0) ||
                (seen && (process->uses != use.uses || process->usePath != use.usePath))) {
                wrong << use.name << " " << way << ": status " << found.status << ", uses "
                      << (seen ? process->uses : 0) << " at "
                      << (seen ? process->usePath : std::string("-")) << "\n";
            }
        }
    }
    // The folder's files agree with the walk: each held one is used by a process it found. Only
    // root may ask every one of them (another user's are not its own to lease).
    const auto all = findProcesses(nullptr, app.c_str(), ZVPC_USING_FOLDER);
    if (::geteuid() == 0 && (all.status != ZVPC_OK || all.summary.held_files != 0)) {
        wrong << "the folder's files name " << all.summary.held_files
              << " held that no process found uses\n";
    }
    return wrong.str();
}

// Lays out the folder that disagreementsOverUses reads, and the programs it runs.
template <typename Folder>
void layOutUses(const Folder& directory, const std::filesystem::path& module) {
    const auto& root = directory.path();
    for (const char* folder : {"app", "app/sub", "elsewhere"}) {
        std::filesystem::create_directory(root / folder);
    }
    for (const char* file : {"app/data.txt", "elsewhere/data.txt"}) {
        std::ofstream(root / file) << "zvpc";
    }
    ASSERT_EQ(::mkfifo((root / "app/pipe").c_str(), 0600), 0);
    std::filesystem::copy_file(module, root / "app/libzvpc-module.so");
    std::filesystem::copy_file(module, root / "app/gone.so");
    for (const char* name : {"zvpc-l-a-none", "zvpc-l-a-open", "zvpc-l-a-load", "zvpc-l-a-gone",
                             "zvpc-l-a-cwd", "zvpc-l-a-fifo", "zvpc-l-a-root"}) {
        std::filesystem::rename(directory.copyFixture(name), root / "elsewhere" / name);
    }
    for (const char* name : {"zvpc-l-a-exe", "zvpc-l-a-exe2"}) {
        std::filesystem::rename(directory.copyFixture(name), root / "app" / name);
    }
}

TEST(ProcessControlLinux, UsingAFolderAnswersAlikeWhicheverTestRunsFirst) {
    const TemporaryDirectory directory;
    layOutUses(directory, zvrpf::test::programBesideThisOne(ZVRPF_MODULE_FIXTURE_NAME));
    EXPECT_EQ(disagreementsOverUses(directory.path()), "");
}

// The same as an ordinary user, on files of its own, who may inspect only its own processes.
TEST(ProcessControlLinux, UsingAFolderAnswersAlikeForAnOrdinaryUser) {
    const FolderForAnotherUser directory;
    if (!directory.unusable().empty()) {
        GTEST_SKIP() << directory.unusable();
    }
    const auto module = directory.copyProgram(ZVRPF_MODULE_FIXTURE_NAME);
    layOutUses(directory, module);
    constexpr uid_t nobody = 65534;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(directory.path() / "app")) {
        ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(::lchown((directory.path() / "app").c_str(), nobody, nobody), 0);
    EXPECT_EQ(asNobody([&] {
                  const auto wrong = disagreementsOverUses(directory.path());
                  std::fputs(wrong.c_str(), stderr);
                  return wrong.empty() ? 0 : 1;
              }),
              0);
}

// A program whose first thread has ended runs on in its others, while /proc shows nothing of
// what it uses through that thread: it is never taken for one that uses nothing, whichever test
// runs first.
TEST(ProcessControlLinux, UsingAFolderNeverPassesByAProgramWhoseFirstThreadEnded) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto app = (directory.path() / "app").string();
    ChildProcess child(directory.copyFixture("zvpc-l-leader"), {"--leader-exit"}, {}, app);
    const auto statPath = "/proc/" + std::to_string(child.pid()) + "/stat";
    for (int tries = 0; tries < 500; ++tries) {
        std::string stat;
        std::getline(std::ifstream(statPath), stat);
        if (stat.find(") Z ") != std::string::npos) {
            break;
        }
        ::usleep(10000);
    }
    for (const char* name : {static_cast<const char*>(nullptr), "zvpc-l-leader"}) {
        const auto found =
            findProcesses(name, app.c_str(), ZVPC_USING_FOLDER | ZVPC_REPORT_UNINSPECTED);
        ASSERT_EQ(found.status, ZVPC_OK);
        const auto process =
            std::find_if(found.processes.begin(), found.processes.end(),
                         [&](const auto& candidate) { return candidate.pid == child.pid(); });
        ASSERT_NE(process, found.processes.end()) << (name == nullptr ? "no name" : name);
        EXPECT_TRUE(process->uses != 0 || (process->flags & ZVPC_PROCESS_UNINSPECTED) != 0);
    }
}

std::string homeFolder() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(ProcessControlLinux, RefusesFoldersThatHoldTheSystem) {
    const auto home = homeFolder();
    std::vector<std::string> refused{"/",
                                     "//",
                                     "/usr",
                                     "/usr/",
                                     "/usr/./bin/..",
                                     "/etc",
                                     "/var/..",
                                     "/lib",
                                     "/usr/bin",
                                     "/usr/lib",
                                     "/opt",
                                     "/home",
                                     "/root",
                                     "/srv",
                                     "/boot",
                                     "/bin/",
                                     "/usr/local",
                                     "/var",
                                     "/sbin",
                                     "/lib64",
                                     "/usr/lib/x86_64-linux-gnu",
                                     "/lib/x86_64-linux-gnu",
                                     "/usr/lib/i386-linux-gnu",
                                     "/tmp",
                                     "/tmp/",
                                     "/var/tmp",
                                     "/run",
                                     "/dev",
                                     "/dev/shm",
                                     "/proc",
                                     "/sys",
                                     "/mnt",
                                     "/media"};
    // Wherever this system keeps its C library.
    Dl_info libc{};
    // NOLINTNEXTLINE(*-reinterpret-cast): a function's address, only to be looked up
    if (::dladdr(reinterpret_cast<const void*>(&::getpid), &libc) != 0) {
        refused.push_back(std::filesystem::path(libc.dli_fname).parent_path().string());
    }
    if (!home.empty()) {
        refused.push_back(home);
        refused.push_back(home + "/");
        refused.push_back(home + "/.local/share");
    }
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "link");
    std::filesystem::create_directory_symlink("/usr", directory.path() / "link" / "usr");
    refused.push_back((directory.path() / "link" / "usr").string());

    std::vector<std::string> accepted{directory.path().string()};
    for (const char* parent : {"/usr/lib", "/usr/share", "/etc", "/var/lib", "/run", "/dev"}) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
            // Not one architecture's library folder, nor one that holds a refused folder.
            const auto name = entry.path().filename().string();
            if (entry.is_directory() && !entry.is_symlink() &&
                name.find("-linux") == std::string::npos && name != "shm") {
                accepted.push_back(entry.path().string());
                break;
            }
        }
    }
    for (const auto& folder : refused) {
        if (!std::filesystem::is_directory(folder)) {
            continue; // not on this machine
        }
        SCOPED_TRACE(folder);
        const zvpc_selector selector{sizeof selector, 0, "zvpc-l-broad", folder.c_str(),
                                     nullptr,         0, nullptr,        0};
        std::uint32_t count = 0;
        EXPECT_EQ(zvpc_count(&selector, &count), ZVPC_ERROR_BROAD_FOLDER);
        const auto result = closeProcesses(nullptr, folder.c_str(), ZVPC_CLOSE_DRY_RUN, 0);
        EXPECT_EQ(result.status, ZVPC_ERROR_BROAD_FOLDER);
        EXPECT_TRUE(result.processes.empty());
        const zvpc_selector allowed{sizeof allowed, ZVPC_ALLOW_BROAD,
                                    "zvpc-l-broad", folder.c_str(),
                                    nullptr,        0,
                                    nullptr,        0};
        // Taken; a folder as busy as these may have files held by programs too short-lived to be
        // seen, which is then its answer.
        const auto status = zvpc_count(&allowed, &count);
        EXPECT_TRUE(status == ZVPC_OK || status == ZVPC_ERROR_UNINSPECTED) << status;
    }
    for (const auto& folder : accepted) {
        SCOPED_TRACE(folder);
        const zvpc_selector selector{sizeof selector, 0, "zvpc-l-broad", folder.c_str(),
                                     nullptr,         0, nullptr,        0};
        std::uint32_t count = 0;
        EXPECT_EQ(zvpc_count(&selector, &count), ZVPC_OK);
    }
}

std::string procFile(std::uint32_t pid, const std::string& leaf) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + leaf, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The value of one "Key:\t..." line of /proc/PID/status, blanks made single spaces.
std::string statusLine(std::uint32_t pid, const std::string& key) {
    std::istringstream status(procFile(pid, "status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) == 0) {
            std::istringstream values(line.substr(key.size() + 1));
            std::string joined;
            for (std::string value; values >> value;) {
                joined += (joined.empty() ? "" : " ") + value;
            }
            return joined;
        }
    }
    return {};
}

std::vector<std::string> nulSeparated(const std::string& items) {
    std::vector<std::string> out;
    std::istringstream stream(items);
    for (std::string item; std::getline(stream, item, '\0');) {
        out.push_back(item);
    }
    return out;
}

std::filesystem::path linkOf(std::uint32_t pid, const std::string& leaf) {
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/" + leaf);
}

// A program of another user with arguments, a working folder and a variable of its own comes
// back after the update as that same user with all of them, from the updated executable; one
// whose executable the update removed fails alone.
TEST(ProcessControlLinux, StartsClosedProgramsAgainAsTheirUsersAfterTheUpdate) {
    const FolderForAnotherUser directory;
    if (!directory.unusable().empty()) {
        GTEST_SKIP() << directory.unusable();
    }
    namespace fs = std::filesystem;
    const auto program = directory.copyFixture("zvpc-l-restart");
    const auto updated = directory.copyFixture("zvpc-l-restart.new");
    const auto removed = directory.copyFixture("zvpc-l-restart-removed");
    const auto folder = directory.path() / "work dir \xc3\xa4";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const auto alive = (directory.path() / "alive").string();
    std::ofstream(alive).put('\n');
    const std::vector<std::string> arguments{program.string(), "--while", alive,
                                             "an argument with spaces",
                                             "\xc3\xbc\xc3\x9f \xe2\x82\xac"};

    ChildProcess others("/usr/bin/setpriv",
                        {"--reuid=65534", "--regid=65534", "--groups=100,65534", "/usr/bin/env",
                         "-C", folder.string(), "ZVPC_RESTART_NOTE=kept \xc3\xa4", program.string(),
                         arguments[1], arguments[2], arguments[3], arguments[4]});
    ChildProcess own(removed, {"--while", alive});
    const auto recordedEnvironment = nulSeparated(procFile(others.pid(), "environ"));

    const RestartList list;
    const zvpc_selector selector{sizeof selector, 0, "zvpc-l-restart", nullptr,
                                 nullptr,         0, nullptr,          0};
    const std::array<const char*, 1> more{"zvpc-l-restart-removed"};
    zvpc_selector both = selector;
    both.names = more.data();
    both.name_count = more.size();
    const zvpc_close_options options{sizeof options, 0, 10000, list.get(), 0};
    zvpc_close_summary summary{};
    summary.size = sizeof summary;
    ASSERT_EQ(zvpc_close(&both, &options, nullptr, nullptr, &summary), ZVPC_OK);
    ASSERT_EQ(summary.closed, 2U);
    EXPECT_TRUE(others.hasExited());
    EXPECT_TRUE(own.hasExited());

    // The update: a new executable in place of the old, and one program gone.
    fs::rename(updated, program);
    fs::remove(removed);
    const auto restarted = restartProcesses(list);
    ASSERT_EQ(restarted.status, ZVPC_OK);
    EXPECT_EQ(restarted.failed, 1U);
    ASSERT_EQ(restarted.processes.size(), 2U);
    const auto& back = restarted.processes[0].name == "zvpc-l-restart" ? restarted.processes[0]
                                                                       : restarted.processes[1];
    const auto& lost =
        &back == &restarted.processes[0] ? restarted.processes[1] : restarted.processes[0];
    EXPECT_EQ(lost.pid, own.pid());
    EXPECT_EQ(lost.outcome, static_cast<std::uint32_t>(ZVPC_RESTART_FAILED));
    EXPECT_EQ(lost.reason, ZVPC_ERROR_EXECUTABLE_MISSING);
    EXPECT_EQ(back.pid, others.pid());
    ASSERT_EQ(back.outcome, static_cast<std::uint32_t>(ZVPC_RESTART_RESTARTED));
    ASSERT_NE(back.newPid, 0U);

    const auto pid = back.newPid;
    EXPECT_EQ(statusLine(pid, "Uid"), "65534 65534 65534 65534");
    EXPECT_EQ(statusLine(pid, "Gid"), "65534 65534 65534 65534");
    EXPECT_EQ(statusLine(pid, "Groups"), "100 65534");
    EXPECT_EQ(nulSeparated(procFile(pid, "cmdline")), arguments);
    EXPECT_EQ(nulSeparated(procFile(pid, "environ")), recordedEnvironment);
    EXPECT_NE(std::find(recordedEnvironment.begin(), recordedEnvironment.end(),
                        "ZVPC_RESTART_NOTE=kept \xc3\xa4"),
              recordedEnvironment.end());
    EXPECT_EQ(linkOf(pid, "cwd"), folder);
    struct stat running {};
    struct stat installed {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running), 0);
    ASSERT_EQ(::stat(program.c_str(), &installed), 0);
    EXPECT_EQ(running.st_ino, installed.st_ino);
    // Detached: a session of its own, nothing of the caller's open.
    EXPECT_NE(::getsid(static_cast<pid_t>(pid)), ::getsid(0));
    std::vector<std::string> descriptors;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        descriptors.push_back(entry.path().filename().string() + " " +
                              fs::read_symlink(entry.path()).string());
    }
    std::sort(descriptors.begin(), descriptors.end());
    EXPECT_EQ(descriptors, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
    // Each record starts once.
    EXPECT_TRUE(restartProcesses(list).processes.empty());
    fs::remove(alive);
}

// Closes on two threads into one list: every program it closed comes back, and only once.
TEST(ProcessControlLinux, ThreadsShareOneRestartList) {
    const TemporaryDirectory directory;
    const auto alive = (directory.path() / "alive").string();
    std::ofstream(alive).put('\n');
    constexpr int rounds = 6;
    // Copied before the threads start: a copy open for writing while the other thread spawns
    // cannot be run.
    for (const char* prefix : {"zvpc-l-shared-a", "zvpc-l-shared-b"}) {
        for (int round = 0; round < rounds; ++round) {
            static_cast<void>(directory.copyFixture(prefix + std::to_string(round)));
        }
    }
    const RestartList list;
    const auto closeRounds = [&](const std::string& prefix, std::vector<std::string>& done) {
        for (int round = 0; round < rounds; ++round) {
            const auto name = prefix + std::to_string(round);
            ChildProcess child(directory.path() / name, {"--while", alive});
            const auto result = closeProcesses(name.c_str(), nullptr, 0, 10000, 0, list.get());
            if (result.status == ZVPC_OK && result.summary.closed == 1) {
                done.push_back(name);
            }
        }
    };
    std::vector<std::string> first;
    std::vector<std::string> second;
    std::thread other(closeRounds, "zvpc-l-shared-a", std::ref(first));
    closeRounds("zvpc-l-shared-b", second);
    other.join();
    EXPECT_EQ(first.size() + second.size(), 2U * rounds);

    const auto restarted = restartProcesses(list);
    ASSERT_EQ(restarted.status, ZVPC_OK);
    EXPECT_EQ(restarted.failed, 0U);
    std::vector<std::string> back;
    for (const auto& process : restarted.processes) {
        back.push_back(process.name);
    }
    first.insert(first.end(), second.begin(), second.end());
    std::sort(first.begin(), first.end());
    std::sort(back.begin(), back.end());
    EXPECT_EQ(back, first);
    std::filesystem::remove(alive);
    const auto folder = directory.path().string();
    const zvpc_selector inside{sizeof inside, 0, nullptr, folder.c_str(), nullptr, 0, nullptr, 0};
    std::uint32_t left = 0;
    EXPECT_EQ(zvpc_wait(&inside, 10000, &left), ZVPC_OK);
}

// Whether io_uring may be used here: a sandbox may forbid it.
bool hasIoUring() {
    io_uring_params parameters{};
    const auto ring = static_cast<int>(::syscall(__NR_io_uring_setup, 1, &parameters));
    if (ring < 0) {
        return false;
    }
    ::close(ring);
    return true;
}

// Holders that the process walk cannot see, or cannot see as the folder's: each is answered
// "running" or "could not be checked" (a held file that stands for it), by a count and by a dry
// close, with the folder alone and with the folder's uses; never as a folder none runs from.
TEST(ProcessControlLinux, AFolderAnswerNeverRestsOnTheWalkAlone) {
    const TemporaryDirectory directory;
    const auto root = directory.path();
    for (const char* folder : {"app", "bound", "lower", "upper", "work", "merged"}) {
        std::filesystem::create_directory(root / folder);
    }
    const auto app = (root / "app").string();
    std::ofstream(app + "/data.txt") << "zvpc";
    const bool asRoot = ::geteuid() == 0;
    // Through a mount that only the holder's own mount namespace has.
    const auto inNamespace = [&](const std::string& mount, const std::string& program) {
        return std::vector<std::string>{"--mount", "/bin/sh", "-c", mount + " && exec " + program};
    };
    struct Case {
        const char* label;
        std::filesystem::path program;
        std::vector<std::string> arguments;
        std::string folder; // what the folder test asks about
        bool needsRoot;
        bool needsRing;
    };
    const std::vector<Case> cases{
        {"first thread ended",
         directory.copyFixture("app/zvpc-l-w-leader"),
         {"--leader-exit"},
         app,
         false,
         false},
        {"io_uring",
         directory.copyFixture("zvpc-l-w-ring"),
         {"--uring", app + "/data.txt"},
         app,
         false,
         true},
        {"bind mount", "/usr/bin/unshare",
         inNamespace("mount --bind " + app + " " + (root / "bound").string(),
                     (root / "bound/zvpc-l-w-bound").string()),
         app, true, false},
        {"overlay", "/usr/bin/unshare",
         inNamespace("mount -t overlay overlay -o lowerdir=" + (root / "lower").string() +
                         ",upperdir=" + (root / "upper").string() +
                         ",workdir=" + (root / "work").string() + " " + (root / "merged").string(),
                     (root / "merged/zvpc-l-w-lower").string()),
         (root / "lower").string(), true, false},
    };
    static_cast<void>(directory.copyFixture("app/zvpc-l-w-bound"));
    static_cast<void>(directory.copyFixture("lower/zvpc-l-w-lower"));
    for (const auto& holder : cases) {
        SCOPED_TRACE(holder.label);
        if ((holder.needsRoot && !asRoot) || (holder.needsRing && !hasIoUring())) {
            continue;
        }
        ChildProcess child(holder.program, holder.arguments);
        // Asked once the first thread has ended, not while it ends.
        for (int tries = 0; holder.arguments.front() == "--leader-exit" && tries < 500; ++tries) {
            std::string stat;
            std::getline(std::ifstream(procFile(child.pid(), "stat")), stat);
            if (stat.find(") Z ") != std::string::npos) {
                break;
            }
            ::usleep(10000);
        }
        for (const std::uint32_t flags : {0U, static_cast<std::uint32_t>(ZVPC_USING_FOLDER)}) {
            SCOPED_TRACE(flags == 0 ? "under" : "using");
            const zvpc_selector selector{sizeof selector, flags, nullptr, holder.folder.c_str(),
                                         nullptr,         0,     nullptr, 0};
            std::uint32_t count = 0;
            const auto status = zvpc_count(&selector, &count);
            EXPECT_TRUE((status == ZVPC_OK && count > 0) || status == ZVPC_ERROR_UNINSPECTED)
                << status;
            const auto dry = closeProcesses(nullptr, holder.folder.c_str(), ZVPC_CLOSE_DRY_RUN, 0,
                                            flags | ZVPC_REPORT_HELD_FILES);
            ASSERT_EQ(dry.status, ZVPC_OK);
            EXPECT_TRUE(dry.summary.would_close > 0 || dry.summary.held_files > 0)
                << "gone: " << dry.summary.gone;
            // Found as the program it runs, whatever path it was started by.
            if (holder.folder == app && status == ZVPC_OK) {
                const auto found = findProcesses(nullptr, app.c_str(), flags);
                ASSERT_EQ(found.processes.size(), 1U);
                EXPECT_EQ(found.processes.front().pid, child.pid());
                if (flags != 0) {
                    EXPECT_NE(found.processes.front().uses & ZVPC_USES_EXECUTABLE, 0U);
                }
            }
        }
    }
}

// Two threads close one folder's programs into one list at once: the second waits for the first,
// then finds nothing left, and the list starts each program once.
TEST(ProcessControlLinux, TwoClosesOfOneFolderIntoOneListStartEachProgramOnce) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto app = (directory.path() / "app").string();
    const auto alive = (directory.path() / "alive").string();
    std::ofstream(alive).put('\n');
    constexpr int programs = 20;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < programs; ++i) {
        children.push_back(std::make_unique<ChildProcess>(
            directory.copyFixture("app/zvpc-l-twice-" + std::to_string(i)),
            std::vector<std::string>{"--while", alive}));
    }
    const RestartList list;
    zvrpf::test::CloseResult other;
    std::thread second(
        [&] { other = closeProcesses(nullptr, app.c_str(), 0, 10000, 0, list.get()); });
    const auto first = closeProcesses(nullptr, app.c_str(), 0, 10000, 0, list.get());
    second.join();
    ASSERT_EQ(first.status, ZVPC_OK);
    ASSERT_EQ(other.status, ZVPC_OK);
    EXPECT_EQ(first.summary.closed + other.summary.closed, static_cast<std::uint32_t>(programs));

    const auto restarted = restartProcesses(list);
    ASSERT_EQ(restarted.status, ZVPC_OK);
    EXPECT_EQ(restarted.failed, 0U);
    EXPECT_EQ(restarted.processes.size(), static_cast<std::size_t>(programs));
    const zvpc_selector inside{sizeof inside, 0, nullptr, app.c_str(), nullptr, 0, nullptr, 0};
    std::uint32_t running = 0;
    EXPECT_EQ(zvpc_count(&inside, &running), ZVPC_OK);
    EXPECT_EQ(running, static_cast<std::uint32_t>(programs));
    std::filesystem::remove(alive);
    EXPECT_EQ(zvpc_wait(&inside, 10000, &running), ZVPC_OK);
}

// A program comes back with no more rights and no fewer restrictions than it had, whoever the
// caller is; one with a restriction that cannot be given again is not restartable.
TEST(ProcessControlLinux, StartsClosedProgramsAgainWithExactlyTheirRights) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "narrowing a program's rights needs root";
    }
    const FolderForAnotherUser directory;
    if (!directory.unusable().empty()) {
        GTEST_SKIP() << directory.unusable();
    }
    const auto alive = (directory.path() / "alive").string();
    std::ofstream(alive).put('\n');
    // Whatever fails, the programs started again end with the test.
    const struct Ending {
        std::string file;
        Ending(const Ending&) = delete;
        Ending& operator=(const Ending&) = delete;
        ~Ending() {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
        }
    } ending{alive};
    struct Case {
        const char* label;
        std::vector<std::string> wrapper; // the program to start it with, and its options
        const char* key;                  // of /proc/PID/status
        const char* expected;
        std::uint32_t outcome;
    };
    const std::vector<Case> cases{
        {"no supplementary groups",
         {"/usr/bin/setpriv", "--clear-groups"},
         "Groups",
         "",
         ZVPC_RESTART_RESTARTED},
        {"another group",
         {"/usr/bin/setpriv", "--regid=65534", "--groups=100"},
         "Gid",
         "65534 65534 65534 65534",
         ZVPC_RESTART_RESTARTED},
        {"an empty bounding set",
         {"/usr/bin/setpriv", "--bounding-set=-all"},
         "CapBnd",
         "0000000000000000",
         ZVPC_RESTART_RESTARTED},
        {"no new privileges",
         {"/usr/bin/setpriv", "--no-new-privs"},
         "NoNewPrivs",
         "1",
         ZVPC_RESTART_RESTARTED},
        {"a mount namespace of its own",
         {"/usr/bin/unshare", "--mount"},
         nullptr,
         nullptr,
         ZVPC_RESTART_NOT_RESTARTABLE},
    };
    const bool namespaces = mountNamespacesWork();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& testCase = cases[i];
        SCOPED_TRACE(testCase.label);
        if (testCase.wrapper.front() == "/usr/bin/unshare" && !namespaces) {
            continue; // this machine makes none
        }
        const auto name = "zvpc-l-rights-" + std::to_string(i);
        const auto program = directory.copyFixture(name);
        auto words = testCase.wrapper;
        words.insert(words.end(), {program.string(), "--while", alive});
        ChildProcess started(words.front(), {words.begin() + 1, words.end()});

        const RestartList list;
        const auto closedResult = closeProcesses(name.c_str(), nullptr, 0, 10000, 0, list.get());
        ASSERT_EQ(closedResult.summary.closed, 1U);
        const auto restarted = restartProcesses(list);
        ASSERT_EQ(restarted.processes.size(), 1U);
        const auto& back = restarted.processes.front();
        EXPECT_EQ(back.outcome, testCase.outcome);
        if (testCase.key != nullptr && back.outcome == ZVPC_RESTART_RESTARTED) {
            EXPECT_EQ(statusLine(back.newPid, testCase.key), testCase.expected);
        }
    }

    // A caller that is not root cannot give its own program back groups it does not hold.
    const auto program = directory.copyFixture("zvpc-l-rights-user");
    ChildProcess grouped("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--groups=100",
                                              program.string(), "--while", alive});
    EXPECT_EQ(asNobody([] {
                  const RestartList list;
                  const auto closedResult =
                      closeProcesses("zvpc-l-rights-user", nullptr, 0, 10000, 0, list.get());
                  const auto restarted = restartProcesses(list);
                  return closedResult.summary.closed == 1 && restarted.processes.size() == 1 &&
                                 restarted.processes.front().outcome == ZVPC_RESTART_FAILED &&
                                 restarted.processes.front().reason == ZVPC_ERROR_USER_SWITCH
                             ? 0
                             : 101;
              }),
              0);
    std::filesystem::remove(alive);
}

// The records are the chosen programs': the helpers that a tree close ended are the programs'
// own to start again, also a helper chosen for lying in the folder. A dry run records nothing.
TEST(ProcessControlLinux, ATreeCloseRecordsOnlyTheChosenPrograms) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto app = directory.copyFixture("app/zvpc-l-restart-tree");
    const auto helper = directory.copyFixture("app/zvpc-l-restart-helper");
    ChildProcess application(app, {"--spawn", helper.string()});
    const auto folder = (directory.path() / "app").string();

    const RestartList dryList;
    const auto dry =
        closeProcesses(nullptr, folder.c_str(), ZVPC_CLOSE_DRY_RUN, 0, ZVPC_TREE, dryList.get());
    // The shell that starts the helper may be one more.
    ASSERT_GE(dry.processes.size(), 2U);
    EXPECT_EQ(std::count_if(dry.processes.begin(), dry.processes.end(),
                            [](const auto& entry) {
                                return (entry.process.flags & ZVPC_PROCESS_DESCENDANT) == 0;
                            }),
              2);
    EXPECT_TRUE(restartProcesses(dryList).processes.empty());

    const RestartList list;
    const auto result = closeProcesses(nullptr, folder.c_str(), 0, 10000, ZVPC_TREE, list.get());
    ASSERT_EQ(result.status, ZVPC_OK);
    EXPECT_EQ(result.summary.closed, dry.processes.size());
    const auto restarted = restartProcesses(list);
    ASSERT_EQ(restarted.processes.size(), 1U);
    EXPECT_EQ(restarted.processes.front().pid, application.pid());
    // With no input it ends at once, as the fixture does.
    EXPECT_EQ(restarted.processes.front().outcome,
              static_cast<std::uint32_t>(ZVPC_RESTART_RESTARTED));
}

// Puts a new file in place of file, as a package manager does: another inode at the same path.
void replaceFile(const std::filesystem::path& file) {
    const auto next = file.string() + ".new";
    std::filesystem::copy_file(file, next);
    std::filesystem::rename(next, file);
}

FindResult findOutdated(const char* name, const char* folder = nullptr, std::uint32_t flags = 0) {
    return findProcesses(name, folder, ZVPC_OUTDATED | ZVPC_REPORT_UNINSPECTED | flags);
}

// What an update leaves running: a library or the executable replaced by a new file at its path,
// or removed; and what it does not, though the kernel marks each of these deleted too: a data file
// mapped or held open, code mapped from memory, and (for a caller that may read the mapped file's
// times) a library that the program wrote itself, loaded and deleted. With a folder only its files
// count. A close starts each program again from its updated files.
TEST(ProcessControlLinux, OutdatedFindsWhatAnUpdateReplacedOrRemovedAndNothingBeside) {
    namespace fs = std::filesystem;
    const TemporaryDirectory directory;
    const auto module = zvrpf::test::programBesideThisOne(ZVRPF_MODULE_FIXTURE_NAME);
    enum class Update : std::uint8_t { library, executable, both, removeLibrary, removeData, none };
    struct Case {
        const char* label;                  // the folder and, after "zvpc-o-", the program's name
        std::vector<std::string> arguments; // LIB and DATA stand for the folder's files
        Update update;
        std::uint32_t uses;
        std::vector<std::string> paths; // of the outdated files, in the folder
    };
    const bool mayReadTimes = ::geteuid() == 0;
    const std::vector<Case> cases{
        {"lib", {"--load", "LIB"}, Update::library, ZVPC_USES_MODULE, {"lib.so"}},
        {"exe", {"--load", "LIB"}, Update::executable, ZVPC_USES_EXECUTABLE, {"zvpc-o-exe"}},
        {"both",
         {"--load", "LIB"},
         Update::both,
         ZVPC_USES_EXECUTABLE | ZVPC_USES_MODULE,
         {"zvpc-o-both", "lib.so"}},
        {"gone", {"--load", "LIB"}, Update::removeLibrary, ZVPC_USES_MODULE, {"lib.so"}},
        {"mapped", {"--map", "DATA"}, Update::removeData, 0, {}},
        {"open", {"--open", "DATA"}, Update::removeData, 0, {}},
        {"memfd", {"--exec-memfd"}, Update::none, 0, {}},
        {"unpacked",
         {"--load-copy", "LIB"},
         Update::none,
         mayReadTimes ? 0U : static_cast<std::uint32_t>(ZVPC_USES_MODULE),
         mayReadTimes ? std::vector<std::string>{} : std::vector<std::string>{"lib.so.unpacked"}},
    };
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const auto& test : cases) {
        const auto folder = directory.path() / test.label;
        fs::create_directory(folder);
        fs::copy_file(module, folder / "lib.so");
        std::ofstream(folder / "data.txt") << "zvpc";
        std::vector<std::string> arguments;
        for (const auto& argument : test.arguments) {
            arguments.push_back(argument == "LIB"    ? (folder / "lib.so").string()
                                : argument == "DATA" ? (folder / "data.txt").string()
                                                     : argument);
        }
        const auto program = folder / (std::string("zvpc-o-") + test.label);
        fs::copy_file(zvrpf::test::programBesideThisOne(ZVRPF_PROCESS_FIXTURE_NAME), program);
        children.push_back(std::make_unique<ChildProcess>(program, arguments));
        ASSERT_TRUE(findOutdated(program.filename().c_str()).processes.empty()) << test.label;
        if (test.update == Update::library || test.update == Update::both) {
            replaceFile(folder / "lib.so");
        }
        if (test.update == Update::executable || test.update == Update::both) {
            replaceFile(program);
        }
        if (test.update == Update::removeLibrary) {
            fs::remove(folder / "lib.so");
        }
        if (test.update == Update::removeData) {
            fs::remove(folder / "data.txt");
        }
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& test = cases[i];
        SCOPED_TRACE(test.label);
        const auto name = std::string("zvpc-o-") + test.label;
        const auto found = findOutdated(name.c_str());
        ASSERT_EQ(found.status, ZVPC_OK);
        EXPECT_EQ(found.summary.uninspected, 0U);
        std::uint32_t count = 7;
        const zvpc_selector selector{
            sizeof selector, ZVPC_OUTDATED, name.c_str(), nullptr, nullptr, 0, nullptr, 0};
        EXPECT_EQ(zvpc_count(&selector, &count), ZVPC_OK);
        if (test.uses == 0) {
            EXPECT_TRUE(found.processes.empty());
            EXPECT_EQ(count, 0U);
            continue;
        }
        ASSERT_EQ(found.processes.size(), 1U);
        EXPECT_EQ(count, 1U);
        const auto& process = found.processes.front();
        EXPECT_EQ(process.pid, children[i]->pid());
        EXPECT_EQ(process.uses, test.uses);
        std::vector<std::string> paths;
        for (const auto& path : test.paths) {
            paths.push_back((directory.path() / test.label / path).string());
        }
        EXPECT_EQ(process.usePaths, paths);
        EXPECT_EQ(process.usePath, paths.front());
        EXPECT_EQ(process.outdatedCount, paths.size());
        EXPECT_EQ(process.flags & ZVPC_PROCESS_NEEDS_REBOOT, 0U);
    }

    // Only the folder's files count: with --using from anywhere, with --under also only what
    // runs from it.
    const auto lib = (directory.path() / "lib").string();
    const auto exe = (directory.path() / "exe").string();
    // Those that this machine keeps from root (PID 1 here) are reported beside them.
    const auto inspected = [](const FindResult& found) {
        std::vector<std::uint32_t> outdatedCounts;
        for (const auto& process : found.processes) {
            if ((process.flags & ZVPC_PROCESS_UNINSPECTED) == 0) {
                outdatedCounts.push_back(process.outdatedCount);
            }
        }
        return outdatedCounts;
    };
    const std::vector<std::uint32_t> one{1};
    EXPECT_EQ(inspected(findOutdated(nullptr, lib.c_str(), ZVPC_USING_FOLDER)), one);
    EXPECT_EQ(inspected(findOutdated(nullptr, lib.c_str())), one);
    EXPECT_TRUE(inspected(findOutdated("zvpc-o-exe", lib.c_str(), ZVPC_USING_FOLDER)).empty());
    EXPECT_EQ(inspected(findOutdated(nullptr, exe.c_str(), ZVPC_USING_FOLDER)), one);
    const auto both = (directory.path() / "both").string();
    EXPECT_EQ(inspected(findOutdated(nullptr, both.c_str())), std::vector<std::uint32_t>{2});

    // Closed and started again at once, each runs its updated files.
    const RestartList list;
    const auto closedNow = closeProcesses("zvpc-o-both", nullptr, 0, 10000, ZVPC_OUTDATED,
                                          list.get(), {}, ZVPC_SETTLE_NONE);
    ASSERT_EQ(closedNow.summary.closed, 1U);
    const auto restarted = restartProcesses(list);
    ASSERT_EQ(restarted.processes.size(), 1U);
    ASSERT_EQ(restarted.processes.front().outcome,
              static_cast<std::uint32_t>(ZVPC_RESTART_RESTARTED));
    EXPECT_TRUE(findOutdated("zvpc-o-both").processes.empty());
    // Started with no input, it ends at once: no lingering copy of a name the cases above use.
}

// Judged as each process sees its files, in its own mount namespace: one whose own copy of the
// folder was bound over the caller's is not outdated when only the caller's copy is replaced, and
// is when its own is; one of the caller's namespace is, by the same path. A chrooted process is
// judged by the path from the caller's root, which is how the kernel names its files, and is not
// started again, as this caller would start it outside its root.
TEST(ProcessControlLinux, OutdatedJudgesEachProcessInItsOwnMountNamespaceAndRoot) {
    if (::geteuid() != 0 || !mountNamespacesWork()) {
        GTEST_SKIP() << "mount namespaces and chroot need root";
    }
    namespace fs = std::filesystem;
    const TemporaryDirectory directory;
    const auto& root = directory.path();
    const auto module = zvrpf::test::programBesideThisOne(ZVRPF_MODULE_FIXTURE_NAME);
    for (const char* folder : {"app", "own", "kept", "jail"}) {
        fs::create_directory(root / folder);
        fs::copy_file(module, root / folder / "lib.so");
    }
    const auto program = directory.copyFixture("zvpc-o-ns");
    const auto app = (root / "app").string();
    const auto namespaced = [&](const char* own) {
        return std::make_unique<ChildProcess>(
            "/usr/bin/unshare",
            std::vector<std::string>{
                "--mount", "--propagation", "private", "/bin/sh", "-c",
                "mount --bind \"$1\" \"$2\" && exec \"$3\" --load \"$2/lib.so\"", "sh",
                (root / own).string(), app, program.string()});
    };
    const auto replaced = namespaced("own");
    const auto kept = namespaced("kept");
    const ChildProcess host(program, {"--load", app + "/lib.so"});
    const ChildProcess chrooted(program,
                                {"--chroot", (root / "jail").string(), "--load", "/lib.so"});
    // The caller's copy and the namespace's own copy of the one process.
    replaceFile(root / "app" / "lib.so");
    replaceFile(root / "own" / "lib.so");
    replaceFile(root / "jail" / "lib.so");

    // A folder asked by its own path, whose files a process reached through a bind mount of it in
    // its own namespace: found by the identity of the folder that holds the replaced file.
    fs::create_directory(root / "real");
    fs::create_directory(root / "view");
    fs::copy_file(module, root / "real" / "lib.so");
    const auto viewProgram = directory.copyFixture("zvpc-o-view");
    const auto real = (root / "real").string();
    const auto view = (root / "view").string();
    const ChildProcess viewed("/usr/bin/unshare",
                              {"--mount", "--propagation", "private", "/bin/sh", "-c",
                               "mount --bind \"$1\" \"$2\" && exec \"$3\" --load \"$2/lib.so\"",
                               "sh", real, view, viewProgram.string()});
    replaceFile(root / "real" / "lib.so");
    const auto throughView = findOutdated("zvpc-o-view", real.c_str(), ZVPC_USING_FOLDER);
    ASSERT_EQ(throughView.processes.size(), 1U);
    EXPECT_EQ(throughView.processes.front().usePath, view + "/lib.so");
    EXPECT_EQ(findOutdated("zvpc-o-view", real.c_str()).processes.size(), 0U);

    const auto found = findOutdated("zvpc-o-ns");
    ASSERT_EQ(found.status, ZVPC_OK);
    std::map<std::uint32_t, std::string> outdated;
    for (const auto& process : found.processes) {
        outdated[process.pid] = process.usePath;
    }
    const std::map<std::uint32_t, std::string> expected{
        {replaced->pid(), app + "/lib.so"},
        {host.pid(), app + "/lib.so"},
        {chrooted.pid(), (root / "jail" / "lib.so").string()},
    };
    EXPECT_EQ(outdated, expected);
    // Neither the namespace's own nor the chrooted one is started again from the caller's view of
    // its files.
    const RestartList list;
    const auto result = closeProcesses("zvpc-o-ns", nullptr, 0, 10000, ZVPC_OUTDATED, list.get(),
                                       {}, ZVPC_SETTLE_NONE);
    EXPECT_EQ(result.summary.closed, 3U);
    EXPECT_FALSE(kept->hasExited());
    std::map<std::uint32_t, zvpc_status> reasons;
    for (const auto& restarted : restartProcesses(list).processes) {
        reasons[restarted.pid] = restarted.reason;
    }
    EXPECT_EQ(reasons[replaced->pid()], ZVPC_ERROR_NOT_RESTARTABLE);
    EXPECT_EQ(reasons[chrooted.pid()], ZVPC_ERROR_NOT_RESTARTABLE);
    EXPECT_EQ(reasons[host.pid()], ZVPC_OK);
}

// Another user's program is outdated for root and for that user alike; for that user root's
// program cannot be inspected, which is no answer of none, unless other users are left out.
TEST(ProcessControlLinux, OutdatedCountsWhatCouldNotBeInspected) {
    const FolderForAnotherUser directory;
    if (!directory.unusable().empty()) {
        GTEST_SKIP() << directory.unusable();
    }
    const auto program = directory.copyFixture("zvpc-o-user");
    const auto library = directory.copyProgram(ZVRPF_MODULE_FIXTURE_NAME);
    const ChildProcess others("/usr/bin/setpriv",
                              {"--reuid=65534", "--regid=65534", "--clear-groups", program.string(),
                               "--load", library.string()});
    const ChildProcess roots(program, {"--load", library.string()});
    replaceFile(library);

    const auto found = findOutdated("zvpc-o-user");
    ASSERT_EQ(found.status, ZVPC_OK);
    EXPECT_EQ(found.processes.size(), 2U);
    EXPECT_EQ(found.summary.uninspected, 0U);
    EXPECT_EQ(asNobody([] {
                  zvpc_selector selector{sizeof selector, ZVPC_OUTDATED,
                                         "zvpc-o-user",   nullptr,
                                         nullptr,         0,
                                         nullptr,         0};
                  std::uint32_t count = 0;
                  if (zvpc_count(&selector, &count) != ZVPC_ERROR_UNINSPECTED || count != 1) {
                      return 101;
                  }
                  selector.flags |= ZVPC_SAME_USER;
                  return zvpc_count(&selector, &count) == ZVPC_OK && count == 1 ? 0 : 102;
              }),
              0);
}

// A worker alone outdated (it loaded a library its program never did), forked by its program's
// process that runs on: closed, and left to that process to start again, never started as
// another copy of it.
TEST(ProcessControlLinux, AnOutdatedWorkerIsLeftToTheProcessThatForkedIt) {
    const TemporaryDirectory directory;
    const auto library = directory.path() / "lib.so";
    std::filesystem::copy_file(zvrpf::test::programBesideThisOne(ZVRPF_MODULE_FIXTURE_NAME),
                               library);
    const ChildProcess master(directory.copyFixture("zvpc-o-master"),
                              {"--fork-load", library.string()});
    replaceFile(library);
    const auto found = findOutdated("zvpc-o-master");
    ASSERT_EQ(found.processes.size(), 1U);
    EXPECT_NE(found.processes.front().pid, master.pid());

    const RestartList list;
    const auto ended = closeProcesses("zvpc-o-master", nullptr, 0, 10000, ZVPC_OUTDATED, list.get(),
                                      {}, ZVPC_SETTLE_NONE);
    EXPECT_EQ(ended.summary.closed, 1U);
    EXPECT_TRUE(restartProcesses(list).processes.empty());
    EXPECT_FALSE(master.hasExited());
    std::vector<std::uint32_t> running;
    for (const auto& process : findProcesses("zvpc-o-master", nullptr).processes) {
        running.push_back(process.pid);
    }
    EXPECT_EQ(running, std::vector<std::uint32_t>{master.pid()});
}

// The first process of a PID namespace of its own (a container's) ends all that runs there: a
// close of outdated programs reports it and leaves it alone.
TEST(ProcessControlLinux, OutdatedLeavesTheFirstProcessOfANamespaceAlone) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a PID namespace needs root";
    }
    const TemporaryDirectory directory;
    const auto library = directory.path() / "lib.so";
    std::filesystem::copy_file(zvrpf::test::programBesideThisOne(ZVRPF_MODULE_FIXTURE_NAME),
                               library);
    const ChildProcess container("/usr/bin/unshare",
                                 {"--pid", "--fork", directory.copyFixture("zvpc-o-init").string(),
                                  "--load", library.string()});
    replaceFile(library);

    const auto found = findOutdated("zvpc-o-init");
    ASSERT_EQ(found.processes.size(), 1U);
    EXPECT_NE(found.processes.front().flags & ZVPC_PROCESS_NEEDS_REBOOT, 0U);
    const auto result =
        closeProcesses("zvpc-o-init", nullptr, ZVPC_CLOSE_FORCE, 1000, ZVPC_OUTDATED);
    ASSERT_EQ(result.status, ZVPC_OK);
    ASSERT_EQ(result.processes.size(), 1U);
    EXPECT_EQ(result.processes.front().outcome,
              static_cast<std::uint32_t>(ZVPC_OUTCOME_NEEDS_REBOOT));
    EXPECT_EQ(result.summary.needs_reboot, 1U);
    EXPECT_EQ(result.summary.running, 0U);
    EXPECT_EQ(findOutdated("zvpc-o-init").processes.size(), 1U);
}

} // namespace
