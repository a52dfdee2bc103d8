// Closing on Windows: a program with a window is asked with WM_CLOSE and the end of the session,
// in the order its windows call for, one that refuses runs on, one started again meanwhile is
// reported, a console program has no polite way and only force ends it; folders compare as the
// file system compares names.

#include "support/ChildProcess.h"
#include "support/OwnProgram.h"
#include "support/ProcessControl.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <zv/processcontrol.h>

namespace {

using zvrpf::test::ChildProcess;
using zvrpf::test::closeProcesses;
using zvrpf::test::findProcesses;
using zvrpf::test::RemovedAtTheEnd;
using zvrpf::test::TemporaryDirectory;

constexpr auto closed = static_cast<std::uint32_t>(ZVPC_OUTCOME_CLOSED);
constexpr auto forced = static_cast<std::uint32_t>(ZVPC_OUTCOME_FORCED);
constexpr auto noPoliteWay = static_cast<std::uint32_t>(ZVPC_OUTCOME_NO_POLITE_WAY);
constexpr auto wouldClose = static_cast<std::uint32_t>(ZVPC_OUTCOME_WOULD_CLOSE);
constexpr auto saidNo = static_cast<std::uint32_t>(ZVPC_OUTCOME_REFUSED);
constexpr auto respawned = static_cast<std::uint32_t>(ZVPC_OUTCOME_RESPAWNED);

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

// How many processes run the program or lie inside the folder (either may be null).
std::uint32_t countRunning(const char* name, const char* folder) {
    const zvpc_selector selector{sizeof selector, 0, name, folder, nullptr, 0, nullptr, 0};
    std::uint32_t count = 0;
    EXPECT_EQ(zvpc_count(&selector, &count), ZVPC_OK);
    return count;
}

// Each kind of window program is asked so that only the right request ends it: one in the
// notification area (WM_CLOSE only hides it) ends at once on the end of the session, after it
// saved; a visible one that WM_CLOSE only hides ends on the end of the session that follows once
// half the time has passed; a visible one that obeys WM_CLOSE ends long before that.
TEST(ProcessControlWindows, AsksEachWindowProgramTheWayThatClosesIt) {
    struct Case {
        const char* name;
        bool visible;
        bool tray; // WM_CLOSE only hides it; the end of the session saves and ends it
        std::uint32_t timeoutMs;
    };
    const std::array<Case, 3> cases{{
        {"zvpc-w-tray.exe", false, true, 20000},
        {"zvpc-w-tray-visible.exe", true, true, 4000},
        {"zvpc-w-visible.exe", true, false, 20000},
    }};
    const TemporaryDirectory directory;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto mark = directory.path() / (std::string(test.name) + ".saved");
        std::vector<std::string> arguments;
        if (test.visible) {
            arguments.emplace_back("--visible");
        }
        if (test.tray) {
            arguments.insert(arguments.end(), {"--tray", mark.u8string()});
        }
        ChildProcess child(directory.copyProgram(
                               zvrpf::test::programBesideThisOne("window_fixture.exe"), test.name),
                           arguments);

        const auto started = std::chrono::steady_clock::now();
        const auto result = closeProcesses(test.name, nullptr, 0, test.timeoutMs);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_EQ(result.status, ZVPC_OK);
        ASSERT_EQ(result.processes.size(), 1U);
        EXPECT_EQ(result.processes.front().outcome, closed);
        EXPECT_EQ(result.processes.front().process.pid, child.pid());
        EXPECT_EQ(result.summary.closed, 1U);
        EXPECT_EQ(result.summary.running, 0U);
        EXPECT_TRUE(child.hasExited());
        EXPECT_EQ(std::filesystem::exists(mark), test.tray);
        const auto half = std::chrono::milliseconds(test.timeoutMs / 2);
        if (test.visible && test.tray) {
            EXPECT_GE(elapsed, half / 2) << "told that the session ends before WM_CLOSE had time";
        } else {
            EXPECT_LT(elapsed, half);
        }
    }
}

// A program that answers the end of the session with no is refused and runs on, and is never told
// that the session ends (it would save and end then); with force it is ended at the deadline.
TEST(ProcessControlWindows, AProgramThatRefusesTheEndOfTheSessionRunsOnUnlessForced) {
    const TemporaryDirectory directory;
    for (const bool visible : {false, true}) {
        const std::string name = visible ? "zvpc-w-veto-visible.exe" : "zvpc-w-veto.exe";
        SCOPED_TRACE(name);
        const auto mark = directory.path() / (name + ".saved");
        std::vector<std::string> arguments{"--veto", "--tray", mark.u8string()};
        if (visible) {
            arguments.emplace_back("--visible");
        }
        ChildProcess child(
            directory.copyProgram(zvrpf::test::programBesideThisOne("window_fixture.exe"), name),
            arguments);

        const auto unforced = closeProcesses(name.c_str(), nullptr, 0, 2000);
        ASSERT_EQ(unforced.status, ZVPC_OK);
        ASSERT_EQ(unforced.processes.size(), 1U);
        EXPECT_EQ(unforced.processes.front().outcome, saidNo);
        EXPECT_EQ(unforced.summary.refused, 1U);
        EXPECT_EQ(unforced.summary.running, 1U);
        EXPECT_FALSE(child.hasExited());

        const auto withForce = closeProcesses(name.c_str(), nullptr, ZVPC_CLOSE_FORCE, 1000);
        ASSERT_EQ(withForce.status, ZVPC_OK);
        ASSERT_EQ(withForce.processes.size(), 1U);
        EXPECT_EQ(withForce.processes.front().outcome, forced);
        EXPECT_EQ(withForce.summary.refused, 0U);
        EXPECT_EQ(withForce.summary.running, 0U);
        EXPECT_TRUE(child.hasExited());
        EXPECT_FALSE(std::filesystem::exists(mark));
    }
}

// A program in the notification area with two windows, each slow to answer the end of the
// session: the first takes all the time there is, and the second is not asked after the deadline,
// where a wait of no time would be one with no limit.
TEST(ProcessControlWindows, AWindowSlowToAnswerTheEndOfTheSessionKeepsNoCloseBeyondItsDeadline) {
    const TemporaryDirectory directory;
    const auto name = "zvpc-w-slow-answer.exe";
    ChildProcess child(
        directory.copyProgram(zvrpf::test::programBesideThisOne("window_fixture.exe"), name),
        {"--slow-query", "8000", "--windows", "2"});

    const auto started = std::chrono::steady_clock::now();
    const auto result = closeProcesses(name, nullptr, 0, 1000);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(result.status, ZVPC_OK);
    ASSERT_EQ(result.processes.size(), 1U);
    EXPECT_EQ(result.processes.front().outcome,
              static_cast<std::uint32_t>(ZVPC_OUTCOME_STILL_RUNNING));
    EXPECT_EQ(result.summary.running, 1U);
    EXPECT_LT(elapsed, std::chrono::seconds(4));
    EXPECT_FALSE(child.hasExited());
}

