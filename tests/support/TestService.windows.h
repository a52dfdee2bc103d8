/*
 * Registers a service, runs it and takes it down again, polling its state because the Service
 * Control Manager works asynchronously. The constructor does not report a failed installation; it
 * shows as a null service, for which start returns 0 and the destructor does nothing.
 */
#pragma once

// A Windows service of a test's own, installed from a copy of the service fixture and removed at
// the end, for the tests that stop services through the Service Control Manager.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace zvrpf::test {

// Closes its handle once; a copy would close it a second time.
class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE owned = nullptr) : handle(owned) {}
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    ~ServiceHandle() {
        if (handle != nullptr) {
            CloseServiceHandle(handle);
        }
    }
    [[nodiscard]] SC_HANDLE get() const { return handle; }

private:
    SC_HANDLE handle;
};

inline SERVICE_STATUS_PROCESS statusOf(SC_HANDLE service) {
    // Zeroed first, so a failed query reads as state 0, which is no service state, and process ID
    // 0.
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                         sizeof status, &needed);
    return status;
}

inline bool waitForState(SC_HANDLE service, DWORD state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The state is tested before the deadline, so a state already reached returns at once.
    while (statusOf(service).dwCurrentState != state) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

inline bool hasEnded(DWORD pid) {
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    // A process that cannot be opened counts as ended; one that opens gets five seconds to exit.
    if (process == nullptr) {
        return true;
    }
    const bool ended = WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

// A service of the test's own, installed from program and removed at the end.
class TestService {
public:
    TestService(const std::wstring& serviceName, const std::filesystem::path& program)
        : name(serviceName), manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
        // Quoted because a path with blanks is ambiguous: C:\Program Files\a.exe could be tried as
        // C:\Program first.
        const auto command = L"\"" + program.wstring() + L"\"";
        service =
            CreateServiceW(manager.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                           command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;
    ~TestService() {
        if (service != nullptr) {
            SERVICE_STATUS status{};
            // This only requests the stop, so the wait follows. DeleteService then marks the
            // service, which goes once it has stopped and its handles are closed.
            ControlService(service, SERVICE_CONTROL_STOP, &status);
            waitForState(service, SERVICE_STOPPED);
            DeleteService(service);
            CloseServiceHandle(service);
        }
    }

    // Starts it and returns the ID of its process, or 0.
    DWORD start() const {
        // StartServiceW returns before the service is running, so the process ID is read only
        // after the wait.
        if (service == nullptr || StartServiceW(service, 0, nullptr) == 0 ||
            !waitForState(service, SERVICE_RUNNING)) {
            return 0;
        }
        return statusOf(service).dwProcessId;
    }
    [[nodiscard]] SERVICE_STATUS_PROCESS status() const { return statusOf(service); }
    [[nodiscard]] std::string utf8Name() const { return {name.begin(), name.end()}; }

private:
    std::wstring name;
    ServiceHandle manager;
    SC_HANDLE service = nullptr;
};

} // namespace zvrpf::test
