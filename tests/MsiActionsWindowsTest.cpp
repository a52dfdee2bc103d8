// zvProcessMsi's custom actions in a real package that wixl built around this build's DLL with
// the shipped fragment, installed by msiexec, against programs that this test started. Windows
// Installer takes a custom-action DLL that fails to load for one that succeeded, so every case
// looks for the actions' own lines in the install's log.

#include "support/ChildProcess.h"
#include "support/CommandLine.windows.h"
#include "support/OwnProgram.h"
#include "support/TestService.windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>
#include <zv/processcontrol.h>

namespace {

using zvrpf::test::ChildProcess;
using zvrpf::test::RemovedAtTheEnd;
using zvrpf::test::TemporaryDirectory;

constexpr int installFailure = 1603;

struct Install {
    int exitCode = -1;
    std::string log;
};

std::string readLog(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 2 || bytes[0] != '\xFF' || bytes[1] != '\xFE') {
        return bytes;
    }
    // A UTF-16 log, as Windows writes it: the tests look only for ASCII in it.
    std::string text;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
        text.push_back(bytes[i + 1] == '\0' ? bytes[i] : '?');
    }
    return text;
}

int runMsiexec(const std::wstring& arguments) {
    return zvrpf::test::runCommandLine(L"msiexec.exe " + arguments);
}

std::wstring package() {
    return zvrpf::test::programBesideThisOne("zvpc-m-test.msi").wstring();
}

// Installs the test package into folder, silently, with more properties (NAME="value" ...).
Install install(const TemporaryDirectory& directory, const std::wstring& folder,
                const std::wstring& properties = {}) {
    const auto log = directory.path() / "install.log";
    std::filesystem::remove(log);
    Install run;
    run.exitCode = runMsiexec(L"/i \"" + package() + L"\" /qn /l*v \"" + log.wstring() +
                              L"\" INSTALLFOLDER=\"" + folder + L"\" " + properties);
    run.log = readLog(log);
    return run;
}

// Wine does not take the folder from where the package installed it: the test names it again.
Install uninstall(const TemporaryDirectory& directory, const std::filesystem::path& folder) {
    const auto log = directory.path() / "uninstall.log";
    std::filesystem::remove(log);
    Install run;
    run.exitCode = runMsiexec(L"/x \"" + package() + L"\" /qn /l*v \"" + log.wstring() +
                              L"\" INSTALLFOLDER=\"" + folder.wstring() + L"\"");
    run.log = readLog(log);
    EXPECT_EQ(run.exitCode, 0) << run.log;
    return run;
}

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {(std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()};
}

// What the package wrote to the registry of the check's properties, as later actions saw them.
std::wstring checkValue(const wchar_t* name) {
    std::wstring value(4096, L'\0');
    auto size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\zvpc-m-test", name, RRF_RT_REG_SZ, nullptr,
                     value.data(), &size) != ERROR_SUCCESS) {
        return L"(missing)";
    }
    value.resize(size / sizeof(wchar_t) - 1);
    return value;
}

bool waitForFile(const std::filesystem::path& file) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::filesystem::exists(file);
}

std::string described(const std::string& name, std::uint32_t pid) {
    return name + " (PID " + std::to_string(pid) + ")";
}

std::wstring wide(const std::string& ascii) {
    return {ascii.begin(), ascii.end()};
}

// The folder of an earlier version, with its file and a window program that runs from it and
// lives while a file exists (so that it can come back with no input), started with an argument.
struct InstalledFolder {
    explicit InstalledFolder(const TemporaryDirectory& directory)
        : app(directory.path() / "app"), alive((directory.path() / "alive").u8string()) {
        std::filesystem::create_directory(app);
        std::ofstream(app / "payload.txt", std::ios::binary) << "old version\n";
        std::ofstream(alive).put('\n');
    }
    InstalledFolder(const InstalledFolder&) = delete;
    InstalledFolder& operator=(const InstalledFolder&) = delete;
    ~InstalledFolder() {
        std::error_code ignored;
        std::filesystem::remove(alive, ignored);
    }

    [[nodiscard]] std::filesystem::path seen() const {
        return std::filesystem::u8path(alive + ".seen");
    }

    std::filesystem::path app;
    std::string alive;
};