// A program that starts itself again as it closes, and a watchdog that starts a closed program
// again, each in a folder of its own, closed by the folder: without force one of them still runs
// at the end and the close says so, with a copy that was not there at the start; with force
// nothing of them runs at the end.
TEST(ProcessControlWindows, WhatStartsAgainDuringACloseIsReportedOrForced) {
    struct Case {
        const char* folder;
        const char* program;
        const char* watchdog; // or null: the program starts itself again
    };
    const std::array<Case, 2> cases{{
        {"self", "zvpc-w-respawner.exe", nullptr},
        {"watched", "zvpc-w-watched.exe", "zvpc-w-watchdog.exe"},
    }};
    const TemporaryDirectory directory;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.program);
        std::filesystem::create_directory(directory.path() / test.folder);
        const auto folder = (directory.path() / test.folder).u8string();
        const auto program =
            directory.copyProgram(zvrpf::test::programBesideThisOne("window_fixture.exe"),
                                  std::string(test.folder) + "\\" + test.program);
        const auto child =
            test.watchdog == nullptr
                ? std::make_unique<ChildProcess>(program, std::vector<std::string>{"--respawn"})
                : std::make_unique<ChildProcess>(
                      directory.copyFixture(std::string(test.folder) + "\\" + test.watchdog),
                      std::vector<std::string>{"--watch", program.u8string(), "--visible"});

        const auto unforced = closeProcesses(nullptr, folder.c_str(), 0, 3000);
        ASSERT_EQ(unforced.status, ZVPC_OK);
        EXPECT_GT(unforced.summary.running, 0U);
        EXPECT_GE(unforced.summary.respawned, 1U);
        bool copyReported = false;
        for (const auto& process : unforced.processes) {
            if (process.process.pid == child->pid()) {
                EXPECT_EQ(process.outcome, test.watchdog == nullptr ? closed : noPoliteWay);
            }
            copyReported = copyReported ||
                           (process.outcome == respawned && process.process.name == test.program &&
                            process.process.pid != child->pid());
        }
        EXPECT_TRUE(copyReported);
        EXPECT_GT(countRunning(test.program, nullptr), 0U);

        const auto withForce = closeProcesses(nullptr, folder.c_str(), ZVPC_CLOSE_FORCE, 2000);
        ASSERT_EQ(withForce.status, ZVPC_OK);
        EXPECT_EQ(withForce.summary.running, 0U);
        EXPECT_EQ(withForce.summary.respawned, 0U);
        EXPECT_EQ(countRunning(nullptr, folder.c_str()), 0U);
    }
}

// A close that restarts keeps one record for a program that started itself again as it closed,
// which comes back once.
TEST(ProcessControlWindows, ARestartListHoldsOneRecordForAProgramThatStartedItselfAgain) {
    const TemporaryDirectory directory;
    const auto name = "zvpc-w-restart-respawner.exe";
    const auto program =
        directory.copyProgram(zvrpf::test::programBesideThisOne("window_fixture.exe"), name);
    const auto alive = directory.path() / "alive";
    std::ofstream(alive).put('\n');
    ChildProcess child(program, {"--while", alive.u8string(), "--respawn"});
    const RemovedAtTheEnd endsEveryCopy(alive);

    const zvrpf::test::RestartList records;
    const auto result = closeProcesses(name, nullptr, ZVPC_CLOSE_FORCE, 2000, 0, records.get());
    ASSERT_EQ(result.status, ZVPC_OK);
    EXPECT_GE(result.processes.size(), 2U) << "it never started itself again";
    EXPECT_EQ(result.summary.running, 0U);
    EXPECT_EQ(countRunning(name, nullptr), 0U);

    const auto restarted = zvrpf::test::restartProcesses(records);
    ASSERT_EQ(restarted.status, ZVPC_OK);
    ASSERT_EQ(restarted.processes.size(), 1U);
    EXPECT_EQ(restarted.processes.front().outcome,
              static_cast<std::uint32_t>(ZVPC_RESTART_RESTARTED));
    EXPECT_EQ(restarted.processes.front().pid, child.pid());
    EXPECT_EQ(restarted.failed, 0U);
    EXPECT_EQ(countRunning(name, nullptr), 1U);

    std::filesystem::remove(alive);
    const zvpc_selector selector{sizeof selector, 0, name, nullptr, nullptr, 0, nullptr, 0};
    std::uint32_t stillRunning = 1;
    EXPECT_EQ(zvpc_wait(&selector, 10000, &stillRunning), ZVPC_OK);
    EXPECT_EQ(stillRunning, 0U);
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
}

std::string contentsOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool waitForFile(const std::filesystem::path& file) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < until) {
        Sleep(20);
    }
    return std::filesystem::exists(file);
}

