// The framework hooks shipped beside zvProcess.nsh, inside stand-ins for Tauri's and
// electron-builder's installers that makensis built around them from the frameworks' documents:
// an application family that uses the folder is gone before each files step, each member comes
// back once (the main program by whoever the framework's documents say starts it), a stopped
// install gives back what it closed, an update that leaves the application closed brings back
// only what is not the application's, a program that cannot come back changes the exit status,
// and the uninstaller closes them for good, while a program outside the family runs on.

#include "support/ChildProcess.h"
#include "support/OwnProgram.h"

#include <gtest/gtest.h>

#include <windows.h>
// After <windows.h>, whose types it needs.
#include <tlhelp32.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using zvrpf::test::ChildProcess;
using zvrpf::test::programBesideThisOne;
using zvrpf::test::RemovedAtTheEnd;
using zvrpf::test::TemporaryDirectory;

// How many processes run the executable named fileName.
int countRunning(const std::string& fileName) {
    const std::wstring wanted(fileName.begin(), fileName.end());
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    int count = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more != FALSE;
         more = Process32NextW(snapshot, &entry)) {
        count += lstrcmpiW(entry.szExeFile, wanted.c_str()) == 0 ? 1 : 0;
    }
    CloseHandle(snapshot);
    return count;
}

std::string contentsOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A UTF-16LE file, as NSIS reads and writes them, from and to UTF-8.
void writeUtf16(const std::filesystem::path& file, const std::string& utf8) {
    std::wstring text(utf8.size(), L'\0');
    text.resize(static_cast<std::size_t>(
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(),
                            static_cast<int>(text.size()))));
    std::ofstream out(file, std::ios::binary);
    for (const wchar_t unit : text) {
        out.put(static_cast<char>(unit & 0xFFU));
        out.put(static_cast<char>((unit >> 8U) & 0xFFU));
    }
}

std::string readUtf16(const std::filesystem::path& file) {
    const std::string bytes = contentsOf(file);
    std::wstring text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8U)));
    }
    std::string utf8(text.size() * 3, '\0');
    utf8.resize(static_cast<std::size_t>(
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(),
                            static_cast<int>(utf8.size()), nullptr, nullptr)));
    return utf8;
}

bool waitFor(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!condition() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// The folder through which the stand-ins talk to the test (StandInApp.nsh): set for the runs
// under test, not for the install that only puts an earlier version in place.
void setProbe(const std::optional<std::filesystem::path>& folder) {
    SetEnvironmentVariableW(L"ZVPC_STANDIN_PROBE", folder ? folder->wstring().c_str() : nullptr);
}

// Runs a command line as written (NSIS reads /S, /D= and _?= only unquoted) to its end, calling
// atFilesStep each time a stand-in (the installer, or an uninstaller it runs) waits at its files
// step, before letting it go on. Gives the exit code, or -1.
int runWatchingFilesSteps(std::wstring commandLine, const std::filesystem::path& probe,
                          const std::function<void()>& atFilesStep) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &started) == 0) {
        return -1;
    }
    CloseHandle(started.hThread);
    const auto step = probe / "files-step";
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (WaitForSingleObject(started.hProcess, 50) == WAIT_TIMEOUT) {
        if (std::filesystem::exists(step)) {
            atFilesStep();
            std::filesystem::remove(step);
        }
        if (std::chrono::steady_clock::now() > until) {
            TerminateProcess(started.hProcess, 1);
        }
    }
    DWORD exitCode = 0;
    GetExitCodeProcess(started.hProcess, &exitCode);
    CloseHandle(started.hProcess);
    return static_cast<int>(exitCode);
}

enum class Framework { tauri, electron };

// Who starts the main program after the run.
enum class MainStart { hook, framework, nobody };