// Every name starts with "zvpc-m" so that no other test program runs it at the same time.
TEST(MsiActions, CloseWhatUsesTheFolderBeforeItsFilesLandAndStartItAgainAfterwards) {
    const TemporaryDirectory directory;
    const InstalledFolder folder(directory);
    ChildProcess window(
        directory.copyProgram(zvrpf::test::programBesideThisOne("window_fixture.exe"),
                              "app/zvpc-m-app.exe"),
        {"--while", folder.alive, "an argument"});
    // A console program of the other architecture, outside the folder, with its file open.
    ChildProcess holder(directory.copyProgram(zvrpf::test::programBesideThisOne(
                                                  "process_fixture_other_architecture.exe"),
                                              "zvpc-m-holder.exe"),
                        {"--open", (folder.app / "payload.txt").u8string()});
    std::filesystem::remove(folder.seen());

    // The deadline covers the look too, which reads every process's views: slow under Wine.
    const auto run = install(directory, folder.app.wstring(),
                             L"ZVPROCESS_OPTIONS=\"using force\" ZVPROCESS_TIMEOUT=8000");
    EXPECT_EQ(run.exitCode, 0) << run.log;
    EXPECT_EQ(contents(folder.app / "payload.txt"), "new version\n");
    EXPECT_TRUE(window.hasExited());
    EXPECT_TRUE(holder.hasExited());
    const auto app = described("zvpc-m-app.exe", window.pid());
    const auto held = described("zvpc-m-holder.exe", holder.pid());
    EXPECT_NE(run.log.find("ZvProcessCheck: running: " + app), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("ZvProcessCheck: running: " + held), std::string::npos);
    EXPECT_NE(run.log.find("ZvProcessClose: closed: " + app), std::string::npos);
    EXPECT_NE(run.log.find("ZvProcessClose: ended by force: " + held), std::string::npos);
    EXPECT_NE(run.log.find("ZvProcessRestart: started again: " + app + " as PID "),
              std::string::npos);
    EXPECT_NE(run.log.find("ZvProcessRestart: started again: " + held + " as PID "),
              std::string::npos);

    // A later action and a condition saw what the check found.
    EXPECT_EQ(checkValue(L"CheckRunning"), L"2");
    const auto list = checkValue(L"CheckList");
    EXPECT_TRUE(list == wide(app + "\r\n" + held) || list == wide(held + "\r\n" + app))
        << list.size();
    EXPECT_EQ(checkValue(L"Condition"), L"some ran");

    // Back after the install, from its path, with its argument.
    ASSERT_TRUE(waitForFile(folder.seen()));
    const auto seen = contents(folder.seen());
    EXPECT_NE(seen.find("\n--while\n" + folder.alive + "\nan argument\n"), std::string::npos)
        << seen;
    uninstall(directory, folder.app);
}

TEST(MsiActions, AProgramThatDoesNotCloseStopsTheInstallUnlessForceIsAllowed) {
    const TemporaryDirectory directory;
    const InstalledFolder folder(directory);
    ChildProcess window(
        directory.copyProgram(zvrpf::test::programBesideThisOne("window_fixture.exe"),
                              "app/zvpc-m-app.exe"),
        {"--while", folder.alive, "an argument"});
    // A console program has no window to be asked through.
    const auto stubbornPath = folder.app / "zvpc-m-stubborn.exe";
    std::filesystem::copy_file(directory.copyFixture("zvpc-m-stubborn.exe"), stubbornPath);
    ChildProcess stubborn(stubbornPath);
    std::filesystem::remove(folder.seen());

    auto run = install(directory, folder.app.wstring(), L"ZVPROCESS_FAIL=1 ZVPROCESS_TIMEOUT=500");
    EXPECT_EQ(run.exitCode, installFailure) << run.log;
    EXPECT_EQ(contents(folder.app / "payload.txt"), "old version\n");
    EXPECT_FALSE(stubborn.hasExited());
    EXPECT_NE(run.log.find("ZvProcessClose: the install stops: still running, it has no window "
                           "to ask: " +
                           described("zvpc-m-stubborn.exe", stubborn.pid())),
              std::string::npos)
        << run.log;
    // The program that did close comes back to the version that stays.
    EXPECT_TRUE(window.hasExited());
    EXPECT_TRUE(waitForFile(folder.seen()));

    // A silent install that may force.
    run = install(directory, folder.app.wstring(),
                  L"ZVPROCESS_FAIL=1 ZVPROCESS_TIMEOUT=500 ZVPROCESS_OPTIONS=force "
                  L"ZVPROCESS_NAMES=\"zvpc-m-stubborn.exe; zvpc-m-none.exe\"");
    EXPECT_EQ(run.exitCode, 0) << run.log;
    EXPECT_TRUE(stubborn.hasExited());
    EXPECT_EQ(contents(folder.app / "payload.txt"), "new version\n");
    EXPECT_NE(run.log.find("ZvProcessClose: ended by force: " +
                           described("zvpc-m-stubborn.exe", stubborn.pid())),
              std::string::npos)
        << run.log;
    uninstall(directory, folder.app);
}