// A program of either architecture comes back once, from its path, with exactly the command line
// and working folder it had, non-ASCII letters in both: the x86 library reads a 64-bit program's
// through its 64-bit helper, the x64 library a 32-bit program's from its 32-bit parameters.
TEST(ProcessControlWindows, RestartsAProgramOfEitherArchitectureAsItWasStarted) {
    struct Case {
        const char* fixture;
        const char* name;
    };
    for (const auto& test :
         {Case{ZVRPF_PROCESS_FIXTURE_NAME, "zvpc-w-again-own.exe"},
          Case{"process_fixture_other_architecture.exe", "zvpc-w-again-other.exe"}}) {
        SCOPED_TRACE(test.name);
        const TemporaryDirectory directory;
        const std::string bin = "\xC3\xBC"
                                "ber \xE6\x97\xA5\xE6\x9C\xAC";
        std::filesystem::create_directory(directory.path() / std::filesystem::u8path(bin));
        const auto program = directory.copyProgram(zvrpf::test::programBesideThisOne(test.fixture),
                                                   bin + "/" + test.name);
        const auto folder = directory.path() / std::filesystem::u8path("W\xC3\xB6rk \xE6\x97\xA5");
        std::filesystem::create_directory(folder);
        const auto alive = directory.path() / "alive";
        std::ofstream(alive).put('\n');
        const auto seen = directory.path() / "alive.seen";
        const auto command = directory.path() / "alive.command";
        const RemovedAtTheEnd endsEveryCopy(alive);
        ChildProcess child(program,
                           {"--while", alive.u8string(),
                            "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "two  \"blanks\""},
                           {}, folder);
        const auto firstSeen = contentsOf(seen);
        const auto firstCommand = contentsOf(command);
        ASSERT_EQ(
            firstSeen,
            folder.u8string() + "\n--while\n" + alive.u8string() +
                "\n\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\ntwo  \"blanks\"\nnot updated\n");
        std::filesystem::remove(seen);
        std::filesystem::remove(command);

        const zvrpf::test::RestartList records;
        const auto result =
            closeProcesses(test.name, nullptr, ZVPC_CLOSE_FORCE, 300, 0, records.get());
        ASSERT_EQ(result.processes.size(), 1U);
        EXPECT_EQ(result.processes.front().outcome, forced);
        EXPECT_TRUE(child.hasExited());
        const auto restarted = zvrpf::test::restartProcesses(records);
        ASSERT_EQ(restarted.status, ZVPC_OK);
        ASSERT_EQ(restarted.processes.size(), 1U);
        EXPECT_EQ(restarted.processes.front().outcome,
                  static_cast<std::uint32_t>(ZVPC_RESTART_RESTARTED));
        EXPECT_EQ(restarted.failed, 0U);

        ASSERT_TRUE(waitForFile(seen));
        EXPECT_EQ(contentsOf(command), firstCommand);
        EXPECT_EQ(contentsOf(seen), firstSeen);
        const auto back = findProcesses(test.name, nullptr);
        ASSERT_EQ(back.processes.size(), 1U);
        EXPECT_EQ(back.processes.front().pid, restarted.processes.front().newPid);
        EXPECT_EQ(std::filesystem::u8path(back.processes.front().path), program);

        // Closed again and its executable removed, it fails, and says so.
        const zvrpf::test::RestartList again;
        const auto closedAgain =
            closeProcesses(test.name, nullptr, ZVPC_CLOSE_FORCE, 300, 0, again.get());
        ASSERT_EQ(closedAgain.processes.size(), 1U);
        EXPECT_EQ(closedAgain.processes.front().outcome, forced);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::error_code removal;
        while (!std::filesystem::remove(program, removal) &&
               std::chrono::steady_clock::now() < until) {
            Sleep(20); // the image is let go of once the process object is
        }
        const auto failed = zvrpf::test::restartProcesses(again);
        ASSERT_EQ(failed.processes.size(), 1U);
        EXPECT_EQ(failed.processes.front().outcome,
                  static_cast<std::uint32_t>(ZVPC_RESTART_FAILED));
        EXPECT_EQ(failed.processes.front().reason, ZVPC_ERROR_EXECUTABLE_MISSING);
        EXPECT_EQ(failed.failed, 1U);
        EXPECT_TRUE(findProcesses(test.name, nullptr).processes.empty());
    }
}

// A window program that started a console program from another folder: without the tree only
// the window program is chosen; with it both are, the console child ended by force.
TEST(ProcessControlWindows, ClosesAWindowProgramWithItsConsoleChild) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto app = directory.copyProgram(zvrpf::test::programBesideThisOne("window_fixture.exe"),
                                           "app/zvpc-w-tree-app.exe");
    const auto helper = directory.copyFixture("zvpc-w-tree-helper.exe");
    ChildProcess application(app, {"--spawn", helper.string()});
    const auto folder = (directory.path() / "app").u8string();

    const auto alone = closeProcesses(nullptr, folder.c_str(), ZVPC_CLOSE_DRY_RUN, 0);
    ASSERT_EQ(alone.processes.size(), 1U);
    EXPECT_EQ(alone.processes.front().process.pid, application.pid());

    const auto result = closeProcesses(nullptr, folder.c_str(), ZVPC_CLOSE_FORCE, 3000, ZVPC_TREE);
    ASSERT_EQ(result.status, ZVPC_OK);
    EXPECT_EQ(result.summary.running, 0U);
    bool helperForced = false;
    for (const auto& process : result.processes) {
        if (process.process.pid == application.pid()) {
            EXPECT_EQ(process.outcome, closed);
        } else {
            EXPECT_NE(process.process.flags & ZVPC_PROCESS_DESCENDANT, 0U);
            helperForced = helperForced || (process.process.name == "zvpc-w-tree-helper.exe" &&
                                            process.outcome == forced);
        }
    }
    EXPECT_TRUE(helperForced);
    EXPECT_TRUE(application.hasExited());
    EXPECT_TRUE(findProcesses("zvpc-w-tree-helper.exe", nullptr).processes.empty());
}

