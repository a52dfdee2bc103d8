// The detector against real processes: copies of the fixture program started under the file
// names each case needs.

#include "support/ChildProcess.h"
#include "support/OwnProgram.h"

#include <install/platformutil/DetectRunningProcess.h>

#include <gtest/gtest.h>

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
    std::string fileName; // UTF-8
    std::u16string query;
    bool expected;
};

// Every name starts with "zvrpf-d" so that no other test program runs it at the same time.
const std::vector<NameCase> nameCases{
    {"same name", "zvrpf-d-plain.exe", u"zvrpf-d-plain.exe", true},
    {"ASCII case differs", "zvrpf-d-Case.EXE", u"ZVRPF-D-case.exe", true},
    {"longer than Linux keeps", "zvrpf-d-a-name-longer-than-fifteen-bytes.exe",
     u"zvrpf-d-a-name-longer-than-fifteen-bytes.exe", true},
    {"only Linux's cut", "zvrpf-d-a-name-longer-than-fifteen-bytes.exe", u"zvrpf-d-a-name-", false},
    {"exactly fifteen bytes", "zvrpf-d-fif.exe", u"zvrpf-d-fif.exe", true},
    {"parentheses and spaces", "zvrpf-d) (x y.exe", u"zvrpf-d) (x y.exe", true},
    {"non-ASCII",
     "zvrpf-d-pr\xC3\xBC"
     "fung-\xE4\xB8\xAD.exe",
     u"zvrpf-d-pr\u00FCfung-\u4E2D.exe", true},
    {"non-ASCII case differs", "zvrpf-d-\xC3\xA4.exe", u"zvrpf-d-\u00C4.exe", false},
    {"cut inside a UTF-8 character", "zvrpf-d-cut-at\xC3\xA9.exe", u"zvrpf-d-cut-at\u00E9.exe",
     true},
    {"query with a directory part", "zvrpf-d-dir.exe", u"bin/zvrpf-d-dir.exe", false},
    {"query with a Windows path", "zvrpf-d-dir.exe", u"C:\\bin\\zvrpf-d-dir.exe", false},
    {"query without the extension", "zvrpf-d-ext.exe", u"zvrpf-d-ext", false},
    {"query with a trailing blank", "zvrpf-d-blank.exe", u"zvrpf-d-blank.exe ", false},
    {"query with an embedded NUL", "zvrpf-d-nul.exe", u"zvrpf-d-nul.exe\0ignored"s, true},
};

TEST(ProcessDetection, MatchesWholeFileNamesIgnoringOnlyAsciiCase) {
    const TemporaryDirectory directory;
    for (const auto& testCase : nameCases) {
        SCOPED_TRACE(testCase.label);
        const auto program = directory.path() / std::filesystem::u8path(testCase.fileName);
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
    EXPECT_TRUE(isRunning(zvrpf::test::ownProgramFileName()));
}

TEST(ProcessDetection, FindsAnyOfSeveralProcessesWithTheName) {
    const TemporaryDirectory directory;
    const auto program = directory.copyFixture("zvrpf-d-several.exe");
    ChildProcess first(program);
    ChildProcess second(program);
    EXPECT_TRUE(isRunning(u"zvrpf-d-several.exe"));
    first.stop();
    EXPECT_TRUE(isRunning(u"zvrpf-d-several.exe"));
    second.stop();
    EXPECT_FALSE(isRunning(u"zvrpf-d-several.exe"));
}

TEST(ProcessDetection, IgnoresAProcessThatEndedButIsNotReaped) {
    const TemporaryDirectory directory;
    ChildProcess child(directory.copyFixture("zvrpf-d-ended.exe"));
    ASSERT_TRUE(isRunning(u"zvrpf-d-ended.exe"));
    child.killWithoutReaping();
    EXPECT_FALSE(isRunning(u"zvrpf-d-ended.exe"));
}

TEST(ProcessDetection, NamesThatNoProcessCanHave) {
    EXPECT_FALSE(isRunning(u"zvrpf-d-never-started.exe"));
    EXPECT_FALSE(isRunning(std::u16string(260, u'x')));
    EXPECT_FALSE(isRunning(zvrpf::test::ownProgramFileName() + std::u16string(260, u'x')));
}

} // namespace
