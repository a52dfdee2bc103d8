// The zvProcess plugin inside real installers that makensis built: each run of the installer
// makes one plugin call, reading the call from a file beside it and writing the result back,
// against helper programs that this test started.

#include "support/ChildProcess.h"
#include "support/OwnProgram.h"
#include "support/ProcessControl.h"
#include "support/TestService.windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using zvrpf::test::ChildProcess;
using zvrpf::test::TemporaryDirectory;

struct InstallerRun {
    int exitCode = -1;
    std::u16string result;
};

void writeUtf16(const std::filesystem::path& file, const std::u16string& text) {
    std::ofstream out(file, std::ios::binary);
    for (const char16_t unit : text) {
        out.put(static_cast<char>(unit & 0xFFU));
        out.put(static_cast<char>(unit >> 8U));
    }
}

std::u16string readUtf16(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8U)));
    }
    return text;
}

// Runs the test installer, copied into the folder as installerName, on one plugin call.
InstallerRun runInstaller(const TemporaryDirectory& directory,
                          const std::vector<std::u16string>& call,
                          const std::string& installerName = "zvpc-n-setup.exe") {
    const auto installer = directory.path() / installerName;
    if (!std::filesystem::exists(installer)) {
        std::filesystem::copy_file(zvrpf::test::programBesideThisOne("zvProcessTest.exe"),
                                   installer);
    }
    std::u16string lines;
    for (const auto& line : call) {
        lines += line + u"\r\n";
    }
    writeUtf16(directory.path() / "zvProcess-in.txt", lines);
    std::filesystem::remove(directory.path() / "zvProcess-out.txt");
    InstallerRun run;
    run.exitCode = zvrpf::test::runProgram(installer, {}).exitCode;
    run.result = readUtf16(directory.path() / "zvProcess-out.txt");
    return run;
}

std::u16string utf16(const std::filesystem::path& path) {
    const auto text = path.wstring();
    return {text.begin(), text.end()};
}

