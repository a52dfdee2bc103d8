// Both programs on Windows, where some processes let nobody inspect them.

#include "support/ChildProcess.h"
#include "support/OwnProgram.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <memory>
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

// A program whose library an updater renamed aside and replaced by another build (another time
// stamp in its header) is listed, and closed and started again from the new one.
TEST(CliWindows, OutdatedListsAndRestartsWhatAnUpdaterRenamedAside) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    std::filesystem::create_directory(directory.path() / "other");
    const auto library = directory.copyProgram(
        zvrpf::test::programBesideThisOne(ZVRPF_MODULE_FIXTURE_NAME), "app\\zvpc-c-outdated.dll");
    const std::string name = "zvpc-c-outdated.exe";
    const auto program = directory.copyFixture("app\\" + name);
    // Kept running by the file, the copy started again too.
    const auto alive = directory.path() / "alive";
    std::ofstream(alive).flush();
    const zvrpf::test::RemovedAtTheEnd ends(alive);
    auto child = std::make_unique<ChildProcess>(
        program,
        std::vector<std::string>{"--load", library.u8string(), "--while", alive.u8string()});
    const auto run = [](const char* tool, const std::vector<std::string>& arguments) {
        return zvrpf::test::runProgram(zvrpf::test::programBesideThisOne(tool), arguments);
    };
    auto result = run(ZVRPF_CLI_NAME, {"--outdated", name});
    EXPECT_EQ(result.exitCode, 1) << result.output << result.errors;
    EXPECT_EQ(result.output, "");

    ASSERT_TRUE(zvrpf::test::replaceByAnotherBuild(library));

    const auto pid = std::to_string(child->pid());
    result = run(ZVRPF_CLI_NAME, {"--outdated", name});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.output, pid + "\t" + name + "\t" + program.u8string() + "\tmodule\t" +
                                 library.u8string() + "\n");
    result =
        run(ZVRPF_CLI_NAME, {"--outdated", "--using", (directory.path() / "other").u8string()});
    EXPECT_EQ(result.exitCode, 1) << result.output << result.errors;
    result = run(ZVRPF_CLI_NAME, {"--outdated", "--using", (directory.path() / "app").u8string()});
    EXPECT_EQ(result.exitCode, 0) << result.errors;

    result = run(ZVRPF_CLOSE_NAME, {"--outdated", "--restart", "--force", "--timeout", "1", name});
    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    EXPECT_NE(result.output.find(pid + "\t" + name + "\trestarted\t"), std::string::npos)
        << result.output;
    EXPECT_TRUE(child->hasExited());
    // Back, from the new file.
    EXPECT_EQ(run(ZVRPF_CLI_NAME, {name}).exitCode, 0);
    EXPECT_EQ(run(ZVRPF_CLI_NAME, {"--outdated", name}).exitCode, 1);
    EXPECT_EQ(run(ZVRPF_CLOSE_NAME, {"--force", "--timeout", "1", name}).exitCode, 0);
}

} // namespace