// One process per kind of use, each started from a folder of its own, and one that uses only the
// sibling folder. Then a module loaded into a program of the other architecture, seen from
// either: a 32-bit caller sees a 64-bit process's modules through the 64-bit helper.
TEST(ProcessControlWindows, UsingAFolderFindsModulesFilesAndWorkingFolders) {
    const TemporaryDirectory directory;
    const auto& root = directory.path();
    for (const char* folder : {"app", "app\\sub", "app2", "elsewhere"}) {
        std::filesystem::create_directory(root / folder);
    }
    for (const char* file : {"app\\data.txt", "app\\sub\\deep.txt", "app2\\data.txt"}) {
        std::ofstream(root / file) << "zvpc";
    }
    const auto module = directory.copyProgram(
        zvrpf::test::programBesideThisOne(ZVRPF_MODULE_FIXTURE_NAME), "app\\zvpc-module.dll");
    const auto otherModule = directory.copyProgram(
        zvrpf::test::programBesideThisOne("module_fixture_other_architecture.dll"),
        "app\\zvpc-other-module.dll");
    const auto app = (root / "app").u8string();
    const auto exe = directory.copyFixture("app\\zvpc-w-use-exe.exe");
    struct Case {
        std::unique_ptr<ChildProcess> child;
        std::uint32_t uses;
    };
    std::vector<Case> users;
    users.push_back({std::make_unique<ChildProcess>(exe), ZVPC_USES_EXECUTABLE});
    const auto inElsewhere = [&](const char* name, const std::vector<std::string>& arguments) {
        return std::make_unique<ChildProcess>(
            directory.copyFixture(std::string("elsewhere\\") + name), arguments);
    };
    users.push_back(
        {inElsewhere("zvpc-w-use-module.exe", {"--load", module.u8string()}), ZVPC_USES_MODULE});
    users.push_back(
        {inElsewhere("zvpc-w-use-file.exe", {"--open", app + "\\data.txt"}), ZVPC_USES_FILE});
    users.push_back({inElsewhere("zvpc-w-use-subfile.exe", {"--open", app + "\\sub\\deep.txt"}),
                     ZVPC_USES_FILE});
    users.push_back(
        {inElsewhere("zvpc-w-use-cwd.exe", {"--chdir", app + "\\sub"}), ZVPC_USES_WORKING_FOLDER});
    const auto sibling =
        inElsewhere("zvpc-w-use-sibling.exe", {"--open", (root / "app2" / "data.txt").u8string(),
                                               "--chdir", (root / "app2").u8string()});

    const auto found = findProcesses(nullptr, app.c_str(), ZVPC_USING_FOLDER);
    ASSERT_EQ(found.status, ZVPC_OK);
    for (const auto& user : users) {
        const auto process =
            std::find_if(found.processes.begin(), found.processes.end(),
                         [&](const auto& candidate) { return candidate.pid == user.child->pid(); });
        ASSERT_NE(process, found.processes.end()) << user.uses;
        EXPECT_EQ(process->uses & user.uses, user.uses) << process->name;
        EXPECT_EQ(process->usePath.rfind(app, 0), 0U) << process->usePath;
    }
    EXPECT_EQ(found.processes.size(), users.size());

    // The other architecture's program, with only a module inside the folder.
    std::filesystem::copy_file(
        zvrpf::test::programBesideThisOne("process_fixture_other_architecture.exe"),
        root / "elsewhere" / "zvpc-w-use-other.exe");
    ChildProcess other(root / "elsewhere" / "zvpc-w-use-other.exe",
                       {"--load", otherModule.u8string()});
    const auto withOther = findProcesses("zvpc-w-use-other.exe", app.c_str(),
                                         ZVPC_USING_FOLDER | ZVPC_REPORT_UNINSPECTED);
    ASSERT_EQ(withOther.status, ZVPC_OK);
    // From a 32-bit caller through the 64-bit helper beside the library.
    ASSERT_EQ(withOther.processes.size(), 1U);
    EXPECT_EQ(withOther.processes.front().uses, ZVPC_USES_MODULE);
    EXPECT_EQ(withOther.processes.front().usePath, otherModule.u8string());
    EXPECT_EQ(withOther.summary.uninspected, 0U);
    if (sizeof(void*) == 4) {
        // A copy of the library with no helper beside it cannot see them: never "not using".
        const auto copy = directory.copyProgram(
            zvrpf::test::programBesideThisOne("libzvprocesscontrol.dll"), "zvpc-w-no-helper.dll");
        const HMODULE library = LoadLibraryW(copy.c_str());
        ASSERT_NE(library, nullptr);
        using Count = zvpc_status(ZVPC_CALL*)(const zvpc_selector*, std::uint32_t*);
        // NOLINTNEXTLINE(*-reinterpret-cast): GetProcAddress returns a generic pointer
        const auto count = reinterpret_cast<Count>(
            reinterpret_cast<void (*)()>(GetProcAddress(library, "zvpc_count")));
        ASSERT_NE(count, nullptr);
        const zvpc_selector selector{sizeof selector,
                                     ZVPC_USING_FOLDER,
                                     "zvpc-w-use-other.exe",
                                     app.c_str(),
                                     nullptr,
                                     0,
                                     nullptr,
                                     0};
        std::uint32_t seen = 7;
        EXPECT_EQ(count(&selector, &seen), ZVPC_ERROR_UNINSPECTED);
        EXPECT_EQ(seen, 0U);
        FreeLibrary(library);
    }

    const auto result =
        closeProcesses(nullptr, app.c_str(), ZVPC_CLOSE_FORCE, 100, ZVPC_USING_FOLDER);
    ASSERT_EQ(result.status, ZVPC_OK);
    for (const auto& user : users) {
        EXPECT_TRUE(user.child->hasExited()) << user.uses;
    }
    EXPECT_FALSE(sibling->hasExited());
    EXPECT_TRUE(other.hasExited());
}

// Uses that neither the loader's list nor a handle shows, and a file held open in a folder whose
// path is longer than MAX_PATH (Wine names none such through GetFinalPathNameByHandleW), by a
// program of each architecture: a 32-bit caller sees a 64-bit one's views through the helper.
TEST(ProcessControlWindows, UsingAFolderFindsViewsDataFilesAndLongPaths) {
    const TemporaryDirectory directory;
    const auto app = directory.path() / "app";
    auto deep = app;
    while (deep.native().size() <= 300) {
        deep /= "zvpc-w-a folder name long enough to pass MAX_PATH soon";
    }
    // The file functions take a path this long only in its \\?\ form.
    const auto extended = [](const std::filesystem::path& path) {
        return std::filesystem::path(L"\\\\?\\" + path.native());
    };
    std::filesystem::create_directories(extended(deep));
    std::ofstream(app / "view.bin") << "zvpc";
    std::ofstream(extended(deep / "held.txt")) << "zvpc";
    const auto library = directory.copyProgram(
        zvrpf::test::programBesideThisOne(ZVRPF_MODULE_FIXTURE_NAME), "app\\zvpc-data.dll");
    struct Case {
        const char* option;
        std::filesystem::path file;
        std::filesystem::path folder;
        std::uint32_t uses;
    };
    const std::array<Case, 3> cases{{
        {"--map", app / "view.bin", app, ZVPC_USES_MODULE},
        {"--load-data", library, app, ZVPC_USES_MODULE},
        {"--open", deep / "held.txt", deep, ZVPC_USES_FILE},
    }};
    for (const char* fixture : {"", "process_fixture_other_architecture.exe"}) {
        for (const auto& use : cases) {
            const std::string name = std::string("zvpc-w-view") +
                                     (*fixture != '\0' ? "-other" : "") + use.option + ".exe";
            SCOPED_TRACE(name);
            const auto program =
                *fixture == '\0'
                    ? directory.copyFixture(name)
                    : directory.copyProgram(zvrpf::test::programBesideThisOne(fixture), name);
            const auto argument = use.folder == deep ? extended(use.file) : use.file;
            ChildProcess child(program, {use.option, argument.u8string()});
            const auto found = findProcesses(name.c_str(), use.folder.u8string().c_str(),
                                             ZVPC_USING_FOLDER | ZVPC_REPORT_UNINSPECTED);
            EXPECT_EQ(found.status, ZVPC_OK);
            EXPECT_EQ(found.processes.size(), 1U);
            if (found.processes.size() != 1) {
                continue;
            }
            const auto& process = found.processes.front();
            EXPECT_EQ(process.pid, child.pid());
            // A name that cannot be had leaves it unchecked, never outside.
            if (use.uses == ZVPC_USES_FILE && (process.flags & ZVPC_PROCESS_UNINSPECTED) != 0) {
                continue;
            }
            EXPECT_EQ(process.flags & ZVPC_PROCESS_UNINSPECTED, 0U);
            EXPECT_EQ(process.uses, use.uses);
            EXPECT_EQ(std::filesystem::u8path(process.usePath), use.file);
        }
    }
}

// Whether the token holds SeDebugPrivilege, and whether it is enabled.
std::pair<bool, bool> debugPrivilege() {
    HANDLE token = nullptr;
    LUID debug{};
    DWORD size = 0;
    std::vector<std::uint8_t> buffer;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) {
        return {false, false};
    }
    if (LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &debug) != 0) {
        GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
        buffer.resize(size);
        if (size == 0 ||
            GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size) == 0) {
            buffer.clear();
        }
    }
    CloseHandle(token);
    std::pair<bool, bool> state{false, false};
    DWORD count = 0;
    if (buffer.size() >= sizeof count) {
        std::memcpy(&count, buffer.data(), sizeof count);
    }
    for (DWORD i = 0; i < count; ++i) {
        LUID_AND_ATTRIBUTES privilege{};
        std::memcpy(&privilege,
                    buffer.data() + offsetof(TOKEN_PRIVILEGES, Privileges) + i * sizeof privilege,
                    sizeof privilege);
        if (privilege.Luid.LowPart == debug.LowPart && privilege.Luid.HighPart == debug.HighPart) {
            state = {true, (privilege.Attributes & SE_PRIVILEGE_ENABLED) != 0};
        }
    }
    return state;
}

