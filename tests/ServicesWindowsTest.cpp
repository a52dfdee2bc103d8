// Windows services: close-process stops a service whose program lies in the folder through the
// Service Control Manager, waits for its process to end, and starts it again through the SCM;
// for services of both architectures, and leaving alone one outside the folder.

#include "support/ChildProcess.h"
#include "support/OwnProgram.h"
#include "support/TestService.windows.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zvrpf::test::hasEnded;
using zvrpf::test::TestService;

zvrpf::test::ProgramResult closeProcess(const std::vector<std::string>& arguments) {
    return zvrpf::test::runProgram(zvrpf::test::programBesideThisOne(ZVRPF_CLOSE_NAME), arguments);
}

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

} // namespace