// A program in the notification area, whose WM_CLOSE only hides its window, is closed through the
// end of the session after it saved, and comes back after the install.
TEST(MsiActions, ClosesAProgramInTheNotificationArea) {
    const TemporaryDirectory directory;
    const InstalledFolder folder(directory);
    const auto mark = directory.path() / "saved";
    ChildProcess tray(directory.copyProgram(zvrpf::test::programBesideThisOne("window_fixture.exe"),
                                            "app/zvpc-m-tray.exe"),
                      {"--while", folder.alive, "--tray", mark.u8string()});
    const RemovedAtTheEnd endsEveryCopy(std::filesystem::u8path(folder.alive));
    std::filesystem::remove(folder.seen());

    const auto run =
        install(directory, folder.app.wstring(), L"ZVPROCESS_FAIL=1 ZVPROCESS_TIMEOUT=10000");
    EXPECT_EQ(run.exitCode, 0) << run.log;
    EXPECT_TRUE(tray.hasExited());
    EXPECT_TRUE(std::filesystem::exists(mark));
    EXPECT_EQ(contents(folder.app / "payload.txt"), "new version\n");
    EXPECT_NE(run.log.find("ZvProcessClose: closed: " + described("zvpc-m-tray.exe", tray.pid())),
              std::string::npos)
        << run.log;
    EXPECT_TRUE(waitForFile(folder.seen()));
    uninstall(directory, folder.app);
}

// A program that starts itself again as it closes still runs when the close ends: the install
// stops, and the old version stays.
TEST(MsiActions, AProgramThatStartsItselfAgainStopsTheInstall) {
    const TemporaryDirectory directory;
    const InstalledFolder folder(directory);
    const auto name = "zvpc-m-respawner.exe";
    ChildProcess respawner(
        directory.copyProgram(zvrpf::test::programBesideThisOne("window_fixture.exe"),
                              std::string("app/") + name),
        {"--while", folder.alive, "--respawn"});
    const RemovedAtTheEnd endsEveryCopy(std::filesystem::u8path(folder.alive));

    const auto run =
        install(directory, folder.app.wstring(), L"ZVPROCESS_FAIL=1 ZVPROCESS_TIMEOUT=2000");
    EXPECT_EQ(run.exitCode, installFailure) << run.log;
    EXPECT_EQ(contents(folder.app / "payload.txt"), "old version\n");
    EXPECT_TRUE(respawner.hasExited());
    EXPECT_NE(run.log.find("ZvProcessClose: the install stops: still running, it started again "
                           "during the close: zvpc-m-respawner.exe (PID "),
              std::string::npos)
        << run.log;

    // Every copy, and the one started again for the old version, ends with the file.
    std::filesystem::remove(folder.alive);
    const zvpc_selector selector{sizeof selector, 0, name, nullptr, nullptr, 0, nullptr, 0};
    std::uint32_t stillRunning = 1;
    EXPECT_EQ(zvpc_wait(&selector, 10000, &stillRunning), ZVPC_OK);
    EXPECT_EQ(stillRunning, 0U);
}