struct Scenario {
    const char* name;
    Framework framework;
    const wchar_t* options;  // the installer's switches, /D= added after them
    bool earlier = false;    // an earlier version's install left its uninstaller in the folder
    bool mainQuit = false;   // the main program quit before the run, as for an install on quit
    bool perMachine = false; // into Program Files, in a folder with blanks and non-ASCII letters
    bool watchdog = false;   // a watchdog outside the folder starts the helper again at once
    bool other = false;      // the family is 64-bit, the installer x86 (only the x86 build)
    bool gone = false;       // the outside program's executable is gone by the files step
    bool uninstall = false;  // the installed uninstaller runs rather than the installer
    int exitCode = 0;
    MainStart main = MainStart::hook;
    bool helperBack = true; // the folder's own helper comes back
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

class NsisHooks : public testing::TestWithParam<Scenario> {};

// The family: the main program (a window program, which closes when asked), a sidecar it
// started, a helper that runs from the folder on its own (or a watchdog's), and a program outside
// the folder that loaded the folder's DLL; beside it a bystander outside the folder that uses
// nothing of it. Each member lives while its file "alive-<member>" exists, as one started again
// must, and says how it was started in that file's ".seen".
TEST_P(NsisHooks, CloseEverythingThatUsesTheFolderAndBringItBackOnce) {
    const Scenario run = GetParam();
    if (run.other && sizeof(void*) == 8) {
        GTEST_SKIP() << "an x86 installer with a 64-bit family is the x86 build's";
    }
    const std::string app = std::string(run.other ? "zvpc-hook64-" : "zvpc-hook-") +
                            (run.framework == Framework::tauri ? "tauri" : "electron");
    const TemporaryDirectory directory;
    const auto& probe = directory.path();
    struct RemovedFolder {
        std::filesystem::path path;
        RemovedFolder() = default;
        RemovedFolder(const RemovedFolder&) = delete;
        RemovedFolder& operator=(const RemovedFolder&) = delete;
        ~RemovedFolder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } perMachine;
    std::filesystem::path folder = directory.path() / "app";
    if (run.perMachine) {
        const wchar_t* programFiles = _wgetenv(L"ProgramFiles");
        ASSERT_NE(programFiles, nullptr);
        perMachine.path =
            std::filesystem::path(programFiles) /
            (L"zvpc-hook Z\u00FCrich \u00C6r\u00F8 " + std::wstring(app.begin(), app.end()));
        folder = perMachine.path / "app";
    }
    const auto outside = directory.path() / "outside";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directory(outside);
    const auto ofFamily = [&](const std::string& own, const std::string& otherArchitecture) {
        return programBesideThisOne(run.other ? otherArchitecture : own);
    };
    const auto window = ofFamily("window_fixture.exe", "window_fixture_other_architecture.exe");
    const auto fixture =
        ofFamily(ZVRPF_PROCESS_FIXTURE_NAME, "process_fixture_other_architecture.exe");
    const auto module =
        ofFamily(ZVRPF_MODULE_FIXTURE_NAME, "module_fixture_other_architecture.dll");
    // What the installer carries, against the files of the version before: the same with a tail
    // that a replaced file no longer has.
    const std::vector<std::pair<std::string, std::filesystem::path>> files{
        {app + "-main.exe", window},
        {app + "-sidecar.exe", fixture},
        {app + "-helper.exe", fixture},
        {app + "-plugin.dll", module}};
    const auto installer = directory.path() / (app + "-setup.exe");
    std::filesystem::copy_file(programBesideThisOne(app + "-setup.exe"), installer);
    const std::wstring into = run.perMachine ? L" /D=" + folder.wstring() : L"";
    const auto commandLine = [](const std::filesystem::path& program, const std::wstring& options) {
        return L"\"" + program.wstring() + L"\" " + options;
    };
    if (run.earlier) {
        setProbe(std::nullopt);
        ASSERT_EQ(runWatchingFilesSteps(commandLine(installer, L"/S" + into), probe, [] {}), 0);
    }
    for (const auto& [name, source] : files) {
        std::filesystem::copy_file(source, folder / name,
                                   std::filesystem::copy_options::overwrite_existing);
        std::ofstream(folder / name, std::ios::binary | std::ios::app) << "older version";
    }
    const auto program = [&](const std::string& member) { return app + "-" + member + ".exe"; };
    std::filesystem::copy_file(fixture, outside / program("outside"));
    std::filesystem::copy_file(programBesideThisOne(ZVRPF_PROCESS_FIXTURE_NAME),
                               outside / program("bystander"));
    std::filesystem::copy_file(programBesideThisOne(ZVRPF_PROCESS_FIXTURE_NAME),
                               outside / program("watchdog"));

    const std::vector<std::string> members{"main", "sidecar", "helper", "outside"};
    std::vector<std::unique_ptr<RemovedAtTheEnd>> removed;
    const auto alive = [&](const std::string& member) {
        return (directory.path() / ("alive-" + member)).string();
    };
    const auto seen = [&](const std::string& member) {
        return std::filesystem::path(alive(member) + ".seen");
    };
    for (const auto& member : members) {
        std::ofstream(alive(member)).put('\n');
        removed.push_back(std::make_unique<RemovedAtTheEnd>(alive(member)));
    }
    // The framework's start of the main program says so among its arguments.
    writeUtf16(probe / "main-arguments.txt",
               "--while " + alive("main") + " by-the-framework --spawn \"" +
                   (folder / program("sidecar")).u8string() + "\" --while " + alive("sidecar"));

    ChildProcess bystander(outside / program("bystander"));
    {
        std::optional<ChildProcess> watchdog;
        std::optional<ChildProcess> helper;
        const auto helperPath = (folder / program("helper")).u8string();
        if (run.watchdog) {
            watchdog.emplace(
                outside / program("watchdog"),
                std::vector<std::string>{"--watch", helperPath, "--while", alive("helper")});
        } else {
            helper.emplace(folder / program("helper"),
                           std::vector<std::string>{"--while", alive("helper")});
        }
        ChildProcess main(folder / program("main"),
                          {"--while", alive("main"), "--spawn",
                           (folder / program("sidecar")).u8string(), "--while", alive("sidecar")});
        ChildProcess user(
            outside / program("outside"),
            {"--load", (folder / (app + "-plugin.dll")).u8string(), "--while", alive("outside")});
        ASSERT_EQ(countRunning(program("sidecar")), 1);
        if (run.mainQuit) {
            std::filesystem::remove(alive("main"));
            ASSERT_TRUE(waitFor([&] { return countRunning(program("main")) == 0; }));
            std::ofstream(alive("main")).put('\n');
        }
        for (const auto& member : members) {
            std::filesystem::remove(seen(member));
        }

        setProbe(probe);
        int filesSteps = 0;
        const auto atFilesStep = [&] {
            ++filesSteps;
            for (const auto& member : members) {
                EXPECT_EQ(countRunning(program(member)), 0)
                    << member << " at files step " << filesSteps;
            }
            if (run.gone) {
                std::filesystem::remove(outside / program("outside"));
            }
        };
        const int exitCode = run.uninstall
                                 ? runWatchingFilesSteps(commandLine(folder / "uninstall.exe",
                                                                     L"/S _?=" + folder.wstring()),
                                                         probe, atFilesStep)
                                 : runWatchingFilesSteps(commandLine(installer, run.options + into),
                                                         probe, atFilesStep);
        EXPECT_EQ(exitCode, run.exitCode) << "the exit status";
        // The old version's uninstaller that an update runs has a files step of its own.
        const int steps = run.exitCode == 2 ? 0
                          : run.earlier && run.framework == Framework::electron && !run.uninstall
                              ? 2
                              : 1;
        EXPECT_EQ(filesSteps, steps) << "files steps";
        EXPECT_TRUE(user.hasExited());
        EXPECT_FALSE(bystander.hasExited()) << "the bystander was touched";
        if (watchdog) {
            EXPECT_FALSE(watchdog->hasExited()) << "the watchdog was touched";
        }
        const std::string report = readUtf16(probe / "restart-report.txt");
        if (run.watchdog) {
            EXPECT_NE(report.find(program("helper") + " (PID "), std::string::npos) << report;
            EXPECT_NE(report.find("running again already"), std::string::npos) << report;
        }
        if (run.gone) {
            EXPECT_NE(report.find(program("outside") + " (PID "), std::string::npos) << report;
            EXPECT_NE(report.find("not started again"), std::string::npos) << report;
        }

        for (const auto& [name, source] : files) {
            if (run.exitCode == 2) {
                EXPECT_TRUE(std::filesystem::exists(folder / name)) << name << " was removed";
                EXPECT_FALSE(contentsOf(folder / name) == contentsOf(source))
                    << name << " was replaced";
            } else if (run.uninstall) {
                EXPECT_FALSE(std::filesystem::exists(folder / name)) << name << " was left";
            } else {
                EXPECT_TRUE(contentsOf(folder / name) == contentsOf(source))
                    << name << " was not replaced";
            }
        }
        // An uninstall that went through ends the family for good; one that stopped gives it back.
        const bool forGood = run.uninstall && run.exitCode != 2;
        const bool mainBack = !forGood && run.main != MainStart::nobody;
        const auto back = [&](const std::string& member) {
            if (member == "main" || member == "sidecar") {
                return mainBack;
            }
            if (member == "helper") {
                return !forGood && run.helperBack;
            }
            return !forGood && !run.gone;
        };
        for (const auto& member : members) {
            if (back(member)) {
                EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(seen(member)); }))
                    << member << " did not come back";
            }
        }
        // Long enough for a second start to show.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (const auto& member : members) {
            EXPECT_EQ(countRunning(program(member)), back(member) ? 1 : 0) << member;
            if (!back(member)) {
                EXPECT_FALSE(std::filesystem::exists(seen(member))) << member << " came back";
            }
        }
        if (mainBack) {
            EXPECT_EQ(contentsOf(seen("main")).find("by-the-framework") != std::string::npos,
                      run.main == MainStart::framework)
                << contentsOf(seen("main"));
        }
    }
    removed.clear();
    for (const auto& member : members) {
        EXPECT_TRUE(waitFor([&] { return countRunning(program(member)) == 0; })) << member;
    }
}