// Every name starts with "zvpc-n" so that no other test program runs it at the same time.
TEST(NsisPlugin, ClosesAProgramWithAWindowAndEndsAConsoleProgram) {
    const TemporaryDirectory directory;
    const auto window = directory.copyProgram(
        zvrpf::test::programBesideThisOne("window_fixture.exe"), "zvpc-n-W\xC3\xAFndow App.exe");
    ChildProcess windowed(window);
    ChildProcess console(directory.copyFixture("zvpc-n-console.exe"));

    auto run = runInstaller(directory, {u"IsRunning", u"ZVPC-N-w\u00EFndow app.EXE"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.result, u"1");
    run = runInstaller(directory, {u"LogicLibTest", u"zvpc-n-w\u00EFndow app.exe"});
    EXPECT_EQ(run.result, u"running");

    run = runInstaller(directory, {u"Close", u"ZVPC-N-w\u00EFndow app.EXE", u"30000"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.result, u"0");
    EXPECT_TRUE(windowed.hasExited());

    run = runInstaller(directory, {u"Close", u"zvpc-n-console.exe", u"300"});
    EXPECT_EQ(run.result, u"1");
    EXPECT_FALSE(console.hasExited());
    run = runInstaller(directory, {u"End", u"zvpc-n-console.exe", u"300"});
    EXPECT_EQ(run.result, u"0");
    EXPECT_TRUE(console.hasExited());
    run = runInstaller(directory, {u"LogicLibTest", u"zvpc-n-console.exe"});
    EXPECT_EQ(run.result, u"not running");
}

// A program in the notification area, whose WM_CLOSE only hides its window, is closed through the
// end of the session, and saves first.
TEST(NsisPlugin, ClosesAProgramInTheNotificationArea) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto mark = directory.path() / "saved";
    ChildProcess tray(directory.copyProgram(zvrpf::test::programBesideThisOne("window_fixture.exe"),
                                            "app/zvpc-n-tray.exe"),
                      {"--tray", mark.u8string()});
    EXPECT_EQ(
        runInstaller(directory, {u"CloseUnder", utf16(directory.path() / "app"), u"10000"}).result,
        u"0");
    EXPECT_TRUE(tray.hasExited());
    EXPECT_TRUE(std::filesystem::exists(mark));

    // One that says no is still running, and the list says why.
    ChildProcess veto(directory.copyProgram(zvrpf::test::programBesideThisOne("window_fixture.exe"),
                                            "app/zvpc-n-veto.exe"),
                      {"--veto"});
    const auto run =
        runInstaller(directory, {u"CloseUsingThenList", utf16(directory.path() / "app"), u"3000"});
    const auto pid = std::to_string(veto.pid());
    EXPECT_EQ(run.result, u"1|zvpc-n-veto.exe (PID " + std::u16string(pid.begin(), pid.end()) +
                              u"): refused to close");
    EXPECT_FALSE(veto.hasExited());
}

TEST(NsisPlugin, FolderFunctionsKeepToTheirFolder) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    std::filesystem::create_directory(directory.path() / "app2");
    const auto fixture = directory.copyFixture("zvpc-n-folder.exe");
    std::filesystem::copy_file(fixture, directory.path() / "app" / "zvpc-n-folder.exe");
    std::filesystem::copy_file(fixture, directory.path() / "app2" / "zvpc-n-folder.exe");
    ChildProcess inApp(directory.path() / "app" / "zvpc-n-folder.exe");
    ChildProcess inSibling(directory.path() / "app2" / "zvpc-n-folder.exe");
    const auto app = utf16(directory.path() / "app");

    EXPECT_EQ(runInstaller(directory, {u"IsRunningUnder", app}).result, u"1");
    EXPECT_EQ(runInstaller(directory, {u"CloseUnder", app, u"300"}).result, u"1");
    EXPECT_EQ(runInstaller(directory, {u"EndUnder", app, u"300"}).result, u"0");
    EXPECT_TRUE(inApp.hasExited());
    EXPECT_FALSE(inSibling.hasExited());
    EXPECT_EQ(runInstaller(directory, {u"IsRunningUnder", app}).result, u"0");
    EXPECT_EQ(runInstaller(directory, {u"IsRunningUnder", utf16(directory.path() / "app2")}).result,
              u"1");
}

TEST(NsisPlugin, TheInstallerNeverFindsNorClosesItself) {
    const TemporaryDirectory directory;
    const std::string self = "zvpc-n-self.exe";
    auto run = runInstaller(directory, {u"IsRunning", u"zvpc-n-self.exe"}, self);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.result, u"0");
    run = runInstaller(directory, {u"End", u"ZVPC-N-SELF.exe", u"100"}, self);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.result, u"0") << "it ended itself before writing a result";
    run = runInstaller(directory, {u"CloseOrAsk", u"zvpc-n-self.exe", u"100"}, self);
    EXPECT_EQ(run.result, u"done");
}

// The list leaves out the installer's ancestors, but one that holds a file of the folder keeps
// the asking close from calling the folder free.
TEST(NsisPlugin, CloseTreesAskingStopsWhileAnAncestorHoldsTheFolder) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto held = directory.path() / "app" / "zvpc-n-held.dll";
    std::filesystem::copy_file(zvrpf::test::programBesideThisOne(ZVRPF_MODULE_FIXTURE_NAME), held);
    const HMODULE module = LoadLibraryW(held.wstring().c_str());
    ASSERT_NE(module, nullptr);
    const auto run =
        runInstaller(directory, {u"CloseTreesAsking", utf16(directory.path() / "app"), u"300"});
    FreeLibrary(module);
    EXPECT_EQ(run.result, u"") << "the installer went on";
}