// On bad input the action fails with the reason in the log, before anything is signalled.
TEST(MsiActions, BadInputFailsTheInstallAndSignalsNothing) {
    const TemporaryDirectory directory;
    const auto program = directory.copyProgram(
        zvrpf::test::programBesideThisOne("window_fixture.exe"), "zvpc-m-bystander.exe");
    ChildProcess bystander(program);
    const auto app = (directory.path() / "app").wstring();
    std::filesystem::create_directory(directory.path() / "app");
    struct Case {
        std::wstring folder;
        std::wstring properties;
        std::string logged;
    };
    const std::string notAFileName = zvpc_status_message(ZVPC_ERROR_NOT_A_FILE_NAME);
    const std::vector<Case> cases{
        {L"C:\\", L"ZVPROCESS_OPTIONS=using",
         "ZvProcessCheck: The folder is a file-system root or holds the system's or the users' "
         "top folders"},
        {L"C:\\", L"ZVPROCESS_OPTIONS=force", "ZvProcessCheck: The folder is a file-system root"},
        {app, L"ZVPROCESS_TIMEOUT=soon",
         "ZvProcessCheck: ZVPROCESS_TIMEOUT is not a number of milliseconds: soon"},
        {app, L"ZVPROCESS_TIMEOUT=86400001", "ZvProcessCheck: The timeout is longer than one day."},
        {app, L"ZVPROCESS_OPTIONS=\"using forse\"",
         "ZvProcessCheck: ZVPROCESS_OPTIONS has an unknown word: forse"},
        {app, L"ZVPROCESS_FAIL=yes", "ZvProcessCheck: ZVPROCESS_FAIL is neither 1 nor 0: yes"},
        {app, L"ZVPROCESS_FOLDER=\" \"", "ZvProcessCheck: ZVPROCESS_FOLDER is empty"},
        // Never a close by name on the whole machine, which would reach the bystander.
        {app, L"ZVTEST_EMPTY_FOLDER=1 ZVPROCESS_NAMES=zvpc-m-bystander.exe ZVPROCESS_OPTIONS=force",
         "ZvProcessCheck: ZVPROCESS_FOLDER is empty: the folder property it was set from"},
        {app, L"ZVPROCESS_OPTIONS=anywhere",
         "ZvProcessCheck: ZVPROCESS_OPTIONS has anywhere, which goes by name, but "
         "ZVPROCESS_NAMES is empty"},
        {app, L"ZVPROCESS_OPTIONS=\"anywhere using\" ZVPROCESS_NAMES=zvpc-m-bystander.exe",
         "ZvProcessCheck: ZVPROCESS_OPTIONS has both anywhere and using"},
        {app, L"ZVPROCESS_FOLDER=relative",
         "ZvProcessCheck: ZVPROCESS_FOLDER is not a full path (from a drive or share): relative"},
        // Names that would match nothing while the bystander runs: "0 running" would let the
        // install go on.
        {app, L"ZVPROCESS_NAMES=zvpc-m-bystander ZVPROCESS_FAIL=1",
         "ZvProcessCheck: ZVPROCESS_NAMES: zvpc-m-bystander: " + notAFileName},
        {app, L"ZVPROCESS_NAMES=*.exe ZVPROCESS_FAIL=1",
         "ZvProcessCheck: ZVPROCESS_NAMES: *.exe: " + notAFileName},
        {app, L"ZVPROCESS_NAMES=\"zvpc-m-other.exe; zvpc-m-by*\" ZVPROCESS_FAIL=1",
         "ZvProcessCheck: ZVPROCESS_NAMES: zvpc-m-by*: " + notAFileName},
        {app, L"ZVPROCESS_NAMES=\"" + program.wstring() + L"\" ZVPROCESS_FAIL=1",
         "ZvProcessCheck: ZVPROCESS_NAMES: " + program.string() + ": " + notAFileName},
    };
    for (const auto& testCase : cases) {
        const auto run = install(directory, testCase.folder, testCase.properties);
        EXPECT_EQ(run.exitCode, installFailure) << testCase.logged;
        EXPECT_NE(run.log.find(testCase.logged), std::string::npos) << run.log;
        EXPECT_EQ(run.log.find("ZvProcessClose: "), std::string::npos) << testCase.logged;
    }
    EXPECT_FALSE(bystander.hasExited());
    EXPECT_FALSE(std::filesystem::exists("C:\\payload.txt"));
}

// Names alone reach a program in any folder, only when the author says so.
TEST(MsiActions, ClosesByNameOnTheWholeMachineOnlyWhenAsked) {
    const TemporaryDirectory directory;
    ChildProcess elsewhere(directory.copyFixture("zvpc-m-anywhere.exe"));
    const auto run = install(directory, (directory.path() / "app").wstring(),
                             L"ZVTEST_EMPTY_FOLDER=1 ZVPROCESS_NAMES=zvpc-m-anywhere.exe "
                             L"ZVPROCESS_OPTIONS=\"anywhere force\" ZVPROCESS_TIMEOUT=500");
    EXPECT_EQ(run.exitCode, 0) << run.log;
    EXPECT_NE(run.log.find("ZvProcessClose: by name on the whole machine, ZVPROCESS_FOLDER not "
                           "used: zvpc-m-anywhere.exe"),
              std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("ZvProcessClose: ended by force: " +
                           described("zvpc-m-anywhere.exe", elsewhere.pid())),
              std::string::npos);
    EXPECT_TRUE(elsewhere.hasExited());
    uninstall(directory, directory.path() / "app");
}