// An updater that started the installer and still holds a file of the folder is never closed,
// but the install waits for it and then stops before it replaces anything.
TEST(NsisHooksParent, StopWhileTheInstallersParentHoldsTheFolder) {
    for (const std::string app : {"zvpc-hook-tauri", "zvpc-hook-electron"}) {
        const TemporaryDirectory directory;
        const auto folder = directory.path() / "app";
        std::filesystem::create_directory(folder);
        const auto held = folder / (app + "-plugin.dll");
        std::filesystem::copy_file(programBesideThisOne(ZVRPF_MODULE_FIXTURE_NAME), held);
        const auto main = folder / (app + "-main.exe");
        std::ofstream(main, std::ios::binary) << "older version";
        const auto installer = directory.path() / (app + "-setup.exe");
        std::filesystem::copy_file(programBesideThisOne(app + "-setup.exe"), installer);
        const HMODULE module = LoadLibraryW(held.wstring().c_str());
        ASSERT_NE(module, nullptr);
        setProbe(std::nullopt);
        EXPECT_EQ(
            runWatchingFilesSteps(L"\"" + installer.wstring() + L"\" /S", directory.path(), [] {}),
            2)
            << app;
        FreeLibrary(module);
        EXPECT_TRUE(contentsOf(main) == "older version")
            << app << ": the main program was replaced";
    }
}

