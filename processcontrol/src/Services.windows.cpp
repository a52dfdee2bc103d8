// Windows services, through the Service Control Manager: which services run in a process, and
// stopping them (their active dependents first, which the SCM requires) and starting them again.

#include "Services.h"

#include "RestartDetails.windows.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// These need the types of <windows.h> first.
#include "WindowsHandle.h"

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zv::processcontrol {

namespace {

constexpr std::chrono::milliseconds statePoll(50);
// How long a restart waits for the SCM to name the process that runs a started service.
constexpr std::chrono::seconds mainProcessWait(10);

class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE owned = nullptr) noexcept : handle(owned) {}
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    ServiceHandle(ServiceHandle&& other) noexcept : handle(other.handle) { other.handle = nullptr; }
    ServiceHandle& operator=(ServiceHandle&&) = delete;
    ~ServiceHandle() {
        if (handle != nullptr) {
            CloseServiceHandle(handle);
        }
    }

    [[nodiscard]] bool isOpen() const noexcept { return handle != nullptr; }
    [[nodiscard]] SC_HANDLE get() const noexcept { return handle; }

private:
    SC_HANDLE handle;
};

bool queryStatus(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
    DWORD needed = 0;
    // NOLINTNEXTLINE(*-reinterpret-cast): the documented way to pass the status struct
    return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &needed) != 0;
}

// Waits until the service reports the state or the deadline passes.
bool waitForState(SC_HANDLE service, DWORD state, Clock::time_point deadline,
                  SERVICE_STATUS_PROCESS& status) {
    for (;;) {
        if (!queryStatus(service, status)) {
            return false;
        }
        if (status.dwCurrentState == state) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(statePoll);
    }
}

std::vector<std::wstring> splitNames(std::string_view services) {
    std::vector<std::wstring> names;
    while (!services.empty()) {
        const auto slash = services.find('/');
        names.push_back(wide(services.substr(0, slash)));
        services =
            slash == std::string_view::npos ? std::string_view() : services.substr(slash + 1);
    }
    return names;
}

// The active services that depend on service, in the order the SCM gives: the order to stop
// them in.
bool activeDependents(SC_HANDLE service, std::vector<std::wstring>& names) {
    DWORD needed = 0;
    DWORD count = 0;
    if (EnumDependentServicesW(service, SERVICE_ACTIVE, nullptr, 0, &needed, &count) != 0) {
        return true;
    }
    if (GetLastError() != ERROR_MORE_DATA) {
        return false;
    }
    std::vector<ENUM_SERVICE_STATUSW> entries(needed / sizeof(ENUM_SERVICE_STATUSW) + 1);
    if (EnumDependentServicesW(service, SERVICE_ACTIVE, entries.data(),
                               static_cast<DWORD>(entries.size() * sizeof entries[0]), &needed,
                               &count) == 0) {
        return false;
    }
    for (DWORD i = 0; i < count; ++i) {
        names.emplace_back(entries[i].lpServiceName);
    }
    return true;
}

bool askToStop(SC_HANDLE service) {
    SERVICE_STATUS status{};
    return ControlService(service, SERVICE_CONTROL_STOP, &status) != 0 ||
           GetLastError() == ERROR_SERVICE_NOT_ACTIVE;
}

// The process of a running service when it still runs: the SCM keeps naming a service's process
// that was ended by force as running.
bool runsIn(const SERVICE_STATUS_PROCESS& status) {
    if (status.dwCurrentState != SERVICE_RUNNING || status.dwProcessId == 0) {
        return false;
    }
    const Handle process(OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId));
    return process.isValid() && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

} // namespace

struct ServiceLookup::State {
    bool listed = false;
    std::unordered_map<std::uint32_t, std::string> byPid;
};

ServiceLookup::ServiceLookup() : state(std::make_unique<State>()) {}
ServiceLookup::~ServiceLookup() = default;

