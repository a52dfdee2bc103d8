// The detector against real processes: copies of the fixture program started under the file
// names each case needs.

#include "support/ChildProcess.h"
#include "support/OwnProgram.h"

#include <install/platformutil/DetectRunningProcess.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using install::platformutil::createDetectRunningProcessStrategy;
using zvrpf::test::ChildProcess;
using zvrpf::test::TemporaryDirectory;
using namespace std::string_literals;

bool isRunning(const std::u16string& name) {
    return createDetectRunningProcessStrategy(name)->isProcessRunning();
}

struct NameCase {
    const char* label;
    std::string fileName; // UTF-8, as the file system holds it
    std::u16string query;
    bool expected;
};

// Every name starts with "zvrpf-d" so that no other test program runs it at the same time.
const std::vector<NameCase> nameCases{
    {"same name", "zvrpf-d-plain", u"zvrpf-d-plain", true},
    {"ASCII case differs", "zvrpf-d-Case.EXE", u"ZVRPF-D-case.exe", true},
    {"longer than the kernel keeps", "zvrpf-d-a-name-longer-than-fifteen-bytes",
     u"zvrpf-d-a-name-longer-than-fifteen-bytes", true},
    {"only the kernel's cut", "zvrpf-d-a-name-longer-than-fifteen-bytes", u"zvrpf-d-a-name-",
     false},
    {"exactly fifteen bytes", "zvrpf-d-fifteen", u"zvrpf-d-fifteen", true},
    {"parentheses and spaces", "zvrpf-d) (x y", u"zvrpf-d) (x y", true},
    {"newline", "zvrpf-d\nnewline", u"zvrpf-d\nnewline", true},
    {"non-ASCII",
     "zvrpf-d-pr\xC3\xBC"
     "fung-\xE4\xB8\xAD.exe",
     u"zvrpf-d-pr\u00FCfung-\u4E2D.exe", true},
    {"non-ASCII case differs", "zvrpf-d-\xC3\xA4.exe", u"zvrpf-d-\u00C4.exe", false},
    {"cut inside a UTF-8 character", "zvrpf-d-cut-at-\xC3\xA9", u"zvrpf-d-cut-at-\u00E9", true},
    {"longest file name", "zvrpf-d-" + std::string(247, 'n'),
     u"zvrpf-d-" + std::u16string(247, u'n'), true},
    {"undecodable byte is not Latin-1", "zvrpf-d-\xFF", u"zvrpf-d-\u00FF", false},
    {"query with a directory part", "zvrpf-d-dir", u"bin/zvrpf-d-dir", false},
    {"query without the extension", "zvrpf-d-ext.exe", u"zvrpf-d-ext", false},
    {"query with a trailing blank", "zvrpf-d-blank", u"zvrpf-d-blank ", false},
    {"query with an embedded NUL", "zvrpf-d-nul", u"zvrpf-d-nul\0ignored"s, true},
};

TEST(ProcessDetection, MatchesWholeFileNamesIgnoringOnlyAsciiCase) {
    const TemporaryDirectory directory;
    for (const auto& testCase : nameCases) {
        SCOPED_TRACE(testCase.label);
        const auto program = directory.path() / testCase.fileName;
        if (!std::filesystem::exists(program)) {
            static_cast<void>(directory.copyFixture(testCase.fileName));
        }
        ChildProcess child(program);
        EXPECT_EQ(isRunning(testCase.query), testCase.expected);
        child.stop();
        EXPECT_FALSE(isRunning(testCase.query)) << "still found after the process ended";
    }
}

TEST(ProcessDetection, FindsTheCallingProgram) {
    EXPECT_TRUE(isRunning(zvrpf::test::widen(zvrpf::test::ownProgramName())));
}

TEST(ProcessDetection, FindsAnyOfSeveralProcessesWithTheName) {
    const TemporaryDirectory directory;
    const auto program = directory.copyFixture("zvrpf-d-several");
    ChildProcess first(program);
    ChildProcess second(program);
    EXPECT_TRUE(isRunning(u"zvrpf-d-several"));
    first.stop();
    EXPECT_TRUE(isRunning(u"zvrpf-d-several"));
    second.stop();
    EXPECT_FALSE(isRunning(u"zvrpf-d-several"));
}

TEST(ProcessDetection, FindsAProgramWhoseFileWasReplaced) {
    const TemporaryDirectory directory;
    const auto program = directory.copyFixture("zvrpf-d-upgraded-while-running");
    const ChildProcess child(program);
    std::filesystem::remove(program);
    EXPECT_TRUE(isRunning(u"zvrpf-d-upgraded-while-running"));
}

TEST(ProcessDetection, FindsAProgramWhoseMainThreadEnded) {
    const TemporaryDirectory directory;
    const ChildProcess child(directory.copyFixture("zvrpf-d-leader"), {"--leader-exit"});
    EXPECT_TRUE(isRunning(u"zvrpf-d-leader"));
}

TEST(ProcessDetection, IgnoresAZombie) {
    const TemporaryDirectory directory;
    ChildProcess child(directory.copyFixture("zvrpf-d-zombie"));
    ASSERT_TRUE(isRunning(u"zvrpf-d-zombie"));
    child.killLeavingZombie();
    EXPECT_FALSE(isRunning(u"zvrpf-d-zombie"));
}

TEST(ProcessDetection, NamesThatNoProcessCanHave) {
    EXPECT_FALSE(isRunning(u"zvrpf-d-never-started"));
    EXPECT_FALSE(isRunning(u""));
    EXPECT_FALSE(isRunning(std::u16string(260, u'x')));
    EXPECT_FALSE(
        isRunning(zvrpf::test::widen(zvrpf::test::ownProgramName()) + std::u16string(260, u'x')));
}

TEST(ProcessDetection, NotRunningWhenNoSnapshotCanBeTaken) {
    const auto detector =
        createDetectRunningProcessStrategy(zvrpf::test::widen(zvrpf::test::ownProgramName()));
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