TEST(NsisPlugin, SwitchesCloseTreesAndTakeBroadFoldersOnlyWhenAsked) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto app = directory.copyProgram(zvrpf::test::programBesideThisOne("window_fixture.exe"),
                                           "app/zvpc-n-tree-app.exe");
    const auto helper = directory.copyFixture("zvpc-n-tree-helper.exe");
    ChildProcess application(app, {"--spawn", helper.string()});
    const auto folder = utf16(directory.path() / "app");

    EXPECT_EQ(runInstaller(directory, {u"EndUnderSwitched", folder, u"3000", u"/TREE"}).result,
              u"0");
    EXPECT_TRUE(application.hasExited());
    EXPECT_EQ(runInstaller(directory, {u"IsRunning", u"zvpc-n-tree-helper.exe"}).result, u"0");

    const std::u16string refused =
        u"error: The folder is a file-system root or holds the system's or the users' top "
        u"folders; closing what runs inside it would reach far beyond one program.";
    EXPECT_EQ(runInstaller(directory, {u"EndUnder", u"C:\\", u"100"}).result, refused);
    EXPECT_EQ(runInstaller(directory, {u"IsRunningUnder", u"c:/windows/"}).result, refused);
    EXPECT_EQ(
        runInstaller(directory, {u"IsRunningUnderSwitched", u"C:\\windows", u"", u"/allowbroad"})
            .result,
        u"1");
    ChildProcess console(directory.copyFixture("zvpc-n-same-user.exe"));
    EXPECT_EQ(
        runInstaller(directory, {u"EndSwitched", u"zvpc-n-same-user.exe", u"100", u"/SAMEUSER"})
            .result,
        u"0");
    EXPECT_TRUE(console.hasExited());
    EXPECT_EQ(runInstaller(directory, {u"EndUnderTreeAndBroad", folder, u"100"}).result, u"0");
}

TEST(NsisPlugin, FindsListsAndClosesWhatUsesAFolder) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    std::ofstream(directory.path() / "app" / "data.txt") << "zvpc";
    const auto app = utf16(directory.path() / "app");
    EXPECT_EQ(runInstaller(directory, {u"IsInUse", app}).result, u"0");
    EXPECT_EQ(runInstaller(directory, {u"ListUsing", app}).result, u"");
    EXPECT_EQ(runInstaller(directory, {u"InUseLogicLibTest", app}).result, u"not in use");
    EXPECT_EQ(runInstaller(directory, {u"InUseLogicLibTest", u"relative"}).result, u"in use");

    ChildProcess user(directory.copyFixture("zvpc-n-user.exe"),
                      {"--open", (directory.path() / "app" / "data.txt").u8string()});
    EXPECT_EQ(runInstaller(directory, {u"IsInUse", app}).result, u"1");
    EXPECT_EQ(runInstaller(directory, {u"InUseLogicLibTest", app}).result, u"in use");
    const auto pid = std::to_string(user.pid());
    EXPECT_EQ(runInstaller(directory, {u"ListUsing", app}).result,
              u"zvpc-n-user.exe (PID " + std::u16string(pid.begin(), pid.end()) + u")");
    EXPECT_EQ(runInstaller(directory, {u"CloseUsing", app, u"100"}).result, u"1");
    EXPECT_EQ(runInstaller(directory, {u"CloseUsingOrAsk", app, u"100"}).result, u"done");
    EXPECT_TRUE(user.hasExited());
    EXPECT_EQ(runInstaller(directory, {u"EndUsing", app, u"100"}).result, u"0");
    EXPECT_EQ(runInstaller(directory, {u"IsInUse", u"C:\\"}).result.rfind(u"error: ", 0), 0U);
}

