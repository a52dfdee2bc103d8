// Windows services: close-process stops a service whose program lies in the folder through the
// Service Control Manager, waits for its process to end, and starts it again through the SCM;
// for services of both architectures, and leaving alone one outside the folder. A service that
// refuses to stop is closed as a program and yet started again only through the SCM, and one
// that does not come back running is reported so.

#include "support/ChildProcess.h"
#include "support/OwnProgram.h"
#include "support/TestService.windows.h"

#include <gtest/gtest.h>

#include <windows.h>
// After <windows.h>, whose types it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zvrpf::test::hasEnded;
using zvrpf::test::TestService;

zvrpf::test::ProgramResult closeProcess(const std::vector<std::string>& arguments) {
    return zvrpf::test::runProgram(zvrpf::test::programBesideThisOne(ZVRPF_CLOSE_NAME), arguments);
}

struct CloseWindowsHandle {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, CloseWindowsHandle>;

// Gives the service the command line that its next start runs.
bool setCommandLine(const std::wstring& name, const fs::path& program,
                    const std::wstring& arguments) {
    const zvrpf::test::ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    const zvrpf::test::ServiceHandle service(
        OpenServiceW(manager.get(), name.c_str(), SERVICE_CHANGE_CONFIG));
    const auto command = L"\"" + program.wstring() + L"\" " + arguments;
    return service.get() != nullptr &&
           ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                SERVICE_NO_CHANGE, command.c_str(), nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr) != 0;
}

// The IDs of the running processes whose executable file is named so.
std::vector<DWORD> processesNamed(const std::wstring& fileName) {
    std::vector<DWORD> pids;
    const OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (bool more = Process32FirstW(snapshot.get(), &entry) != 0; more;
         more = Process32NextW(snapshot.get(), &entry) != 0) {
        if (_wcsicmp(entry.szExeFile, fileName.c_str()) == 0) {
            pids.push_back(entry.th32ProcessID);
        }
    }
    return pids;
}