std::string_view ServiceLookup::servicesOf(std::uint32_t pid) {
    if (!state->listed) {
        state->listed = true;
        const ServiceHandle manager(
            OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
        std::vector<BYTE> buffer;
        DWORD needed = 0;
        DWORD count = 0;
        DWORD resume = 0;
        for (bool more = manager.isOpen(); more;) {
            buffer.resize(std::max<std::size_t>(needed, 16384));
            const bool listed = EnumServicesStatusExW(manager.get(), SC_ENUM_PROCESS_INFO,
                                                      SERVICE_WIN32, SERVICE_ACTIVE, buffer.data(),
                                                      static_cast<DWORD>(buffer.size()), &needed,
                                                      &count, &resume, nullptr) != 0;
            more = !listed && GetLastError() == ERROR_MORE_DATA;
            if (!listed && !more) {
                break;
            }
            // NOLINTNEXTLINE(*-reinterpret-cast): the buffer holds count such entries
            const auto* entries =
                reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
            for (DWORD i = 0; i < count; ++i) {
                const auto processId = entries[i].ServiceStatusProcess.dwProcessId;
                if (processId == 0) {
                    continue;
                }
                auto& names = state->byPid[processId];
                if (!names.empty()) {
                    names.push_back('/');
                }
                const std::wstring_view name(entries[i].lpServiceName);
                appendUtf8(std::u16string(name.begin(), name.end()), names);
            }
        }
    }
    const auto found = state->byPid.find(pid);
    return found == state->byPid.end() ? std::string_view() : std::string_view(found->second);
}

zvpc_status stopServices(std::uint32_t pid, std::string_view services, Clock::time_point deadline,
                         RestartRecord& record) {
    const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.isOpen()) {
        return ZVPC_ERROR_SERVICE_MANAGER;
    }
    constexpr DWORD rights =
        SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS;
    // Opened and checked first, so that nothing is stopped unless all of them can be.
    std::vector<std::pair<std::wstring, ServiceHandle>> own;
    for (auto& name : splitNames(services)) {
        ServiceHandle service(OpenServiceW(manager.get(), name.c_str(), rights));
        SERVICE_STATUS_PROCESS status{};
        if (!service.isOpen() || !queryStatus(service.get(), status)) {
            return ZVPC_ERROR_SERVICE_MANAGER;
        }
        // One that has moved to another process since the list was read is not this one's.
        if (status.dwProcessId == pid) {
            own.emplace_back(std::move(name), std::move(service));
        }
    }
    if (own.empty()) {
        return ZVPC_ERROR_SERVICE_MANAGER;
    }
    auto details = std::make_shared<ServiceDetails>();
    std::vector<std::wstring> dependents;
    for (const auto& [name, service] : own) {
        if (!activeDependents(service.get(), dependents)) {
            return ZVPC_ERROR_SERVICE_MANAGER;
        }
    }
    // A service stops only once those that depend on it have.
    std::vector<std::wstring> stopped;
    zvpc_status result = ZVPC_OK;
    for (const auto& name : dependents) {
        const ServiceHandle dependent(OpenServiceW(manager.get(), name.c_str(), rights));
        SERVICE_STATUS_PROCESS status{};
        if (!dependent.isOpen() || !askToStop(dependent.get())) {
            result = ZVPC_ERROR_SERVICE_MANAGER;
            break;
        }
        stopped.push_back(name);
        waitForState(dependent.get(), SERVICE_STOPPED, deadline, status);
    }
    std::string names;
    for (const auto& [name, service] : own) {
        if (result == ZVPC_OK && !askToStop(service.get())) {
            result = ZVPC_ERROR_SERVICE_MANAGER;
        }
        if (!names.empty()) {
            names.push_back('/');
        }
        appendUtf8(std::u16string(name.begin(), name.end()), names);
        details->startOrder.push_back(name);
    }
    details->startOrder.insert(details->startOrder.end(), stopped.rbegin(), stopped.rend());
    if (result != ZVPC_OK) {
        // Those already stopped come back; the process itself is closed as a program.
        for (auto name = stopped.rbegin(); name != stopped.rend(); ++name) {
            const ServiceHandle dependent(
                OpenServiceW(manager.get(), name->c_str(), SERVICE_START));
            if (dependent.isOpen()) {
                StartServiceW(dependent.get(), 0, nullptr);
            }
        }
        return result;
    }
    record.services = std::move(names);
    record.serviceDetails = std::move(details);
    return ZVPC_OK;
}

bool sameServices(const RestartRecord& one, const RestartRecord& other) noexcept {
    return one.serviceDetails->startOrder == other.serviceDetails->startOrder;
}

RestartOutcome startServices(const RestartRecord& record) {
    RestartOutcome outcome;
    outcome.reason = ZVPC_ERROR_SERVICE_MANAGER;
    const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.isOpen()) {
        return outcome;
    }
    const auto& order = record.serviceDetails->startOrder;
    std::vector<ServiceHandle> started;
    for (const auto& name : order) {
        ServiceHandle service(
            OpenServiceW(manager.get(), name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
        if (!service.isOpen()) {
            return outcome;
        }
        if (StartServiceW(service.get(), 0, nullptr) == 0 &&
            GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
            outcome.reason = ZVPC_ERROR_START_FAILED;
            return outcome;
        }
        started.push_back(std::move(service));
    }
    // The process that runs the first of them is the one that came back.
    SERVICE_STATUS_PROCESS status{};
    const auto deadline = Clock::now() + mainProcessWait;
    while (queryStatus(started.front().get(), status) && !runsIn(status) &&
           status.dwCurrentState != SERVICE_STOPPED && Clock::now() < deadline) {
        std::this_thread::sleep_for(statePoll);
    }
    if (runsIn(status)) {
        outcome.outcome = ZVPC_RESTART_RESTARTED;
        outcome.reason = ZVPC_OK;
        outcome.newPid = status.dwProcessId;
    } else if (status.dwCurrentState == SERVICE_STOPPED ||
               (status.dwCurrentState == SERVICE_RUNNING && status.dwProcessId == record.pid)) {
        // Ended at once, or the SCM still names the process that was ended by force.
        outcome.reason = ZVPC_ERROR_START_FAILED;
    } else {
        outcome.outcome = ZVPC_RESTART_RESTARTED;
        outcome.reason = ZVPC_OK;
    }
    return outcome;
}

} // namespace zv::processcontrol
