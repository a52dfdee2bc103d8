// Both programs on Windows, where some processes let nobody inspect them.

#include "support/ChildProcess.h"
#include "support/OwnProgram.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using zvrpf::test::ChildProcess;
using zvrpf::test::TemporaryDirectory;

// Every name starts with "zvpc-c" so that no other test program runs it at the same time.
TEST(CliWindows, TheFolderVouchesForAProcessThatCannotBeInspectedOrNamesWhatItHolds) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto data = directory.path() / "app" / "data.txt";
    std::ofstream(data) << "zvpc";
    const auto app = (directory.path() / "app").u8string();
    const auto guarded = directory.copyFixture("zvpc-c-guarded.exe");
    const auto run = [&](const char* program) {
        return zvrpf::test::runProgram(zvrpf::test::programBesideThisOne(program),
                                       {"--using", app});
    };
    {
        ChildProcess child(guarded, {"--guard-self"});
        const auto found = run(ZVRPF_CLI_NAME);
        EXPECT_EQ(found.exitCode, 1) << found.output << found.errors;
        EXPECT_EQ(found.output, app + ": not running\n");
        EXPECT_EQ(found.errors, "");
        EXPECT_EQ(run(ZVRPF_CLOSE_NAME).exitCode, 0);
    }
    ChildProcess child(guarded, {"--guard-self", "--open", data.u8string()});
    const std::string named = "held by a process that none could see, or not to be asked: ";
    const auto found = run(ZVRPF_CLI_NAME);
    EXPECT_EQ(found.exitCode, 3) << found.output << found.errors;
    EXPECT_EQ(found.output, app + ": unknown\n");
    EXPECT_NE(found.errors.find(named), std::string::npos) << found.errors;
    EXPECT_NE(found.errors.find("\\app\\data.txt\n"), std::string::npos) << found.errors;
    const auto closed = run(ZVRPF_CLOSE_NAME);
    EXPECT_EQ(closed.exitCode, 3) << closed.output << closed.errors;
    EXPECT_NE(closed.output.find(std::to_string(child.pid()) + "\tzvpc-c-guarded.exe\tuninspected"),
              std::string::npos)
        << closed.output;
    EXPECT_NE(closed.errors.find(named), std::string::npos) << closed.errors;
    EXPECT_FALSE(child.hasExited());
}

} // namespace
