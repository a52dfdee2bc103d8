// What only Linux can show: names that other systems' file names cannot hold, programs whose
// file is gone, a thread-group leader that ended, a process with no descriptors left, and that
// no process has an empty name.

#include "support/ChildProcess.h"
#include "support/OwnProgram.h"

#include <install/platformutil/DetectRunningProcess.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using install::platformutil::createDetectRunningProcessStrategy;
using zvrpf::test::ChildProcess;
using zvrpf::test::TemporaryDirectory;

bool isRunning(const std::u16string& name) {
    return createDetectRunningProcessStrategy(name)->isProcessRunning();
}

TEST(ProcessDetectionLinux, NamesOnlyLinuxFileNamesCanHold) {
    struct Case {
        const char* label;
        std::string fileName;
        std::u16string query;
        bool expected;
    };
    const std::vector<Case> cases{
        {"newline", "zvrpf-l\nnewline", u"zvrpf-l\nnewline", true},
        {"no extension", "zvrpf-l-bare", u"zvrpf-l-bare", true},
        {"exactly fifteen bytes, no extension", "zvrpf-l-fifteen", u"zvrpf-l-fifteen", true},
        {"longest file name", "zvrpf-l-" + std::string(247, 'n'),
         u"zvrpf-l-" + std::u16string(247, u'n'), true},
        {"undecodable byte is not Latin-1", "zvrpf-l-\xFF", u"zvrpf-l-\u00FF", false},
    };
    const TemporaryDirectory directory;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        ChildProcess child(directory.copyFixture(testCase.fileName));
        EXPECT_EQ(isRunning(testCase.query), testCase.expected);
        child.stop();
        EXPECT_FALSE(isRunning(testCase.query));
    }
}

// Only here is that certain: Wine lists a process that is still starting with an empty name.
TEST(ProcessDetectionLinux, AnEmptyNameIsNotFound) {
    EXPECT_FALSE(isRunning(u""));
}

TEST(ProcessDetectionLinux, FindsAProgramWhoseFileWasReplaced) {
    const TemporaryDirectory directory;
    const auto program = directory.copyFixture("zvrpf-l-upgraded-while-running");
    const ChildProcess child(program);
    std::filesystem::remove(program);
    EXPECT_TRUE(isRunning(u"zvrpf-l-upgraded-while-running"));
}

TEST(ProcessDetectionLinux, FindsAProgramWhoseMainThreadEnded) {
    const TemporaryDirectory directory;
    const ChildProcess child(directory.copyFixture("zvrpf-l-leader"), {"--leader-exit"});
    EXPECT_TRUE(isRunning(u"zvrpf-l-leader"));
}

TEST(ProcessDetectionLinux, FindsAProcessWithHugeArguments) {
    // The kernel's cap on one argument, its NUL included, is 32 pages; seven more make 1 MiB.
    constexpr std::size_t longestArgument = 32 * 4096 - 1;
    const std::vector<std::string> rest(7, std::string(longestArgument, 'b'));
    const std::string first(longestArgument, 'a');
    const TemporaryDirectory directory;
    for (const auto* name : {"zvrpf-l-huge-arguments", "zvrpf-l-huge-arg"}) {
        SCOPED_TRACE(name);
        ChildProcess child(directory.copyFixture(name), rest, first);
        EXPECT_TRUE(isRunning(std::u16string(name, name + std::strlen(name))));
    }
}

TEST(ProcessDetectionLinux, NotRunningWhenNoSnapshotCanBeTaken) {
    const auto detector = createDetectRunningProcessStrategy(zvrpf::test::ownProgramFileName());
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    bool running = true;
    EXPECT_NO_THROW(running = detector->isProcessRunning());
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_FALSE(running);
    EXPECT_TRUE(detector->isProcessRunning());
}

} // namespace