// A process nobody may inspect leaves the answer clean when the folder's files vouch for it, and
// "could not be checked" with the held file named when they do not.
TEST(NsisPlugin, TheFolderVouchesForAProcessThatCannotBeInspected) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto data = directory.path() / "app" / "data.txt";
    std::ofstream(data) << "zvpc";
    const auto app = utf16(directory.path() / "app");
    const auto guarded = directory.copyFixture("zvpc-n-guarded.exe");
    {
        ChildProcess child(guarded, {"--guard-self"});
        EXPECT_EQ(runInstaller(directory, {u"IsInUse", app}).result, u"0");
        EXPECT_EQ(runInstaller(directory, {u"ListUsing", app}).result, u"");
    }
    ChildProcess child(guarded, {"--guard-self", "--open", data.u8string()});
    EXPECT_EQ(runInstaller(directory, {u"IsInUse", app}).result, u"2");
    const auto list = runInstaller(directory, {u"ListUsing", app}).result;
    const auto pid = std::to_string(child.pid());
    EXPECT_NE(list.find(u"zvpc-n-guarded.exe (PID " + std::u16string(pid.begin(), pid.end()) +
                        u"): could not be checked"),
              std::u16string::npos);
    EXPECT_NE(list.find(u"\\data.txt: held by a process that could not be checked"),
              std::u16string::npos);
    // The process that could not be checked, and the file that no process checked explains.
    EXPECT_EQ(runInstaller(directory, {u"EndUsing", app, u"100"}).result, u"2");
    EXPECT_FALSE(child.hasExited());
}

// A DLL of the folder loaded into a program of the other architecture: the x86 plugin sees a
// 64-bit program's modules through the helper it carries, as the x64 one sees a 32-bit one's.
TEST(NsisPlugin, SeesTheModulesOfProgramsOfTheOtherArchitecture) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto module = directory.copyProgram(
        zvrpf::test::programBesideThisOne("module_fixture_other_architecture.dll"),
        "app\\zvpc-n-other.dll");
    const auto program = directory.copyProgram(
        zvrpf::test::programBesideThisOne("process_fixture_other_architecture.exe"),
        "zvpc-n-other.exe");
    ChildProcess other(program, {"--load", module.u8string()});
    const auto app = utf16(directory.path() / "app");
    EXPECT_EQ(runInstaller(directory, {u"IsInUse", app}).result, u"1");
    const auto pid = std::to_string(other.pid());
    EXPECT_EQ(runInstaller(directory, {u"ListUsing", app}).result,
              u"zvpc-n-other.exe (PID " + std::u16string(pid.begin(), pid.end()) + u")");
    EXPECT_EQ(runInstaller(directory, {u"EndUsing", app, u"100"}).result, u"0");
    EXPECT_TRUE(other.hasExited());
}

// A description cannot forge another line of the list: its control characters show as spaces.
TEST(NsisPlugin, ADescriptionCannotForgeALineOfTheList) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto program = directory.copyProgram(
        zvrpf::test::programBesideThisOne("described_fixture.exe"), "app\\zvpc-n-described.exe");
    ChildProcess described(program);
    const auto pid = std::to_string(described.pid());
    EXPECT_EQ(runInstaller(directory, {u"ListUsing", utf16(directory.path() / "app")}).result,
              u"zvpc described  Forged Program (PID 4) (PID " +
                  std::u16string(pid.begin(), pid.end()) + u")");
}