// The client that started the install does not lead to the actions, which the installer's service
// runs: CLIENTPROCESSID spares it, here a stand-in that works in the folder.
TEST(MsiActions, SparesTheInstallersClient) {
    const TemporaryDirectory directory;
    const InstalledFolder folder(directory);
    ChildProcess client(directory.copyFixture("zvpc-m-client.exe"),
                        {"--chdir", folder.app.u8string()});
    const auto run = install(directory, folder.app.wstring(),
                             L"ZVPROCESS_OPTIONS=\"using force\" ZVPROCESS_TIMEOUT=2000 "
                             L"CLIENTPROCESSID=" +
                                 std::to_wstring(client.pid()));
    EXPECT_EQ(run.exitCode, 0) << run.log;
    EXPECT_NE(run.log.find("ZvProcessClose: left alone, the installer itself or its client: " +
                           described("zvpc-m-client.exe", client.pid())),
              std::string::npos)
        << run.log;
    EXPECT_FALSE(client.hasExited());
    EXPECT_EQ(contents(folder.app / "payload.txt"), "new version\n");
    client.stop();
    uninstall(directory, folder.app);
}

TEST(MsiActions, AFirstInstallHasNothingToClose) {
    const TemporaryDirectory directory;
    const auto folder = directory.path() / "new" / "app";
    const auto run = install(directory, folder.wstring());
    EXPECT_EQ(run.exitCode, 0) << run.log;
    EXPECT_EQ(contents(folder / "payload.txt"), "new version\n");
    EXPECT_NE(
        run.log.find("ZvProcessClose: the folder does not exist yet, so nothing runs from it"),
        std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("ZvProcessRestart: 0 started again, 0 not"), std::string::npos);
    EXPECT_EQ(checkValue(L"CheckRunning"), L"0");
    EXPECT_EQ(checkValue(L"CheckList"), L"");
    EXPECT_EQ(checkValue(L"Condition"), L"");

    // An uninstall closes what runs from the folder too, and starts nothing it removed.
    ChildProcess window(directory.copyProgram(
        zvrpf::test::programBesideThisOne("window_fixture.exe"), "new/app/zvpc-m-app.exe"));
    const auto removed = uninstall(directory, folder);
    EXPECT_NE(
        removed.log.find("ZvProcessClose: closed: " + described("zvpc-m-app.exe", window.pid())),
        std::string::npos)
        << removed.log;
    EXPECT_EQ(removed.log.find("ZvProcessRestart: "), std::string::npos);
    EXPECT_TRUE(window.hasExited());
}

// A process nobody may inspect: the folder's files vouch for it, or the install stops on the file
// they name, and the process is left alone.
TEST(MsiActions, TheFolderVouchesForAProcessThatCannotBeInspected) {
    const TemporaryDirectory directory;
    const InstalledFolder folder(directory);
    const auto guarded = directory.copyFixture("zvpc-m-guarded.exe");
    const std::wstring properties = L"ZVPROCESS_OPTIONS=using ZVPROCESS_FAIL=1";
    {
        ChildProcess child(guarded, {"--guard-self"});
        const auto run = install(directory, folder.app.wstring(), properties);
        EXPECT_EQ(run.exitCode, 0) << run.log;
        EXPECT_EQ(checkValue(L"CheckRunning"), L"0");
        EXPECT_EQ(contents(folder.app / "payload.txt"), "new version\n");
        uninstall(directory, folder.app);
    }
    std::filesystem::create_directory(folder.app);
    std::ofstream(folder.app / "payload.txt", std::ios::binary) << "old version\n";
    ChildProcess child(guarded,
                       {"--guard-self", "--open", (folder.app / "payload.txt").u8string()});
    const auto run = install(directory, folder.app.wstring(), properties);
    EXPECT_NE(run.exitCode, 0) << run.log;
    EXPECT_NE(run.log.find("ZvProcessCheck: could not be checked: " +
                           described("zvpc-m-guarded.exe", child.pid())),
              std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("ZvProcessClose: held by a process that could not be checked: "),
              std::string::npos);
    // The install rolled back what its check set: the check's log names the file.
    const auto named =
        run.log.find("ZvProcessCheck: held by a process that could not be checked: ");
    EXPECT_NE(named, std::string::npos);
    EXPECT_NE(run.log.find("payload.txt", named), std::string::npos);
    EXPECT_FALSE(child.hasExited());
}