// An installer that holds SeDebugPrivilege (Wine's token does, disabled) inspects with it.
TEST(ProcessControlWindows, InspectingEnablesTheDebugPrivilegeTheTokenHolds) {
    if (!debugPrivilege().first) {
        GTEST_SKIP() << "the token does not hold SeDebugPrivilege";
    }
    const TemporaryDirectory directory;
    const auto found = findProcesses("zvpc-w-privilege.exe", directory.path().u8string().c_str(),
                                     ZVPC_USING_FOLDER);
    ASSERT_EQ(found.status, ZVPC_OK);
    EXPECT_TRUE(debugPrivilege().second);
}

std::string environmentFolder(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr ? value : "";
}

// The folder's 8.3 spelling, or empty where the volume keeps none.
std::string shortSpelling(const std::filesystem::path& folder) {
    std::wstring shortPath(32768, L'\0');
    const DWORD length =
        GetShortPathNameW(folder.c_str(), shortPath.data(), static_cast<DWORD>(shortPath.size()));
    shortPath.resize(length < shortPath.size() ? length : 0);
    return shortPath == folder.wstring() ? "" : std::filesystem::path(shortPath).u8string();
}

// The same folder through Wine's Z: drive, which maps the Unix root; empty elsewhere.
std::string unixDriveSpelling(const std::filesystem::path& folder) {
    const char* prefix = std::getenv("WINEPREFIX");
    const auto text = folder.u8string();
    if (prefix == nullptr || prefix[0] != '/' || text.size() < 3 || text[1] != ':' ||
        std::toupper(static_cast<unsigned char>(text[0])) != 'C') {
        return {};
    }
    std::string spelling = std::string("Z:") + prefix + "/drive_c" + text.substr(2);
    std::replace(spelling.begin(), spelling.end(), '/', '\\');
    return spelling;
}

// Every spelling of one folder is that folder: a short name, the \\?\ and \\.\ prefixes and
// another drive that reaches it. A library loaded through its short name is inside it too.
TEST(ProcessControlWindows, EverySpellingOfAFolderIsTheSameFolder) {
    const auto victim =
        std::filesystem::u8path(environmentFolder("ProgramFiles")) / "zvpc-w-victim folder";
    std::filesystem::create_directories(victim);
    const TemporaryDirectory directory;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const char* name : {"zvpc-w-victim1.exe", "zvpc-w-victim2.exe"}) {
        std::filesystem::copy_file(directory.copyFixture(name), victim / name,
                                   std::filesystem::copy_options::overwrite_existing);
        children.push_back(std::make_unique<ChildProcess>(victim / name));
    }
    const auto library = victim / "zvpc-w-victim.dll";
    std::filesystem::copy_file(zvrpf::test::programBesideThisOne(ZVRPF_MODULE_FIXTURE_NAME),
                               library, std::filesystem::copy_options::overwrite_existing);
    const auto libraryShort = shortSpelling(library);
    children.push_back(std::make_unique<ChildProcess>(
        directory.copyFixture("zvpc-w-victim-loader.exe"),
        std::vector<std::string>{"--load",
                                 libraryShort.empty() ? library.u8string() : libraryShort}));

    std::vector<std::string> spellings{victim.u8string(), "\\\\?\\" + victim.u8string(),
                                       "\\\\.\\" + victim.u8string()};
    for (const auto& spelling : {shortSpelling(victim), unixDriveSpelling(victim)}) {
        if (!spelling.empty()) {
            spellings.push_back(spelling);
        }
    }
    EXPECT_GE(spellings.size(), 5U) << "no short name or Z: drive to try";
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(spelling);
        const auto under = findProcesses(nullptr, spelling.c_str());
        ASSERT_EQ(under.status, ZVPC_OK);
        EXPECT_EQ(under.processes.size(), 2U);
        const auto used = findProcesses(nullptr, spelling.c_str(), ZVPC_USING_FOLDER);
        ASSERT_EQ(used.status, ZVPC_OK);
        EXPECT_EQ(used.processes.size(), 3U);
        for (const auto& process : used.processes) {
            EXPECT_EQ(std::filesystem::u8path(process.usePath).parent_path(), victim)
                << process.usePath;
        }
    }
    children.clear();
    std::filesystem::remove_all(victim);
}

// The known folders of this Wine prefix, in the spellings a script might use, and folders
// inside them that an application installs to.
TEST(ProcessControlWindows, RefusesFoldersThatHoldTheSystem) {
    const auto programFiles = environmentFolder("ProgramFiles");
    const auto localAppData = environmentFolder("LOCALAPPDATA");
    const auto profile = environmentFolder("USERPROFILE");
    std::vector<std::string> refused{
        "C:\\",     "c:/", "c:\\.\\", "C:", "C:\\windows", "c:/Windows/", "C:\\windows\\system32",
        "C:\\users"};
    for (const auto* variable : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "ProgramData",
                                 "USERPROFILE", "APPDATA", "LOCALAPPDATA"}) {
        const auto folder = environmentFolder(variable);
        if (!folder.empty()) {
            refused.push_back(folder);
            refused.push_back(folder + "\\");
        }
    }
    const TemporaryDirectory directory;
    const std::vector<std::filesystem::path> inside{
        std::filesystem::u8path(programFiles) / "zvpc-w-app",
        std::filesystem::u8path(localAppData) / "Programs" / "zvpc-w-app",
        std::filesystem::u8path(profile) / "zvpc-w-app"};
    for (const auto& folder : inside) {
        std::filesystem::create_directories(folder);
    }
    // Each spelling of a refused folder is refused, and the per-user Programs folder that Wine
    // does not name.
    refused.push_back(localAppData + "\\Programs");
    for (const auto& folder : {std::string("C:\\windows"), programFiles}) {
        refused.push_back("\\\\?\\" + folder);
        for (const auto& spelling : {shortSpelling(std::filesystem::u8path(folder)),
                                     unixDriveSpelling(std::filesystem::u8path(folder))}) {
            if (!spelling.empty()) {
                refused.push_back(spelling);
            }
        }
    }
    std::vector<std::string> accepted{directory.path().u8string()};
    for (const auto& folder : inside) {
        accepted.push_back(folder.u8string());
    }

    const auto countIn = [](const std::string& folder, std::uint32_t flags) {
        const zvpc_selector selector{
            sizeof selector, flags, "zvpc-w-broad.exe", folder.c_str(), nullptr, 0, nullptr, 0};
        std::uint32_t count = 0;
        return zvpc_count(&selector, &count);
    };
    // A few rounds: the system's answer about its known folders must not vary.
    constexpr int rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        for (const auto& folder : refused) {
            SCOPED_TRACE(folder);
            EXPECT_EQ(countIn(folder, 0), ZVPC_ERROR_BROAD_FOLDER);
            // Taken all the same: a count, or "could not be checked" when a file of so broad a
            // folder is held by a process that started after the walk (other tests' own).
            const auto broad = countIn(folder, ZVPC_ALLOW_BROAD);
            EXPECT_TRUE(broad == ZVPC_OK || broad == ZVPC_ERROR_UNINSPECTED) << broad;
        }
    }
    for (const auto& folder : accepted) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(countIn(folder, 0), ZVPC_OK);
    }
    for (const auto& folder : inside) {
        std::filesystem::remove(folder);
    }
}