constexpr Framework tauri = Framework::tauri;
constexpr Framework electron = Framework::electron;

// Tauri's updater runs the installer with /P /R or /S /R, and /NS and /UPDATE; /R starts the app
// again. electron-updater runs it with --updated, and --force-run when the app is to start
// again; with neither it installs on quit. An update of electron-builder's runs the old
// version's uninstaller too.
Scenario row(const char* name, Framework framework, const wchar_t* options) {
    Scenario made{};
    made.name = name;
    made.framework = framework;
    made.options = options;
    return made;
}

Scenario byFramework(Scenario made) {
    made.main = MainStart::framework;
    return made;
}

Scenario earlier(Scenario made) {
    made.earlier = true;
    return made;
}

// The application had quit for the update, and no one starts it: it stays closed.
Scenario quitFirst(Scenario made) {
    made.mainQuit = true;
    made.main = MainStart::nobody;
    made.helperBack = false;
    return made;
}

Scenario perMachine(Scenario made) {
    made.perMachine = true;
    return made;
}

Scenario watchdog(Scenario made) {
    made.watchdog = true;
    made.exitCode = 2;
    return made;
}

Scenario otherArchitecture(Scenario made) {
    made.other = true;
    return made;
}

Scenario outsideGone(Scenario made) {
    made.gone = true;
    made.exitCode = 3;
    return made;
}

Scenario uninstall(Scenario made) {
    made.earlier = true;
    made.uninstall = true;
    return made;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, NsisHooks,
    testing::Values(
        row("TauriSilent", tauri, L"/S"),
        byFramework(row("TauriPassiveUpdate", tauri, L"/P /R /UPDATE")),
        byFramework(row("TauriQuietUpdate", tauri, L"/S /R /NS /UPDATE")),
        quitFirst(row("TauriUpdateWithoutRelaunch", tauri, L"/S /UPDATE")),
        perMachine(byFramework(row("TauriPerMachineUpdate", tauri, L"/S /R /NS /UPDATE"))),
        watchdog(row("TauriWatchdogStops", tauri, L"/S")),
        otherArchitecture(row("TauriX86With64BitFamily", tauri, L"/S")),
        outsideGone(row("TauriRestartFails", tauri, L"/S")),
        uninstall(row("TauriUninstall", tauri, L"/S")), row("ElectronSilent", electron, L"/S"),
        earlier(byFramework(row("ElectronUpdateForceRun", electron, L"/S --updated --force-run"))),
        earlier(quitFirst(row("ElectronInstallOnQuit", electron, L"/S --updated"))),
        perMachine(earlier(byFramework(row("ElectronPerMachineUpdate", electron,
                                           L"/S --updated --force-run /allusers")))),
        watchdog(row("ElectronWatchdogStops", electron, L"/S")),
        otherArchitecture(row("ElectronX86With64BitFamily", electron, L"/S")),
        outsideGone(row("ElectronRestartFails", electron, L"/S")),
        uninstall(row("ElectronUninstall", electron, L"/S")),
        watchdog(uninstall(row("TauriWatchdogStopsUninstall", tauri, L"/S"))),
        watchdog(uninstall(row("ElectronWatchdogStopsUninstall", electron, L"/S")))),
    [](const testing::TestParamInfo<Scenario>& run) { return std::string(run.param.name); });

} // namespace