// A program's description cannot forge another line of the list.
TEST(MsiActions, ADescriptionCannotForgeALineOfTheList) {
    const TemporaryDirectory directory;
    const InstalledFolder folder(directory);
    ChildProcess program(directory.copyProgram(
        zvrpf::test::programBesideThisOne("described_fixture.exe"), "app/zvpc-m-described.exe"));
    const auto run = install(directory, folder.app.wstring(), L"ZVPROCESS_OPTIONS=force");
    EXPECT_EQ(run.exitCode, 0) << run.log;
    EXPECT_EQ(checkValue(L"CheckList"), L"zvpc described  Forged Program (PID 4) (PID " +
                                            std::to_wstring(program.pid()) + L")");
    uninstall(directory, folder.app);
}

// A service inside the folder is stopped through the SCM, and its record crosses to the restart,
// which starts it again through the SCM.
TEST(MsiActions, ServicesStopAndStartAgainThroughTheScm) {
    const TemporaryDirectory directory;
    const InstalledFolder folder(directory);
    const auto name = "zvpcmsvc" + std::to_string(GetCurrentProcessId());
    const zvrpf::test::TestService service(
        wide(name), directory.copyProgram(zvrpf::test::programBesideThisOne("service_fixture.exe"),
                                          "app/zvpc-m-service.exe"));
    const auto pid = service.start();
    ASSERT_NE(pid, 0U);
    const auto run =
        install(directory, folder.app.wstring(), L"ZVPROCESS_OPTIONS=services ZVPROCESS_FAIL=1");
    EXPECT_EQ(run.exitCode, 0) << run.log;
    const auto program = described("zvpc-m-service.exe", pid);
    EXPECT_NE(
        run.log.find("ZvProcessClose: stopped through the Service Control Manager: " + program),
        std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("zvpc-m-service.exe service " + name), std::string::npos);
    EXPECT_TRUE(zvrpf::test::hasEnded(pid));
    EXPECT_EQ(contents(folder.app / "payload.txt"), "new version\n");
    EXPECT_NE(run.log.find("ZvProcessRestart: started again: " + program + " service " + name +
                           " as PID "),
              std::string::npos);
    const auto status = service.status();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(status.dwProcessId, pid);
    uninstall(directory, folder.app);
}

// Runs msiexec with an action (/i, /x) on one of the upgrade packages, silently.
Install runUpgradePackage(const TemporaryDirectory& directory, const std::wstring& action,
                          const std::string& name, const std::wstring& properties) {
    const auto log = directory.path() / ("zvpc-m-upgrade-" + name + ".log");
    std::filesystem::remove(log);
    const auto file = zvrpf::test::programBesideThisOne("zvpc-m-upgrade-" + name + ".msi");
    Install run;
    run.exitCode = runMsiexec(action + L" \"" + file.wstring() + L"\" /qn /l*v \"" + log.wstring() +
                              L"\" " + properties);
    run.log = readLog(log);
    return run;
}

// The executable of a process that still runs, or nothing.
std::filesystem::path runningProgram(std::uint32_t pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return {};
    }
    std::wstring path(MAX_PATH, L'\0');
    auto size = static_cast<DWORD>(path.size());
    const bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
                      QueryFullProcessImageNameW(process, 0, path.data(), &size) != 0;
    CloseHandle(process);
    return runs ? std::filesystem::path(path.substr(0, size)) : std::filesystem::path();
}

