// The close-process program as scripts and installers call it, the same on every platform.

#include "support/ChildProcess.h"
#include "support/OwnProgram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zvrpf::test::ChildProcess;
using zvrpf::test::ProgramResult;
using zvrpf::test::TemporaryDirectory;

ProgramResult closeProcess(const std::vector<std::string>& arguments) {
    return zvrpf::test::runProgram(zvrpf::test::programBesideThisOne(ZVRPF_CLOSE_NAME), arguments);
}

// Every name starts with "zvpc-c" so that no other test program runs it at the same time.
TEST(CloseProcess, UsageErrors) {
    const TemporaryDirectory directory;
    const std::vector<std::vector<std::string>> cases{
        {},
        {"--bogus", "x"},
        {"--timeout"},
        {"--timeout", "soon", "x"},
        {"--timeout", "-1", "x"},
        {"--timeout", "86401", "x"},
        {"--under"},
        {"--under", (directory.path() / "missing").u8string()},
        {""},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const auto result = closeProcess(arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors.rfind("close-process: ", 0), 0U);
    }
}

TEST(CloseProcess, HelpAndVersion) {
    const auto help = closeProcess({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.output.rfind("Usage: close-process", 0), 0U);
    const auto version = closeProcess({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output, "close-process " ZVRPF_VERSION "\n");
}

TEST(CloseProcess, NothingToCloseIsSuccess) {
    const auto result = closeProcess({"--timeout", "1", "zvpc-c-never-started.exe"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "");
}

TEST(CloseProcess, DryRunSignalsNothing) {
    const TemporaryDirectory directory;
    ChildProcess child(directory.copyFixture("zvpc-c-dry.exe"));
    const auto result = closeProcess({"--dry-run", "--force", "zvpc-c-dry.exe"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output.rfind(std::to_string(child.pid()) + "\tzvpc-c-dry.exe\twould-", 0), 0U);
    EXPECT_FALSE(child.hasExited());
}

TEST(CloseProcess, SparesTheProgramThatStartedIt) {
    const TemporaryDirectory directory;
    const auto parent = directory.copyFixture("zvpc-c-parent.exe");
    const auto command = "\"" + zvrpf::test::programBesideThisOne(ZVRPF_CLOSE_NAME).u8string() +
                         "\" --force --timeout 1 zvpc-c-parent.exe";
    const auto result = zvrpf::test::runProgram(parent, {"--run", command});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_NE(result.output.find("\tzvpc-c-parent.exe\tspared\n"), std::string::npos)
        << result.output;
}

} // namespace