TEST(ProcessControlWindows, SeveralNamesAndTheCallersUser) {
    const TemporaryDirectory directory;
    ChildProcess first(directory.copyFixture("zvpc-w-names-a.exe"));
    ChildProcess second(directory.copyFixture("zvpc-w-names-b.exe"));
    const std::array<const char*, 2> names{"ZVPC-W-NAMES-A.EXE", "zvpc-w-names-b.exe"};
    const zvpc_selector selector{sizeof selector, ZVPC_SAME_USER, nullptr, nullptr,
                                 names.data(),    names.size(),   nullptr, 0};
    const zvpc_close_options options{sizeof options, ZVPC_CLOSE_FORCE, 100, nullptr, 0};
    zvpc_close_summary summary{};
    summary.size = sizeof summary;
    ASSERT_EQ(zvpc_close(&selector, &options, nullptr, nullptr, &summary), ZVPC_OK);
    EXPECT_EQ(summary.forced, 2U);
    EXPECT_EQ(summary.unreadable_users, 0U);
    EXPECT_TRUE(first.hasExited());
    EXPECT_TRUE(second.hasExited());
}

} // namespace

// A process that lets others only query and wait for it, as a protected one does, cannot be
// inspected: the folder's own files speak for it, and name what it may hold. It is never closed.
TEST(ProcessControlWindows, TheFolderVouchesForAProcessThatCannotBeInspected) {
    const TemporaryDirectory directory;
    std::filesystem::create_directories(directory.path() / "app" / "sub");
    std::ofstream(directory.path() / "app" / "data.txt") << "zvpc";
    const auto app = (directory.path() / "app").u8string();
    const auto guarded = directory.copyFixture("zvpc-w-guarded.exe");
    constexpr auto flags = ZVPC_USING_FOLDER | ZVPC_REPORT_UNINSPECTED | ZVPC_REPORT_HELD_FILES;
    // A name that the system's path rules would shorten is asked as the file system holds it.
    const std::wstring dotted = L"\\\\?\\" + (directory.path() / "app").wstring() + L"\\dot.";
    CloseHandle(CreateFileW(dotted.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    // Removed by that name too: the folder's own removal would not find it.
    const std::unique_ptr<const wchar_t, decltype(&DeleteFileW)> removeDotted(dotted.c_str(),
                                                                              &DeleteFileW);
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        const char* held;   // the end of the held file's path, or null
        bool callerHoldsIt; // this process holds the file too: that explains nothing
    };
    const std::vector<Case> cases{
        {"holding nothing", {"--guard-self"}, nullptr, false},
        {"holding a file",
         {"--guard-self", "--open", app + "\\data.txt"},
         "\\app\\data.txt",
         false},
        {"holding a file whose name ends in a dot",
         {"--guard-self", "--open", "\\\\?\\" + app + "\\dot."},
         "\\app\\dot.",
         false},
        {"working in a subfolder", {"--guard-self", "--chdir", app + "\\sub"}, "\\app\\sub", false},
        {"holding a file that the caller holds too",
         {"--guard-self", "--open", app + "\\data.txt"},
         "\\app\\data.txt",
         true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        ChildProcess child(guarded, test.arguments);
        std::ifstream callersHold;
        if (test.callerHoldsIt) {
            callersHold.open(directory.path() / "app" / "data.txt");
        }
        const zvpc_selector selector{
            sizeof selector, ZVPC_USING_FOLDER, nullptr, app.c_str(), nullptr, 0, nullptr, 0};
        std::uint32_t count = 0;
        const auto counted = zvpc_count(&selector, &count);
        const auto found = findProcesses(nullptr, app.c_str(), flags);
        const auto closed = closeProcesses(nullptr, app.c_str(), ZVPC_CLOSE_FORCE, 300, flags);
        EXPECT_FALSE(child.hasExited());
        EXPECT_EQ(count, 0U);
        ASSERT_EQ(found.status, ZVPC_OK);
        ASSERT_EQ(closed.status, ZVPC_OK);
        if (test.held == nullptr) {
            EXPECT_EQ(counted, ZVPC_OK);
            EXPECT_TRUE(found.processes.empty());
            EXPECT_EQ(found.summary.uninspected, 0U);
            EXPECT_TRUE(closed.processes.empty());
            EXPECT_EQ(closed.summary.uninspected, 0U);
            continue;
        }
        EXPECT_EQ(counted, ZVPC_ERROR_UNINSPECTED);
        EXPECT_GE(found.summary.uninspected, 1U);
        EXPECT_GE(closed.summary.uninspected, 1U);
        // Every record stands for what could not be inspected: the process, and the file named.
        const auto heldOf = [&](const std::vector<zvrpf::test::FoundProcess>& processes) {
            std::vector<std::string> held;
            bool guardSeen = false;
            for (const auto& process : processes) {
                EXPECT_NE(process.flags & ZVPC_PROCESS_UNINSPECTED, 0U);
                if ((process.flags & ZVPC_PROCESS_HELD_FILE) != 0) {
                    EXPECT_EQ(process.pid, 0U);
                    held.push_back(process.usePath);
                }
                guardSeen = guardSeen || process.pid == child.pid();
            }
            EXPECT_TRUE(guardSeen);
            return held;
        };
        std::vector<zvrpf::test::FoundProcess> closedRecords;
        for (const auto& entry : closed.processes) {
            if (entry.outcome == static_cast<std::uint32_t>(ZVPC_OUTCOME_SPARED)) {
                continue; // this process, which holds the file too
            }
            EXPECT_EQ(entry.outcome, static_cast<std::uint32_t>(ZVPC_OUTCOME_UNINSPECTED));
            closedRecords.push_back(entry.process);
        }
        for (const auto& held : {heldOf(found.processes), heldOf(closedRecords)}) {
            ASSERT_EQ(held.size(), 1U);
            const std::string end = test.held;
            EXPECT_TRUE(
                held.front().size() > end.size() &&
                _stricmp(held.front().c_str() + held.front().size() - end.size(), end.c_str()) == 0)
                << held.front();
        }
    }
}

// What a program of the folder holds explains that the file cannot be replaced, but only while it
// runs: once it is closed, one that could not be inspected and holds the same file is reported.
TEST(ProcessControlWindows, AClosedProgramsHoldsAreAskedAgain) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto data = (directory.path() / "app" / "data.txt").u8string();
    std::ofstream(data) << "zvpc";
    const auto app = (directory.path() / "app").u8string();
    const auto program = directory.copyFixture("app\\zvpc-w-vouched-app.exe");
    const auto guarded = directory.copyFixture("zvpc-w-guarded-too.exe");
    constexpr auto flags = ZVPC_USING_FOLDER | ZVPC_REPORT_UNINSPECTED | ZVPC_REPORT_HELD_FILES;
    for (const bool guardHolds : {false, true}) {
        SCOPED_TRACE(guardHolds ? "the guarded one holds its file too" : "it holds nothing");
        ChildProcess user(program, {"--open", data});
        ChildProcess child(guarded, guardHolds
                                        ? std::vector<std::string>{"--guard-self", "--open", data}
                                        : std::vector<std::string>{"--guard-self"});
        const auto found = findProcesses(nullptr, app.c_str(), flags);
        ASSERT_EQ(found.status, ZVPC_OK);
        ASSERT_EQ(found.processes.size(), 1U);
        EXPECT_EQ(found.processes.front().pid, user.pid());

        const auto closed = closeProcesses(nullptr, app.c_str(), ZVPC_CLOSE_FORCE, 300, flags);
        ASSERT_EQ(closed.status, ZVPC_OK);
        EXPECT_TRUE(user.hasExited());
        EXPECT_FALSE(child.hasExited());
        EXPECT_EQ(closed.summary.forced, 1U);
        EXPECT_EQ(closed.summary.uninspected, guardHolds ? 1U : 0U);
        EXPECT_EQ(closed.processes.size(), guardHolds ? 3U : 1U);
    }
}

// Holders the process walk cannot see as the folder's: each is answered "running" or "could not
// be checked" (a held file that stands for it), never as a folder none uses, by a count and by a
// close: a file of the folder held by an ordinary process through a hard link from outside, and a
// copy that a watchdog starts again, which cannot be inspected and holds a file of the folder.
TEST(ProcessControlWindows, AFolderAnswerNeverRestsOnTheWalkAlone) {
    const TemporaryDirectory directory;
    std::filesystem::create_directories(directory.path() / "app");
    std::filesystem::create_directories(directory.path() / "outside");
    const auto data = directory.path() / "app" / "data.txt";
    std::ofstream(data) << "zvpc";
    const auto link = directory.path() / "outside" / "link.txt";
    ASSERT_NE(CreateHardLinkW(link.wstring().c_str(), data.wstring().c_str(), nullptr), 0);
    const auto app = (directory.path() / "app").u8string();
    const auto alive = (directory.path() / "alive").u8string();
    std::ofstream(alive).put('\n');
    const auto program = directory.copyProgram(
        zvrpf::test::programBesideThisOne("window_fixture.exe"), "app\\zvpc-w-witnessed.exe");
    const auto guardedCopy = directory.copyFixture("app\\zvpc-w-witnessed-copy.exe");
    struct Case {
        const char* what;
        std::filesystem::path program;
        std::vector<std::string> arguments;
    };
    const std::vector<Case> cases{
        {"a hard link held from outside",
         directory.copyFixture("zvpc-w-linked.exe"),
         {"--open", link.u8string()}},
        {"a watchdog's copy that cannot be inspected",
         directory.copyFixture("zvpc-w-witness-watchdog.exe"),
         {"--watch-after", "150", program.u8string(), "--visible", "--then", guardedCopy.u8string(),
          "--guard-self", "--open", data.u8string(), "--while", alive}},
    };
    constexpr auto flags = ZVPC_USING_FOLDER | ZVPC_REPORT_UNINSPECTED | ZVPC_REPORT_HELD_FILES;
    for (const auto& holder : cases) {
        SCOPED_TRACE(holder.what);
        ChildProcess child(holder.program, holder.arguments);
        const zvpc_selector selector{
            sizeof selector, ZVPC_USING_FOLDER, nullptr, app.c_str(), nullptr, 0, nullptr, 0};
        std::uint32_t count = 0;
        const auto counted = zvpc_count(&selector, &count);
        EXPECT_TRUE((counted == ZVPC_OK && count > 0) || counted == ZVPC_ERROR_UNINSPECTED)
            << counted;
        const auto closed = closeProcesses(nullptr, app.c_str(), 0, 3000, flags);
        ASSERT_EQ(closed.status, ZVPC_OK);
        EXPECT_TRUE(closed.summary.running > 0 || closed.summary.uninspected > 0 ||
                    closed.summary.held_files > 0)
            << "closed " << closed.summary.closed;
        std::uint32_t left = 0;
        const auto after = zvpc_count(&selector, &left);
        EXPECT_TRUE((after == ZVPC_OK && left > 0) || after == ZVPC_ERROR_UNINSPECTED) << after;
    }
    std::filesystem::remove(alive);
}

// A close over a folder of many files, one of whose programs cannot be inspected, asks the files
// within its deadline: what it could not ask by then it counts, and it says "could not be
// checked" rather than run on far past the deadline.
TEST(ProcessControlWindows, AManyFiledFolderIsAskedWithinTheDeadline) {
    const TemporaryDirectory directory;
    const auto app = directory.path() / "app";
    constexpr int folders = 100;
    constexpr int filesEach = 1000;
    for (int folder = 0; folder < folders; ++folder) {
        const auto sub = app / std::to_string(folder);
        std::filesystem::create_directories(sub);
        for (int file = 0; file < filesEach; ++file) {
            const auto path = sub / (std::to_string(file) + ".dat");
            CloseHandle(CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    0, nullptr));
        }
    }
    const auto held = (app / "0" / "0.dat").u8string();
    ChildProcess guarded(directory.copyFixture("zvpc-w-many-guarded.exe"),
                         {"--guard-self", "--open", held});
    const auto started = std::chrono::steady_clock::now();
    const auto closed = closeProcesses(nullptr, app.u8string().c_str(), 0, 2000,
                                       ZVPC_USING_FOLDER | ZVPC_REPORT_UNINSPECTED);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(closed.status, ZVPC_OK);
    EXPECT_GE(closed.summary.uninspected + closed.summary.held_files, 1U);
    // The deadline, the files' least second and the walks: far from the half minute of a pass
    // that runs to its end.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_FALSE(guarded.hasExited());
}

