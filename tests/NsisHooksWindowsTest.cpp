// The framework hooks shipped beside zvProcess.nsh, inside stand-ins for Tauri's and
// electron-builder's installers that makensis built around them: an application family that
// runs from the folder is closed before the files are replaced and started again after them,
// the main program once (by the updater in update mode), and closed for good by the uninstaller,
// while a program outside the family runs on.

#include "support/ChildProcess.h"
#include "support/CommandLine.windows.h"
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
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using zvrpf::test::ChildProcess;
using zvrpf::test::programBesideThisOne;
using zvrpf::test::RemovedAtTheEnd;
using zvrpf::test::TemporaryDirectory;

int runInstaller(const std::filesystem::path& program, const std::wstring& options) {
    return zvrpf::test::runCommandLine(L"\"" + program.wstring() + L"\" " + options);
}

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

bool waitFor(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!condition() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

struct Framework {
    const char* name;
    const char* app;     // the stand-in's application, and the prefix of its files' names
    const wchar_t* mode; // the option by which its updater runs the installer
};

class NsisHooks : public testing::TestWithParam<Framework> {};

// The family: the main program (a window program, which closes when asked), a sidecar it
// started, a helper that runs from the folder on its own, and a program outside the folder that
// loaded the folder's DLL. Each lives while its file "alive-<member>" exists, as one started
// again must, and says how it was started in that file's ".seen".
TEST_P(NsisHooks, CloseTheApplicationAndStartItAgainOnce) {
    const std::string app = GetParam().app;
    const TemporaryDirectory directory;
    const auto folder = directory.path() / "app";
    const auto outside = directory.path() / "outside";
    std::filesystem::create_directory(folder);
    std::filesystem::create_directory(outside);
    const std::filesystem::path window = programBesideThisOne("window_fixture.exe");
    const std::filesystem::path fixture = programBesideThisOne(ZVRPF_PROCESS_FIXTURE_NAME);
    const std::filesystem::path module = programBesideThisOne(ZVRPF_MODULE_FIXTURE_NAME);
    // What the installer carries, against the files of the version before: the same with a tail
    // that a replaced file no longer has.
    const std::vector<std::pair<std::string, std::filesystem::path>> files{
        {app + "-main.exe", window},
        {app + "-sidecar.exe", fixture},
        {app + "-helper.exe", fixture},
        {app + "-plugin.dll", module}};
    for (const auto& [name, source] : files) {
        std::filesystem::copy_file(source, folder / name);
        std::ofstream(folder / name, std::ios::binary | std::ios::app) << "older version";
    }
    const auto installer = directory.path() / (app + "-setup.exe");
    std::filesystem::copy_file(programBesideThisOne(app + "-setup.exe"), installer);
    std::filesystem::copy_file(fixture, outside / (app + "-outside.exe"));
    std::filesystem::copy_file(fixture, outside / (app + "-bystander.exe"));

    const std::vector<std::string> members{"main", "sidecar", "helper", "outside"};
    std::vector<std::unique_ptr<RemovedAtTheEnd>> removed;
    const auto alive = [&](const std::string& member) {
        return (directory.path() / ("alive-" + member)).string();
    };
    const auto seen = [&](const std::string& member) {
        return std::filesystem::path(alive(member) + ".seen");
    };
    const auto program = [&](const std::string& member) { return app + "-" + member + ".exe"; };
    for (const auto& member : members) {
        std::ofstream(alive(member)).put('\n');
        removed.push_back(std::make_unique<RemovedAtTheEnd>(alive(member)));
    }
    // The updater's start of the main program says so among its arguments.
    std::ofstream(directory.path() / "main-arguments.txt")
        << "--while " << alive("main") << " by-the-updater --spawn "
        << (folder / program("sidecar")).string() << " --while " << alive("sidecar");

    ChildProcess bystander(outside / program("bystander"));
    {
        ChildProcess main(folder / program("main"),
                          {"--while", alive("main"), "--spawn",
                           (folder / program("sidecar")).string(), "--while", alive("sidecar")});
        ChildProcess helper(folder / program("helper"), {"--while", alive("helper")});
        ChildProcess user(
            outside / program("outside"),
            {"--load", (folder / (app + "-plugin.dll")).string(), "--while", alive("outside")});
        ASSERT_EQ(countRunning(program("sidecar")), 1);
        for (const auto& member : members) {
            std::filesystem::remove(seen(member));
        }

        ASSERT_EQ(runInstaller(installer, L"/S"), 0);
        EXPECT_TRUE(main.hasExited());
        EXPECT_TRUE(helper.hasExited());
        EXPECT_TRUE(user.hasExited());
    }
    for (const auto& [name, source] : files) {
        EXPECT_EQ(contentsOf(folder / name), contentsOf(source)) << name << " was not replaced";
    }
    const auto eachBackOnce = [&] {
        for (const auto& member : members) {
            EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(seen(member)); })) << member;
            EXPECT_EQ(countRunning(program(member)), 1) << member;
        }
    };
    // Back, each once, the main program started again by the hook with its own arguments.
    eachBackOnce();
    EXPECT_EQ(contentsOf(seen("main")).find("by-the-updater"), std::string::npos);

    // The updater starts the main program itself, and its sidecar comes with it.
    for (const auto& member : members) {
        std::filesystem::remove(seen(member));
    }
    ASSERT_EQ(runInstaller(installer, std::wstring(L"/S ") + GetParam().mode), 0);
    eachBackOnce();
    EXPECT_NE(contentsOf(seen("main")).find("by-the-updater"), std::string::npos);

    // The uninstaller, run in place, closes them all and starts nothing.
    for (const auto& member : members) {
        std::filesystem::remove(seen(member));
    }
    ASSERT_EQ(runInstaller(folder / "uninstall.exe", L"/S _?=" + folder.wstring()), 0);
    for (const auto& member : members) {
        EXPECT_EQ(countRunning(program(member)), 0) << member;
    }
    for (const auto& [name, source] : files) {
        EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (const auto& member : members) {
        EXPECT_FALSE(std::filesystem::exists(seen(member))) << member << " was started again";
    }
    EXPECT_FALSE(bystander.hasExited());
    removed.clear();
    for (const auto& member : members) {
        EXPECT_TRUE(waitFor([&] { return countRunning(program(member)) == 0; })) << member;
    }
}

// An updater that started the installer and still holds a file of the folder is never closed,
// but the install waits for it and then stops before it replaces anything.
TEST_P(NsisHooks, StopWhileTheInstallersParentHoldsTheFolder) {
    const std::string app = GetParam().app;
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
    EXPECT_EQ(runInstaller(installer, L"/S"), 2);
    FreeLibrary(module);
    EXPECT_TRUE(contentsOf(main) == "older version") << "the main program was replaced";
}

INSTANTIATE_TEST_SUITE_P(Frameworks, NsisHooks,
                         testing::Values(Framework{"Tauri", "zvpc-hook-tauri", L"/UPDATE"},
                                         Framework{"Electron", "zvpc-hook-electron", L"--updated"}),
                         [](const testing::TestParamInfo<Framework>& framework) {
                             return std::string(framework.param.name);
                         });

} // namespace