TEST(NsisPlugin, MissingProgramsAndBadInput) {
    const TemporaryDirectory directory;
    struct Case {
        std::vector<std::u16string> call;
        std::u16string expected;
    };
    // The library's sentence for a name that no executable's file name can be.
    const std::u16string notAFileName =
        u"error: A program name is not an executable's file name: it is a path, holds a wildcard "
        u"(* or ?), or on Windows has no extension (such as .exe) or holds a character that no "
        u"file name may hold.";
    const std::vector<Case> cases{
        {{u"IsRunning", u"zvpc-n-never-started.exe"}, u"0"},
        {{u"Close", u"zvpc-n-never-started.exe", u"100"}, u"0"},
        {{u"IsRunning", u""}, u"error: The program name is empty."},
        {{u"IsRunning", u"zvpc-n-never-started"}, notAFileName},
        {{u"Close", u"zvpc-n-*.exe", u"100"}, notAFileName},
        {{u"End", u"C:\\zvpc-n\\zvpc-n-never-started.exe", u"100"}, notAFileName},
        {{u"Close", u"zvpc-n-x.exe", u"soon"},
         u"error: the timeout is not a number of milliseconds"},
        {{u"End", u"zvpc-n-x.exe", u"86400001"}, u"error: The timeout is longer than one day."},
        {{u"IsRunningUnder", utf16(directory.path() / "missing")},
         u"error: The folder does not exist or is not a folder."},
        {{u"EndUnder", u"", u"100"}, u"error: The folder is empty."},
        // A switch that the function does not take is refused with the call's arguments.
        {{u"IsRunningSwitched", u"zvpc-n-x.exe", u"", u"/TRE"}, u"error: unknown switch /TRE"},
        {{u"IsRunningSwitched", u"zvpc-n-x.exe", u"", u"/RESTART"},
         u"error: unknown switch /RESTART"},
        {{u"EndSwitched", u"zvpc-n-x.exe", u"100", u"/FORCE"}, u"error: unknown switch /FORCE"},
        // A folder that would follow the installer's current folder.
        {{u"IsRunningUnder", u"C:"},
         u"error: the folder is not a full path (from a drive or share)"},
        {{u"IsInUse", u"app"}, u"error: the folder is not a full path (from a drive or share)"},
        {{u"EndUnder", u"\\windows", u"100"},
         u"error: the folder is not a full path (from a drive or share)"},
    };
    for (const auto& testCase : cases) {
        const auto run = runInstaller(directory, testCase.call);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.result, testCase.expected)
            << std::string(testCase.call.front().begin(), testCase.call.front().end());
    }
}

// /SERVICES stops a service through the SCM, which RestartClosed starts again; without it, the
// service's process is ended by force.
TEST(NsisPlugin, ServicesStopThroughTheScm) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const zvrpf::test::TestService service(
        L"zvpcnsvc" + std::to_wstring(GetCurrentProcessId()),
        directory.copyProgram(zvrpf::test::programBesideThisOne("service_fixture.exe"),
                              "app/zvpc-n-service.exe"));
    const auto app = utf16(directory.path() / "app");
    auto pid = service.start();
    ASSERT_NE(pid, 0U);
    EXPECT_EQ(runInstaller(directory, {u"CloseUsingSwitched", app, u"10000", u"/SERVICES"}).result,
              u"0");
    EXPECT_EQ(service.status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_TRUE(zvrpf::test::hasEnded(pid));

    pid = service.start();
    ASSERT_NE(pid, 0U);
    EXPECT_EQ(runInstaller(directory, {u"EndUnderSwitched", app, u"10000", u"/services"}).result,
              u"0");
    EXPECT_EQ(service.status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_TRUE(zvrpf::test::hasEnded(pid));
    EXPECT_EQ(
        runInstaller(directory, {u"IsRunningSwitched", u"zvpc-n-service.exe", u"", u"/SERVICES"})
            .result,
        u"error: unknown switch /SERVICES");
}

bool waitForFile(const std::filesystem::path& file) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::filesystem::exists(file);
}

