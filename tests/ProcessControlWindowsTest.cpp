// Closing on Windows: a program with a window is asked with WM_CLOSE, a console program has no
// polite way and only force ends it; folders compare as the file system compares names.

#include "support/ChildProcess.h"
#include "support/OwnProgram.h"
#include "support/ProcessControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <zv/processcontrol.h>

namespace {

using zvrpf::test::ChildProcess;
using zvrpf::test::closeProcesses;
using zvrpf::test::findProcesses;
using zvrpf::test::TemporaryDirectory;

constexpr auto closed = static_cast<std::uint32_t>(ZVPC_OUTCOME_CLOSED);
constexpr auto forced = static_cast<std::uint32_t>(ZVPC_OUTCOME_FORCED);
constexpr auto noPoliteWay = static_cast<std::uint32_t>(ZVPC_OUTCOME_NO_POLITE_WAY);
constexpr auto wouldClose = static_cast<std::uint32_t>(ZVPC_OUTCOME_WOULD_CLOSE);

// Every name starts with "zvpc-w" so that no other test program runs it at the same time.
TEST(ProcessControlWindows, ClosesAProgramThroughItsWindow) {
    const TemporaryDirectory directory;
    const auto folder = directory.path() / std::filesystem::u8path("F\xC3\xABnster app");
    std::filesystem::create_directory(folder);
    const auto program = folder / std::filesystem::u8path("zvpc-w-W\xC3\xAFndow App.exe");
    std::filesystem::copy_file(zvrpf::test::programBesideThisOne("window_fixture.exe"), program);
    ChildProcess child(program);
    const auto name = "ZVPC-W-w\xC3\xAFndow app.exe";

    const auto dryRun = closeProcesses(name, folder.u8string().c_str(), ZVPC_CLOSE_DRY_RUN, 0);
    ASSERT_EQ(dryRun.processes.size(), 1U);
    EXPECT_EQ(dryRun.processes.front().outcome, wouldClose);
    EXPECT_FALSE(child.hasExited());

    const auto result = closeProcesses(name, folder.u8string().c_str(), 0, 30000);
    ASSERT_EQ(result.status, ZVPC_OK);
    ASSERT_EQ(result.processes.size(), 1U);
    EXPECT_EQ(result.processes.front().outcome, closed);
    EXPECT_EQ(result.processes.front().process.pid, child.pid());
    EXPECT_TRUE(child.hasExited());
}

TEST(ProcessControlWindows, AConsoleProgramHasNoPoliteWayAndOnlyForceEndsIt) {
    const TemporaryDirectory directory;
    ChildProcess child(directory.copyFixture("zvpc-w-console.exe"));

    const auto unforced = closeProcesses("zvpc-w-console.exe", nullptr, 0, 300);
    ASSERT_EQ(unforced.processes.size(), 1U);
    EXPECT_EQ(unforced.processes.front().outcome, noPoliteWay);
    EXPECT_EQ(unforced.summary.running, 1U);
    EXPECT_FALSE(child.hasExited());

    const auto withForce = closeProcesses("zvpc-w-console.exe", nullptr, ZVPC_CLOSE_FORCE, 300);
    ASSERT_EQ(withForce.processes.size(), 1U);
    EXPECT_EQ(withForce.processes.front().outcome, forced);
    EXPECT_EQ(withForce.summary.running, 0U);
    EXPECT_TRUE(child.hasExited());
}

TEST(ProcessControlWindows, FoldersIgnoreCaseAndTakeEitherSeparator) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "App");
    const auto program = directory.path() / "App" / "zvpc-w-folder.exe";
    std::filesystem::copy_file(directory.copyFixture("zvpc-w-folder.exe"), program);
    ChildProcess child(program);

    auto folder = (directory.path() / "app").u8string();
    std::transform(folder.begin(), folder.end(), folder.begin(), [](char character) {
        return character == '\\'                      ? '/'
               : character >= 'a' && character <= 'z' ? static_cast<char>(character - 'a' + 'A')
                                                      : character;
    });
    for (const auto& given : {folder, folder + "/", folder + "\\"}) {
        SCOPED_TRACE(given);
        const auto found = findProcesses("zvpc-w-folder.exe", given.c_str());
        ASSERT_EQ(found.processes.size(), 1U);
        EXPECT_EQ(found.processes.front().pid, child.pid());
    }
}

TEST(ProcessControlWindows, ReachesProgramsOfTheOtherArchitecture) {
    const TemporaryDirectory directory;
    const auto program = directory.copyProgram(
        zvrpf::test::programBesideThisOne("process_fixture_other_architecture.exe"),
        "zvpc-w-other arch.exe");
    ChildProcess child(program);

    // Its path is read across WoW64, so the folder test can place it.
    const auto found = findProcesses("zvpc-w-other arch.exe", directory.path().u8string().c_str());
    ASSERT_EQ(found.processes.size(), 1U);
    EXPECT_EQ(std::filesystem::u8path(found.processes.front().path), program);

    const auto result = closeProcesses("zvpc-w-other arch.exe", nullptr, ZVPC_CLOSE_FORCE, 300);
    ASSERT_EQ(result.processes.size(), 1U);
    EXPECT_EQ(result.processes.front().outcome, forced);
    EXPECT_TRUE(child.hasExited());
}

} // namespace