// An updater that cannot close a program renames its files aside and puts new ones in place, or
// removes them: the program runs the old files on. A program of the other architecture is read
// through the helper from a 32-bit caller.
TEST(ProcessControlWindows, OutdatedFindsFilesRenamedAsideOrRemovedUnderARunningProgram) {
    const TemporaryDirectory directory;
    const auto& root = directory.path();
    std::filesystem::create_directory(root / "app");
    std::filesystem::create_directory(root / "elsewhere");
    const auto module = zvrpf::test::programBesideThisOne(ZVRPF_MODULE_FIXTURE_NAME);
    const auto otherModule =
        zvrpf::test::programBesideThisOne("module_fixture_other_architecture.dll");
    const auto otherFixture =
        zvrpf::test::programBesideThisOne("process_fixture_other_architecture.exe");
    // Another file with other headers, put where a module was.
    const auto newer = zvrpf::test::programBesideThisOne("libzvprocesscontrol.dll");
    enum class Update { none, replaceModule, removeExecutable };
    struct Case {
        const char* exe;
        const char* library; // under the exe's folder
        bool otherArchitecture;
        Update update;
        std::uint32_t uses; // of its outdated files; 0: not outdated
        bool inApp;
    };
    const std::vector<Case> cases = {
        {"app\\zvpc-w-old-module.exe", "app\\zvpc-w-old.dll", false, Update::replaceModule,
         ZVPC_USES_MODULE, true},
        {"app\\zvpc-w-old-exe.exe", "app\\zvpc-w-exe.dll", false, Update::removeExecutable,
         ZVPC_USES_EXECUTABLE, true},
        {"app\\zvpc-w-untouched.exe", "app\\zvpc-w-untouched.dll", false, Update::none, 0, true},
        {"elsewhere\\zvpc-w-old-other.exe", "app\\zvpc-w-old-other.dll", true,
         Update::replaceModule, ZVPC_USES_MODULE, true},
        {"elsewhere\\zvpc-w-outside.exe", "elsewhere\\zvpc-w-outside.dll", false,
         Update::replaceModule, ZVPC_USES_MODULE, false},
    };
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const auto& test : cases) {
        const auto exe = test.otherArchitecture ? directory.copyProgram(otherFixture, test.exe)
                                                : directory.copyFixture(test.exe);
        const auto library =
            directory.copyProgram(test.otherArchitecture ? otherModule : module, test.library);
        children.push_back(std::make_unique<ChildProcess>(
            exe, std::vector<std::string>{"--load", library.u8string()}));
        const auto aside = std::filesystem::path(library).concat(".old");
        if (test.update == Update::replaceModule) {
            ASSERT_NE(MoveFileExW(library.c_str(), aside.c_str(), 0), 0) << test.library;
            std::filesystem::copy_file(newer, library);
        } else if (test.update == Update::removeExecutable) {
            ASSERT_NE(
                MoveFileExW(exe.c_str(), std::filesystem::path(exe).concat(".old").c_str(), 0), 0)
                << test.exe;
        }
    }
    const auto app = (root / "app").u8string();
    const auto expect = [&](const zvrpf::test::FindResult& found, bool withFolder) {
        ASSERT_EQ(found.status, ZVPC_OK);
        EXPECT_EQ(found.summary.uninspected, 0U);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& test = cases[i];
            const auto process = std::find_if(
                found.processes.begin(), found.processes.end(),
                [&](const auto& candidate) { return candidate.pid == children[i]->pid(); });
            if (test.uses == 0 || (withFolder && !test.inApp)) {
                EXPECT_EQ(process, found.processes.end()) << test.exe;
                continue;
            }
            ASSERT_NE(process, found.processes.end()) << test.exe;
            EXPECT_EQ(process->uses, test.uses) << test.exe;
            EXPECT_EQ(process->outdatedCount, 1U) << test.exe;
            const auto file =
                root / (test.update == Update::removeExecutable ? test.exe : test.library);
            EXPECT_EQ(_stricmp(process->usePath.c_str(), file.u8string().c_str()), 0)
                << process->usePath;
        }
    };
    // Only the folder's files count, from programs anywhere; without a folder, files anywhere,
    // and none of the system's own processes.
    expect(findProcesses(nullptr, app.c_str(), ZVPC_OUTDATED | ZVPC_USING_FOLDER), true);
    const auto everywhere = findProcesses(nullptr, nullptr, ZVPC_OUTDATED);
    expect(everywhere, false);
    for (const auto& process : everywhere.processes) {
        EXPECT_EQ(process.name.rfind("zvpc-w-", 0), 0U) << process.name << ' ' << process.usePath;
    }
    std::uint32_t count = 0;
    EXPECT_EQ(zvpc_count(std::make_unique<zvpc_selector>(
                             zvpc_selector{sizeof(zvpc_selector), ZVPC_OUTDATED | ZVPC_USING_FOLDER,
                                           nullptr, app.c_str(), nullptr, 0, nullptr, 0})
                             .get(),
                         &count),
              ZVPC_OK);
    EXPECT_EQ(count, 3U);
}