// The window program comes back after a /RESTART close within the same installer; a second
// RestartClosed has nothing left to start, and one with no close before has nothing at all.
TEST(NsisPlugin, RestartClosedStartsWhatARestartCloseEnded) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto program = directory.copyProgram(
        zvrpf::test::programBesideThisOne("window_fixture.exe"), "app/zvpc-n-restart.exe");
    const auto alive = (directory.path() / "alive").u8string();
    std::ofstream(alive).put('\n');
    const auto seen = std::filesystem::u8path(alive + ".seen");
    ChildProcess window(program, {"--while", alive, "an argument"});
    std::filesystem::remove(seen);

    EXPECT_EQ(runInstaller(directory, {u"RestartClosed"}).result, u"0");
    EXPECT_EQ(
        runInstaller(directory, {u"CloseThenRestart", u"zvpc-n-restart.exe", u"30000"}).result,
        u"0 0");
    EXPECT_TRUE(window.hasExited());
    ASSERT_TRUE(waitForFile(seen));
    EXPECT_EQ(runInstaller(directory, {u"IsRunning", u"zvpc-n-restart.exe"}).result, u"1");

    // Ended by force this time, as a tree, and started again once.
    std::filesystem::remove(seen);
    EXPECT_EQ(
        runInstaller(directory, {u"EndUnderThenRestart", utf16(directory.path() / "app"), u"30000"})
            .result,
        u"0 0 0");
    ASSERT_TRUE(waitForFile(seen));
    EXPECT_EQ(runInstaller(directory, {u"IsRunning", u"zvpc-n-restart.exe"}).result, u"1");
    std::filesystem::remove(alive);
}

std::string contentsOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The x86 plugin brings a 64-bit program back, and the amd64 plugin a 32-bit one, once, with
// exactly the command line and working folder it had, non-ASCII letters in both and in its
// folder; the x86 plugin writes out its 64-bit helper for a close that does not ask for uses too.
TEST(NsisPlugin, RestartClosedStartsAProgramOfTheOtherArchitectureAsItWasStarted) {
    const TemporaryDirectory directory;
    const std::string appName = "\xC3\x84pp \xE6\x97\xA5";
    const auto app = directory.path() / std::filesystem::u8path(appName);
    std::filesystem::create_directory(app);
    const auto program = directory.copyProgram(
        zvrpf::test::programBesideThisOne("process_fixture_other_architecture.exe"),
        appName + "/zvpc-n-other.exe");
    const auto folder = directory.path() / std::filesystem::u8path("W\xC3\xB6rk \xE6\x97\xA5");
    std::filesystem::create_directory(folder);
    const auto alive = directory.path() / "alive";
    std::ofstream(alive).put('\n');
    const auto seen = directory.path() / "alive.seen";
    const auto command = directory.path() / "alive.command";
    const zvrpf::test::RemovedAtTheEnd endsEveryCopy(alive);
    ChildProcess child(program, {"--while", alive.u8string(), "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5"}, {},
                       folder);
    const auto firstSeen = contentsOf(seen);
    const auto firstCommand = contentsOf(command);
    ASSERT_EQ(firstSeen, folder.u8string() + "\n--while\n" + alive.u8string() +
                             "\n\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\nnot updated\n");
    std::filesystem::remove(seen);
    std::filesystem::remove(command);

    EXPECT_EQ(runInstaller(directory, {u"EndUnderThenRestart", utf16(app), u"3000"}).result,
              u"0 0 0");
    EXPECT_TRUE(child.hasExited());
    ASSERT_TRUE(waitForFile(seen));
    EXPECT_EQ(contentsOf(command), firstCommand);
    EXPECT_EQ(contentsOf(seen), firstSeen);
    // Time for a second copy, which must not come.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(zvrpf::test::findProcesses("zvpc-n-other.exe", nullptr).processes.size(), 1U);
    std::filesystem::remove(alive);
    const zvpc_selector selector{sizeof selector, 0, "zvpc-n-other.exe", nullptr, nullptr, 0,
                                 nullptr,         0};
    std::uint32_t stillRunning = 1;
    EXPECT_EQ(zvpc_wait(&selector, 10000, &stillRunning), ZVPC_OK);
    EXPECT_EQ(stillRunning, 0U);
}

