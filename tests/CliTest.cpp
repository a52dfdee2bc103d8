// The is-process-running program as scripts and installers call it.

#include "support/ChildProcess.h"
#include "support/OwnProgram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using zvrpf::test::ChildProcess;
using zvrpf::test::ProgramResult;
using zvrpf::test::TemporaryDirectory;

ProgramResult cli(const std::vector<std::string>& arguments) {
    return zvrpf::test::runProgram(zvrpf::test::programBesideThisOne(ZVRPF_CLI_NAME), arguments);
}

TEST(Cli, ReportsEachName) {
    const TemporaryDirectory directory;
    const ChildProcess child(directory.copyFixture("zvrpf-c-running.exe"));

    auto result = cli({"-i", "zvrpf-c-running.exe", "ZVRPF-C-RUNNING.exe"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "zvrpf-c-running.exe: running\nZVRPF-C-RUNNING.exe: running\n");

    result = cli({"zvrpf-c-running.exe", "zvrpf-c-missing.exe"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "zvrpf-c-running.exe: running\nzvrpf-c-missing.exe: not running\n");

    result = cli({"--", "--zvrpf-c-dashed.exe"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "--zvrpf-c-dashed.exe: not running\n");
}

TEST(Cli, PassesNonAsciiNamesThrough) {
    const TemporaryDirectory directory;
    const ChildProcess child(directory.copyFixture("zvrpf-c-\xC3\xBC\xE4\xB8\xAD.exe"));
    const auto result = cli({"zvrpf-c-\xC3\xBC\xE4\xB8\xAD.exe"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "zvrpf-c-\xC3\xBC\xE4\xB8\xAD.exe: running\n");
}

TEST(Cli, UsageErrors) {
    const std::vector<std::vector<std::string>> cases{
        {},
        {"--bogus", "x"},
        {"--wait-exit"},
        {"--wait-exit", "soon", "x"},
        {"--wait-exit", "-1", "x"},
        {"--wait-exit", "nan", "x"},
        {"--wait-exit=2"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const auto result = cli(arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.output, "");
        EXPECT_NE(result.errors.find("is-process-running: "), std::string::npos);
    }
}

// A NAME that is no file name would match nothing, and "not running" would be a false all-clear.
TEST(Cli, BothProgramsRefuseNamesThatAreNoFileNames) {
    const struct {
        const char* name;
        const char* why;
    } cases[] = {
        {"/opt/app/bin/zvrpf-c-app", "is a path"},
        {"./zvrpf-c-app", "is a path"},
        {"zvrpf-c-*", "wildcard"},
        {"zvrpf-c-?pp", "wildcard"},
        {"", "is empty"},
        {"..", "--under DIR or --using DIR"},
#if defined(_WIN32)
        {"zvrpf-c-app", "with its extension"},
        {"zvrpf-c-app.exe.", "--under DIR or --using DIR"},
        {"zvrpf-c:app.exe", "--under DIR or --using DIR"},
#endif
    };
    for (const auto* program : {ZVRPF_CLI_NAME, ZVRPF_CLOSE_NAME}) {
        for (const auto& test : cases) {
            SCOPED_TRACE(std::string(program) + " " + test.name);
            const auto result = zvrpf::test::runProgram(zvrpf::test::programBesideThisOne(program),
                                                        {"zvrpf-c-fine.exe", test.name});
            EXPECT_EQ(result.exitCode, 2);
            EXPECT_EQ(result.output, "");
            EXPECT_NE(result.errors.find(test.why), std::string::npos) << result.errors;
        }
    }
}

TEST(Cli, HelpAndVersion) {
    const auto help = cli({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.output.rfind("Usage: is-process-running", 0), 0U);
    for (const auto* option : {"--version", "-V"}) {
        const auto version = cli({option});
        EXPECT_EQ(version.exitCode, 0);
        EXPECT_EQ(version.output, "is-process-running " ZVRPF_VERSION "\n");
    }
}

TEST(Cli, WaitsUntilTheProgramsExit) {
    const TemporaryDirectory directory;
    ChildProcess child(directory.copyFixture("zvrpf-c-closing.exe"));
    std::thread closer([&child] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        child.stop();
    });
    const auto result = cli({"--wait-exit", "30", "zvrpf-c-closing.exe", "zvrpf-c-absent.exe"});
    closer.join();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "zvrpf-c-closing.exe: not running\nzvrpf-c-absent.exe: not running\n");
}

TEST(Cli, WaitTimesOutWhileAProgramRuns) {
    const TemporaryDirectory directory;
    const ChildProcess child(directory.copyFixture("zvrpf-c-staying.exe"));
    const auto result = cli({"--wait-exit=0.3", "zvrpf-c-staying.exe"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "zvrpf-c-staying.exe: running\n");
}

TEST(Cli, ListsAndLimitsToAFolder) {
    const TemporaryDirectory directory;
    std::filesystem::create_directories(directory.path() / "app");
    std::filesystem::create_directories(directory.path() / "app2");
    const auto program = directory.path() / "app" / "zvrpf-c-listed.exe";
    std::filesystem::copy_file(directory.copyFixture("zvrpf-c-listed.exe"), program);
    ChildProcess child(program);
    const auto app = (directory.path() / "app").u8string();

    const auto expected =
        std::to_string(child.pid()) + "\tzvrpf-c-listed.exe\t" + program.u8string() + "\n";
    auto result = cli({"--list", "zvrpf-c-listed.exe"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, expected);
    result = cli({"--list", "--under", app});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, expected);
    result = cli({"--list", "--under=" + app});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, expected);

    result = cli({"--under", app, "--ignore-case", "ZVRPF-C-LISTED.exe"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "ZVRPF-C-LISTED.exe: running\n");
    const auto sibling = (directory.path() / "app2").u8string();
    result = cli({"--under", sibling, "zvrpf-c-listed.exe"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "zvrpf-c-listed.exe: not running\n");
    result = cli({"--under", sibling});
    EXPECT_EQ(result.output, sibling + ": not running\n");

    result = cli({"--list", "zvrpf-c-unlisted.exe"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "");
    result = cli({"--under", (directory.path() / "missing").u8string(), "x"});
    EXPECT_EQ(result.exitCode, 2);
}

TEST(Cli, LeavesOutItsAncestorsWhenAsked) {
    // This test program started the one under test.
    const auto self = zvrpf::test::ownProgramPath().filename().u8string();
    EXPECT_EQ(cli({self}).output, self + ": running\n");
    const auto result = cli({"--no-ancestors", self});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, self + ": not running\n");
}

} // namespace