namespace {

// A console program in a console of its own, whose host the system started beside it: a tree
// close ends the program and leaves the host to it (ending the host first would end the program
// unseen, as "gone", and it would never come back), and starts the program again.
TEST(ProcessControlWindows, ATreeCloseLeavesAConsoleProgramsHostToIt) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto program = directory.copyFixture("app\\zvpc-w-console.exe");
    const auto alive = directory.path() / "alive";
    std::ofstream(alive).flush();
    const RemovedAtTheEnd ends(alive);
    std::wstring command = L"\"" + program.wstring() + L"\" --while \"" + alive.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    ASSERT_NE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                             nullptr, nullptr, &startup, &started),
              0);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    bool hosted = false;
    for (int tries = 0; tries < 50 && !hosted; ++tries) {
        for (const auto& host : findProcesses("conhost.exe", nullptr).processes) {
            hosted = hosted || host.parentPid == started.dwProcessId;
        }
        if (!hosted) {
            Sleep(100);
        }
    }
    if (!hosted) {
        GTEST_SKIP() << "the system started no console host for the program";
    }
    const auto folder = (directory.path() / "app").u8string();
    const zvrpf::test::RestartList records;
    const auto ended = closeProcesses(nullptr, folder.c_str(), ZVPC_CLOSE_FORCE, 3000, ZVPC_TREE,
                                      records.get(), {}, ZVPC_SETTLE_NONE);
    ASSERT_EQ(ended.processes.size(), 1U);
    EXPECT_EQ(ended.processes.front().process.pid, started.dwProcessId);
    const auto restarted = zvrpf::test::restartProcesses(records);
    ASSERT_EQ(restarted.processes.size(), 1U);
    EXPECT_EQ(restarted.processes.front().outcome,
              static_cast<std::uint32_t>(ZVPC_RESTART_RESTARTED));
}

} // namespace