// A child that a later close than its parent's ended comes back with the parent, not a second
// time; the program left out is left out with its child.
TEST(NsisPlugin, RestartClosedExceptLeavesAProgramsChildrenToIt) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto parent = directory.copyProgram(
        zvrpf::test::programBesideThisOne("window_fixture.exe"), "app/zvpc-n-parent.exe");
    const auto child = directory.copyFixture("app/zvpc-n-child.exe");
    const auto alive = (directory.path() / "alive").u8string();
    const auto childAlive = alive + "-child";
    std::ofstream(alive).put('\n');
    std::ofstream(childAlive).put('\n');
    const zvrpf::test::RemovedAtTheEnd removed(std::filesystem::u8path(alive));
    const zvrpf::test::RemovedAtTheEnd childRemoved(std::filesystem::u8path(childAlive));
    const auto running = [](const char* name) {
        return zvrpf::test::findProcesses(name, nullptr).processes.size();
    };
    struct Case {
        std::u16string leftOut;
        std::size_t back;
    };
    for (const auto& testCase : {Case{u"", 1}, Case{u"ZVPC-N-PARENT.exe", 0}}) {
        {
            ChildProcess window(
                parent, {"--while", alive, "--spawn", child.u8string(), "--while", childAlive});
            std::filesystem::remove(std::filesystem::u8path(alive + ".seen"));
            std::filesystem::remove(std::filesystem::u8path(childAlive + ".seen"));
            EXPECT_EQ(runInstaller(directory,
                                   {u"CloseTwiceThenRestartExcept", utf16(directory.path() / "app"),
                                    u"1000", testCase.leftOut})
                          .result,
                      u"2 0 0")
                << "the first close leaves the child and the cmd.exe that started it";
            EXPECT_TRUE(window.hasExited());
        }
        if (testCase.back != 0) {
            EXPECT_TRUE(waitForFile(std::filesystem::u8path(alive + ".seen")));
            EXPECT_TRUE(waitForFile(std::filesystem::u8path(childAlive + ".seen")));
            // Time for a second copy of the child, which the parent would start too.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        EXPECT_EQ(running("zvpc-n-parent.exe"), testCase.back);
        EXPECT_EQ(running("zvpc-n-child.exe"), testCase.back);
        EXPECT_EQ(
            runInstaller(directory, {u"EndUnder", utf16(directory.path() / "app"), u"3000"}).result,
            u"0");
    }
}

// After an update that renamed a loaded library aside and put another build in its place.
TEST(NsisPlugin, OutdatedListsAndRestartsWhatRunsAFileAnUpdaterRenamedAside) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto library = directory.copyProgram(
        zvrpf::test::programBesideThisOne(ZVRPF_MODULE_FIXTURE_NAME), "app\\zvpc-n-outdated.dll");
    const auto alive = directory.path() / "alive";
    std::ofstream(alive).flush();
    const zvrpf::test::RemovedAtTheEnd ends(alive);
    ChildProcess user(directory.copyFixture("app\\zvpc-n-outdated.exe"),
                      {"--load", library.u8string(), "--while", alive.u8string()});
    const auto app = utf16(directory.path() / "app");
    EXPECT_EQ(runInstaller(directory, {u"ListOutdated", app}).result, u"");
    ASSERT_TRUE(zvrpf::test::replaceByAnotherBuild(library));
    const auto pid = std::to_string(user.pid());
    EXPECT_EQ(runInstaller(directory, {u"ListOutdated", app}).result,
              u"zvpc-n-outdated.exe (PID " + std::u16string(pid.begin(), pid.end()) + u"): " +
                  utf16(library));
    EXPECT_EQ(runInstaller(directory, {u"RestartOutdated", app, u"100"}).result, u"0");
    EXPECT_TRUE(user.hasExited());
    // Back, from the new build.
    EXPECT_EQ(runInstaller(directory, {u"ListOutdated", app}).result, u"");
    EXPECT_EQ(runInstaller(directory, {u"IsRunningUnder", app}).result, u"1");
    EXPECT_EQ(runInstaller(directory, {u"EndUnder", app, u"100"}).result, u"0");
    EXPECT_EQ(runInstaller(directory, {u"RestartOutdated", u"relative", u"100"})
                  .result.rfind(u"error: ", 0),
              0U);
}

} // namespace