// A major upgrade, with RemoveExistingProducts before the install or after it, into the same
// folder or another: the program that ran before runs afterwards, the new version's, and the
// old version's removal, which runs its own close, ends nothing the upgrade started again.
// Under Wine that removal looks in the folder the old package names by default (or below the
// one it recorded), so version 1 is installed there.
TEST(MsiActions, AMajorUpgradeStartsTheNewVersionOfWhatRanBefore) {
    struct Case {
        std::string older;
        std::string newer;
        bool moved;
    };
    const std::vector<Case> cases{
        // The fragment that 1.6 shipped closes in the removal, in the folder kept; moved, its
        // folder is found through the component both versions install.
        {"1-1.6", "2-6700", false},
        {"1-1.6", "2-1401", false},
        {"1-1.6", "2-1401", true},
        {"1-1.6", "2-6700", true},
        // The shipped fragment records its folder.
        {"1", "2-6700", false},
        {"1", "2-1401", true},
        {"1", "2-6700", true},
    };
    const std::filesystem::path oldFolder = "C:\\zvpc-m-upgrade";
    const std::string name = "zvpc-m-upgraded.exe";
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.older + " to " + testCase.newer + (testCase.moved ? ", moved" : ""));
        const TemporaryDirectory directory;
        const auto newFolder = testCase.moved ? directory.path() / "zvpc-m-upgrade" : oldFolder;
        auto run = runUpgradePackage(directory, L"/i", testCase.older, L"");
        ASSERT_EQ(run.exitCode, 0) << run.log;
        const auto alive = directory.path() / "alive";
        std::ofstream(alive).put('\n');
        const RemovedAtTheEnd endsEveryCopy(alive);
        ChildProcess app(oldFolder / "bin" / name, {"--while", alive.u8string()});

        const auto folderProperty = L"INSTALLFOLDER=\"" + newFolder.wstring() + L"\"";
        run = runUpgradePackage(directory, L"/i", testCase.newer,
                                testCase.moved ? folderProperty : L"");
        EXPECT_EQ(run.exitCode, 0) << run.log;
        EXPECT_TRUE(app.hasExited());
        const auto started =
            "ZvProcessRestart: started again: " + described(name, app.pid()) + " as PID ";
        const auto at = run.log.find(started);
        ASSERT_NE(at, std::string::npos) << run.log;
        EXPECT_LT(run.log.find("RemoveExistingProducts"), at);
        const auto pid =
            static_cast<std::uint32_t>(std::stoul(run.log.substr(at + started.size())));
        // Still there once the removal is over, from the new folder.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto program = runningProgram(pid);
        std::error_code notThere;
        EXPECT_TRUE(std::filesystem::equivalent(program, newFolder / "bin" / name, notThere))
            << program;
        if (testCase.moved) {
            EXPECT_NE(run.log.find("ZvProcessClose: closing in the older version's folder too: " +
                                   oldFolder.string()),
                      std::string::npos);
            EXPECT_NE(run.log.find("ZvProcessRestart: starts the new version's copy: " +
                                   (newFolder / "bin" / name).string()),
                      std::string::npos);
        }

        std::filesystem::remove(alive);
        const zvpc_selector selector{sizeof selector, 0, name.c_str(), nullptr,
                                     nullptr,         0, nullptr,      0};
        std::uint32_t stillRunning = 1;
        EXPECT_EQ(zvpc_wait(&selector, 10000, &stillRunning), ZVPC_OK);
        EXPECT_EQ(stillRunning, 0U);
        run = runUpgradePackage(directory, L"/x", testCase.newer, folderProperty);
        EXPECT_EQ(run.exitCode, 0) << run.log;
        // Wine's removal of version 1 leaves its files when it looks below the recorded folder.
        std::filesystem::remove_all(oldFolder, notThere);
    }
}

// Deferred, it could read no request: it fails rather than find nothing. The install fails after
// the close, and the failure action starts again what it closed, for the version that stays.
TEST(MsiActions, RefuseToRunDeferred) {
    const TemporaryDirectory directory;
    const InstalledFolder folder(directory);
    ChildProcess window(
        directory.copyProgram(zvrpf::test::programBesideThisOne("window_fixture.exe"),
                              "app/zvpc-m-app.exe"),
        {"--while", folder.alive});
    std::filesystem::remove(folder.seen());
    const auto run = install(directory, folder.app.wstring(), L"ZVTEST_DEFERRED=1");
    EXPECT_EQ(run.exitCode, installFailure) << run.log;
    EXPECT_NE(run.log.find("ZvProcessClose: runs only as an immediate action"), std::string::npos)
        << run.log;
    // Rolled back: Wine removes the file it replaced rather than bring back the old one.
    EXPECT_NE(contents(folder.app / "payload.txt"), "new version\n");
    EXPECT_TRUE(window.hasExited());
    EXPECT_NE(run.log.find("ZvProcessRestart: started again: " +
                           described("zvpc-m-app.exe", window.pid()) + " as PID "),
              std::string::npos);
    EXPECT_TRUE(waitForFile(folder.seen()));
}

} // namespace
