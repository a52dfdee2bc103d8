// The close-process program as scripts and installers call it, the same on every platform.

#include "support/ChildProcess.h"
#include "support/OwnProgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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
        {"zvpc-c-x", "--restart-after"},
        {"zvpc-c-x", "--restart-after", "true"},
        {"zvpc-c-x", "--restart-after", "--"},
        {"zvpc-c-x", "--restart-always"},
        {"zvpc-c-x", "--dry-run", "--restart-after", "--", "true"},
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

std::vector<std::string> linesOf(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The program comes back after the update, from its working folder with its arguments, and
// the update's effect is there when it starts.
TEST(CloseProcess, RestartAfterRunsTheUpdateAndStartsTheProgramAgain) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "work");
    const auto program = directory.copyProgram(
        zvrpf::test::programBesideThisOne(ZVRPF_POLITE_FIXTURE_NAME), "zvpc-c-restart.exe");
    const auto update = directory.copyFixture("zvpc-c-restart-update.exe");
    const auto alive = (directory.path() / "alive").u8string();
    std::ofstream(alive).put('\n');
    const auto folder = std::filesystem::canonical(directory.path() / "work");
    ChildProcess child(program, {"--while", alive, "an argument", "two  blanks"}, {}, folder);
    ASSERT_EQ(linesOf(alive + ".seen"),
              (std::vector<std::string>{folder.u8string(), "--while", alive, "an argument",
                                        "two  blanks", "not updated"}));

    const auto result = closeProcess(
        {"zvpc-c-restart.exe", "--restart-after", "--", update.u8string(), "--update", alive});
    const auto line = std::to_string(child.pid()) + "\tzvpc-c-restart.exe\t";
    ASSERT_EQ(result.output.rfind(line + "closed\n" + line + "restarted\t", 0), 0U)
        << result.output << result.errors;
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(child.hasExited());
    std::istringstream restarted(result.output.substr(result.output.rfind('\t') + 1));
    std::uint32_t newPid = 0;
    EXPECT_TRUE(restarted >> newPid);
    EXPECT_NE(newPid, child.pid());
    const auto running = [] {
        return zvrpf::test::runProgram(zvrpf::test::programBesideThisOne(ZVRPF_CLI_NAME),
                                       {"zvpc-c-restart.exe"})
                   .exitCode == 0;
    };
    EXPECT_TRUE(running());
    // What it says once it has started.
    const std::vector<std::string> expected{folder.u8string(), "--while",     alive,
                                            "an argument",     "two  blanks", "updated"};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (linesOf(alive + ".seen") != expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(linesOf(alive + ".seen"), expected);
    // Closed again, it is not started again when the update fails, and no update runs while
    // it could not be closed.
    std::filesystem::remove(alive + ".updated");
    const auto failed =
        closeProcess({"zvpc-c-restart.exe", "--restart-after", "--", update.u8string(), "--update",
                      (directory.path() / "missing" / "file").u8string()});
    EXPECT_EQ(failed.exitCode, 3); // the update's own
    EXPECT_EQ(failed.output.find("\trestart"), std::string::npos) << failed.output;
    EXPECT_FALSE(running());

    const auto deafProgram = directory.copyFixture("zvpc-c-restart-deaf.exe");
    ChildProcess deaf(deafProgram, {"--ignore-term"});
    const auto refused =
        closeProcess({"--timeout", "0.2", "zvpc-c-restart-deaf.exe", "--restart-after", "--",
                      update.u8string(), "--update", alive});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_FALSE(std::filesystem::exists(alive + ".updated"));
    EXPECT_FALSE(deaf.hasExited());
    std::filesystem::remove(alive);
}

// Two updaters of one folder at once, as an installer and an auto-updater may be: the second
// waits until the first has closed the program, updated and started it again, then does the same,
// so that the updates never overlap and one copy runs afterwards.
TEST(CloseProcess, TwoUpdatersOfOneFolderTakeItInTurn) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto app = (directory.path() / "app").u8string();
    const auto program = directory.copyProgram(
        zvrpf::test::programBesideThisOne(ZVRPF_POLITE_FIXTURE_NAME), "app/zvpc-c-turns.exe");
    const auto update = directory.copyFixture("zvpc-c-turns-update.exe");
    const auto alive = (directory.path() / "alive").u8string();
    std::ofstream(alive).put('\n');
    const auto mark = (directory.path() / "mark").u8string();
    const ChildProcess first(program, {"--while", alive, "--visible"});

    // Forced at the deadline: a copy just started again may have no window yet to be asked by.
    const auto updater = [&] {
        return closeProcess({"--under", app, "--force", "--timeout", "5", "--restart-after", "--",
                             update.u8string(), "--update-alone", mark, "700"});
    };
    ProgramResult other;
    std::thread second([&] { other = updater(); });
    const auto one = updater();
    second.join();
    EXPECT_EQ(one.exitCode, 0) << one.output << one.errors;
    EXPECT_EQ(other.exitCode, 0) << other.output << other.errors;
    EXPECT_EQ(linesOf(mark + ".updated"), (std::vector<std::string>{"updated", "updated"}));
    const auto running = [&] {
        const auto listed = zvrpf::test::runProgram(
            zvrpf::test::programBesideThisOne(ZVRPF_CLI_NAME), {"--list", "--under", app});
        return std::count(listed.output.begin(), listed.output.end(), '\n');
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (running() != 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(running(), 1);
    std::filesystem::remove(alive);
}

} // namespace