// Ends what still runs of the test's own service, which TestService's stop may not reach: by a
// stop where it accepts one (its SCM then knows it stopped), else through the fixture's own
// control, else by force. Only a process of the service's own program: the SCM may name one
// that has ended, whose ID another may have taken.
class EndsLeftover {
public:
    EndsLeftover(std::wstring serviceName, std::wstring programFileName)
        : name(std::move(serviceName)), fileName(std::move(programFileName)) {}
    EndsLeftover(const EndsLeftover&) = delete;
    EndsLeftover& operator=(const EndsLeftover&) = delete;
    ~EndsLeftover() {
        const zvrpf::test::ServiceHandle manager(
            OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        const zvrpf::test::ServiceHandle service(
            OpenServiceW(manager.get(), name.c_str(),
                         SERVICE_STOP | SERVICE_USER_DEFINED_CONTROL | SERVICE_QUERY_STATUS));
        const auto now = zvrpf::test::statusOf(service.get());
        const auto pid = now.dwProcessId;
        const auto own = processesNamed(fileName);
        const OwnedHandle process(std::find(own.begin(), own.end(), pid) == own.end()
                                      ? nullptr
                                      : OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
        if (process == nullptr) {
            return;
        }
        SERVICE_STATUS status{};
        const DWORD control =
            (now.dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0 ? SERVICE_CONTROL_STOP : endControl;
        if (ControlService(service.get(), control, &status) == 0 ||
            WaitForSingleObject(process.get(), 5000) != WAIT_OBJECT_0) {
            TerminateProcess(process.get(), 1);
        }
    }

private:
    // As the service fixture knows it.
    static constexpr DWORD endControl = 128;
    std::wstring name;
    std::wstring fileName;
};

TEST(ServicesWindows, CloseProcessStopsServicesThroughTheScmAndStartsThemAgain) {
    const struct {
        const char* fixture;
        const char* label;
    } architectures[]{{"service_fixture.exe", "native"},
                      {"service_fixture_other_architecture.exe", "other architecture"}};
    for (const auto& architecture : architectures) {
        for (const char* selector : {"--under", "--using"}) {
            SCOPED_TRACE(std::string(architecture.label) + " " + selector);
            const zvrpf::test::TemporaryDirectory inside;
            const zvrpf::test::TemporaryDirectory outside;
            const auto fixture = zvrpf::test::programBesideThisOne(architecture.fixture);
            const auto suffix = std::to_wstring(GetCurrentProcessId());
            const TestService service(L"zvpcsvcin" + suffix,
                                      inside.copyProgram(fixture, "zvpc-svc-in.exe"));
            const TestService bystander(L"zvpcsvcout" + suffix,
                                        outside.copyProgram(fixture, "zvpc-svc-out.exe"));
            const auto pid = service.start();
            const auto bystanderPid = bystander.start();
            ASSERT_NE(pid, 0U);
            ASSERT_NE(bystanderPid, 0U);
            const auto line = std::to_string(pid) + "\tzvpc-svc-in.exe\t";

            auto result =
                closeProcess({"--services", "--dry-run", selector, inside.path().string()});
            EXPECT_EQ(result.output, line + "would-stop\t" + service.utf8Name() + "\n");
            EXPECT_EQ(service.status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

            // The update runs once the service has stopped and its process has ended; then the
            // SCM starts it again with a new process.
            result = closeProcess(
                {"--services", selector, inside.path().string(), "--timeout", "10",
                 "--restart-after", "--",
                 zvrpf::test::programBesideThisOne(ZVRPF_PROCESS_FIXTURE_NAME).string(), "--update",
                 (inside.path() / "marker").string()});
            EXPECT_EQ(result.exitCode, 0) << result.errors;
            std::istringstream lines(result.output);
            std::string stopped;
            std::string restarted;
            std::getline(lines, stopped);
            std::getline(lines, restarted);
            EXPECT_EQ(stopped, line + "stopped\t" + service.utf8Name());
            EXPECT_TRUE(hasEnded(pid));
            const auto now = service.status();
            EXPECT_EQ(now.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
            EXPECT_EQ(restarted, line + "restarted\t" + std::to_string(now.dwProcessId) + "\t" +
                                     service.utf8Name());
            EXPECT_NE(now.dwProcessId, pid);

            // Stopped for good without a restart.
            result = closeProcess({"--services", selector, inside.path().string()});
            EXPECT_EQ(result.exitCode, 0) << result.errors;
            EXPECT_EQ(result.output, std::to_string(now.dwProcessId) +
                                         "\tzvpc-svc-in.exe\tstopped\t" + service.utf8Name() +
                                         "\n");
            EXPECT_EQ(service.status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
            EXPECT_TRUE(hasEnded(now.dwProcessId));

            EXPECT_EQ(bystander.status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
            EXPECT_EQ(bystander.status().dwProcessId, bystanderPid);
        }
    }
}

TEST(ServicesWindows, ServiceThatCannotBeStoppedOrDoesNotRunAgainIsNotReportedRestarted) {
    const struct {
        const char* label;
        const wchar_t* tag; // of the service's and its program's names
        const wchar_t* arguments;
        // From the update on, as an update can leave a service that hangs while it starts.
        const wchar_t* updatedArguments;
        bool stoppable;
        // Whether its SCM may start it again: one ended by force may still count as running.
        bool mayRunAgain;
    } cases[]{
        {"hangs while it starts after the update", L"pending", L"", L"--start-pending", true,
         false},
        {"does not accept a stop", L"nostop", L"--refuse-stop", L"--refuse-stop", false, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        const zvrpf::test::TemporaryDirectory inside;
        const auto name =
            L"zvpcsvc" + std::wstring(test.tag) + std::to_wstring(GetCurrentProcessId());
        const auto fileName = L"zvpc-svc-" + std::wstring(test.tag) + L".exe";
        const auto program = inside.copyProgram(
            zvrpf::test::programBesideThisOne("service_fixture.exe"), fs::path(fileName).string());
        const TestService service(name, program);
        const EndsLeftover leftover(name, fileName);
        ASSERT_TRUE(setCommandLine(name, program, test.arguments));
        const auto pid = service.start();
        ASSERT_NE(pid, 0U);
        ASSERT_TRUE(setCommandLine(name, program, test.updatedArguments));
        const auto line = std::to_string(pid) + "\t" + fs::path(fileName).string() + "\t";
        const auto suffix = "\t" + service.utf8Name();

        // Without a window, force is what would end one that its SCM cannot stop.
        auto result =
            closeProcess({"--services", "--dry-run", "--force", "--under", inside.path().string()});
        EXPECT_EQ(result.output,
                  line + (test.stoppable ? "would-stop" : "would-force") + suffix + "\n");
        EXPECT_EQ(service.status().dwProcessId, pid);

        result =
            closeProcess({"--services", "--force", "--under", inside.path().string(), "--timeout",
                          "2", "--restart-after", "--",
                          zvrpf::test::programBesideThisOne(ZVRPF_PROCESS_FIXTURE_NAME).string(),
                          "--update", (inside.path() / "marker").string()});
        std::istringstream lines(result.output);
        std::string closed;
        std::string restarted;
        std::getline(lines, closed);
        std::getline(lines, restarted);
        EXPECT_EQ(closed, line + (test.stoppable ? "stopped" : "forced") + suffix);
        EXPECT_TRUE(hasEnded(pid));
        // Restarted only when the SCM runs it in a live process; never as a plain program, which
        // a service's program cannot be.
        const auto now = service.status();
        const auto running = processesNamed(fileName);
        EXPECT_TRUE(std::all_of(running.begin(), running.end(),
                                [&](DWORD other) { return other == now.dwProcessId; }));
        if (test.mayRunAgain && now.dwCurrentState == SERVICE_RUNNING && now.dwProcessId != pid &&
            !running.empty()) {
            EXPECT_EQ(restarted, line + "restarted\t" + std::to_string(now.dwProcessId) + suffix);
            EXPECT_EQ(result.exitCode, 0) << result.errors;
        } else {
            EXPECT_EQ(restarted, line + "restart-failed\tstart-failed" + suffix);
            EXPECT_EQ(result.exitCode, 1) << result.errors;
        }
        std::string rest;
        EXPECT_FALSE(std::getline(lines, rest)) << rest;
    }
}

} // namespace
