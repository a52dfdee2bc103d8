// Windows services, through the Service Control Manager: which services run in a process,
// stopping them (their active dependents first, which the SCM requires), and starting them again,
// also those of a process that had to be closed as a program: its program runs only as a service.

#include "services/Services.h"

#include "restart/RestartDetails.windows.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// These need the types of <windows.h> first.
#include "system/WindowsHandle.h"

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <utility>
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
    // The handle it held is closed with other.
    ServiceHandle& operator=(ServiceHandle&& other) noexcept {
        std::swap(handle, other.handle);
        return *this;
    }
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

// Whether the SCM would pass a stop to a service in that state.
bool acceptsStop(DWORD state, DWORD controlsAccepted) noexcept {
    return state == SERVICE_RUNNING && (controlsAccepted & SERVICE_ACCEPT_STOP) != 0;
}

// Adds the active services that depend on service, in the order the SCM gives: the order to stop
// them in. False when the SCM does not name them or one of them would refuse to stop.
bool activeDependents(SC_HANDLE service, std::vector<std::wstring>& names) {
    DWORD needed = 0;
    DWORD count = 0;
    if (EnumDependentServicesW(service, SERVICE_ACTIVE, nullptr, 0, &needed, &count) != 0) {
        return true;
    }
    if (GetLastError() != ERROR_MORE_DATA) {
        return false;
    }
    // The names follow the entries in the same buffer.
    std::vector<ENUM_SERVICE_STATUSW> entries(needed / sizeof(ENUM_SERVICE_STATUSW) + 1);
    if (EnumDependentServicesW(service, SERVICE_ACTIVE, entries.data(),
                               static_cast<DWORD>(entries.size() * sizeof entries[0]), &needed,
                               &count) == 0) {
        return false;
    }
    for (DWORD i = 0; i < count; ++i) {
        const auto& status = entries[i].ServiceStatus;
        if (!acceptsStop(status.dwCurrentState, status.dwControlsAccepted)) {
            return false;
        }
        names.emplace_back(entries[i].lpServiceName);
    }
    return true;
}

void appendName(std::wstring_view name, std::string& names) {
    appendUtf8(std::u16string(name.begin(), name.end()), names);
}

bool askToStop(SC_HANDLE service) {
    SERVICE_STATUS status{};
    return ControlService(service, SERVICE_CONTROL_STOP, &status) != 0 ||
           GetLastError() == ERROR_SERVICE_NOT_ACTIVE;
}

// Whether a running service has a process of its own that still runs: the SCM under Wine keeps
// naming the process of a service that was ended by force, oldPid, as running.
bool runsIn(const SERVICE_STATUS_PROCESS& status, std::uint32_t oldPid) {
    if (status.dwCurrentState != SERVICE_RUNNING || status.dwProcessId == 0 ||
        status.dwProcessId == oldPid) {
        return false;
    }
    const Handle process(OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId));
    return process.isValid() && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// The SCM, opened once for a call at the first question.
class Manager {
public:
    // Null when the SCM could not be reached.
    [[nodiscard]] SC_HANDLE get() {
        if (!opened) {
            opened = true;
            scm = ServiceHandle(OpenSCManagerW(nullptr, nullptr,
                                               SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
        }
        return scm.get();
    }

private:
    bool opened = false;
    ServiceHandle scm;
};

} // namespace

struct ServiceManagers::State {
    Manager manager;
    bool listed = false;
    std::unordered_map<std::uint32_t, std::string> byPid;
};

ServiceManagers::ServiceManagers() : state(std::make_unique<State>()) {}
ServiceManagers::~ServiceManagers() = default;

std::string_view ServiceManagers::servicesOf(std::uint32_t pid) {
    if (!state->listed) {
        state->listed = true;
        SC_HANDLE manager = state->manager.get();
        std::vector<BYTE> buffer;
        DWORD needed = 0;
        DWORD count = 0;
        DWORD resume = 0;
        for (bool more = manager != nullptr; more;) {
            buffer.resize(std::max<std::size_t>(needed, 16384));
            const bool listed =
                EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE,
                                      buffer.data(), static_cast<DWORD>(buffer.size()), &needed,
                                      &count, &resume, nullptr) != 0;
            more = !listed && GetLastError() == ERROR_MORE_DATA;
            if (!listed && !more) {
                break;
            }
            using Entry = ENUM_SERVICE_STATUS_PROCESSW;
            // NOLINTNEXTLINE(*-reinterpret-cast): the buffer holds count such entries
            const auto* entries = reinterpret_cast<const Entry*>(buffer.data());
            for (DWORD i = 0; i < count; ++i) {
                const auto processId = entries[i].ServiceStatusProcess.dwProcessId;
                if (processId == 0) {
                    continue;
                }
                auto& names = state->byPid[processId];
                if (!names.empty()) {
                    names.push_back('/');
                }
                appendName(entries[i].lpServiceName, names);
            }
        }
    }
    const auto found = state->byPid.find(pid);
    return found == state->byPid.end() ? std::string_view() : std::string_view(found->second);
}

// The SCM stops what a process runs without knowing which processes a close chose.
// NOLINTNEXTLINE(performance-unnecessary-value-param): taken whole where they are kept
void ServiceManagers::choose(std::vector<std::uint32_t> /*pids*/) {}

ServiceStop ServiceManagers::stop(std::uint32_t pid, std::string_view services,
                                  Clock::time_point deadline, bool dryRun, RestartRecord& record) {
    const ServiceStop notStopped{ServiceStop::Result::notStopped};
    SC_HANDLE manager = state->manager.get();
    if (manager == nullptr) {
        return notStopped;
    }
    // The rights a stop needs, also in a dry run, so that it foretells a refusal.
    constexpr DWORD rights =
        SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS;
    // Opened and checked first, so that nothing is stopped unless all of them can be.
    std::vector<std::pair<std::wstring, ServiceHandle>> own;
    for (auto& name : splitNames(services)) {
        ServiceHandle service(OpenServiceW(manager, name.c_str(), rights));
        SERVICE_STATUS_PROCESS status{};
        if (!service.isOpen() || !queryStatus(service.get(), status)) {
            return notStopped;
        }
        // One that has moved to another process since the list was read is not this one's.
        if (status.dwProcessId != pid) {
            continue;
        }
        // The SCM passes a stop only to a running service that accepts it; one already stopping
        // would not end before the deadline at our request either.
        if (!acceptsStop(status.dwCurrentState, status.dwControlsAccepted)) {
            return notStopped;
        }
        own.emplace_back(std::move(name), std::move(service));
    }
    if (own.empty()) {
        return notStopped;
    }
    std::vector<std::wstring> dependents;
    for (const auto& [name, service] : own) {
        if (!activeDependents(service.get(), dependents)) {
            return notStopped;
        }
    }
    if (dryRun) {
        return ServiceStop{ServiceStop::Result::stopping};
    }
    // A service stops only once those that depend on it have.
    std::vector<std::wstring> stopped;
    bool refused = false;
    for (const auto& name : dependents) {
        const ServiceHandle dependent(OpenServiceW(manager, name.c_str(), rights));
        SERVICE_STATUS_PROCESS status{};
        if (!dependent.isOpen() || !askToStop(dependent.get())) {
            refused = true;
            break;
        }
        stopped.push_back(name);
        waitForState(dependent.get(), SERVICE_STOPPED, deadline, status);
    }
    auto details = std::make_shared<ServiceDetails>();
    std::string names;
    for (const auto& [name, service] : own) {
        if (!refused && !askToStop(service.get())) {
            refused = true;
        }
        if (!names.empty()) {
            names.push_back('/');
        }
        appendName(name, names);
        details->startOrder.push_back(name);
    }
    details->startOrder.insert(details->startOrder.end(), stopped.rbegin(), stopped.rend());
    if (refused) {
        // Those already stopped come back; the process itself is closed as a program.
        for (auto name = stopped.rbegin(); name != stopped.rend(); ++name) {
            const ServiceHandle dependent(OpenServiceW(manager, name->c_str(), SERVICE_START));
            if (dependent.isOpen()) {
                StartServiceW(dependent.get(), 0, nullptr);
            }
        }
        return notStopped;
    }
    record.services = std::move(names);
    record.serviceDetails = std::move(details);
    return ServiceStop{ServiceStop::Result::stopping};
}

void ServiceManagers::keep(std::uint32_t pid, std::string_view services, RestartRecord& record) {
    SC_HANDLE manager = state->manager.get();
    if (manager == nullptr) {
        return;
    }
    auto details = std::make_shared<ServiceDetails>();
    std::string names;
    for (auto& name : splitNames(services)) {
        const ServiceHandle service(OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS));
        SERVICE_STATUS_PROCESS status{};
        // Once the process has ended the SCM may name none; one that another process runs now
        // is not this one's.
        if (!service.isOpen() || !queryStatus(service.get(), status) ||
            (status.dwProcessId != pid && status.dwProcessId != 0)) {
            continue;
        }
        if (!names.empty()) {
            names.push_back('/');
        }
        appendName(name, names);
        details->startOrder.push_back(std::move(name));
    }
    if (details->startOrder.empty()) {
        return;
    }
    record.services = std::move(names);
    record.serviceDetails = std::move(details);
}

bool ServiceManagers::endStopping(const RestartRecord& record, Clock::time_point until) {
    SC_HANDLE manager = state->manager.get();
    if (manager == nullptr || !record.serviceDetails) {
        return false;
    }
    // Its process has been ended by force: the SCM says the service stopped once it has seen so.
    for (const auto& name : record.serviceDetails->startOrder) {
        const ServiceHandle service(OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS));
        SERVICE_STATUS_PROCESS status{};
        if (!service.isOpen() || !waitForState(service.get(), SERVICE_STOPPED, until, status)) {
            return false;
        }
    }
    return true;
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
    if (order.empty()) {
        return outcome;
    }
    std::vector<ServiceHandle> started;
    bool startedFirst = false;
    for (const auto& name : order) {
        ServiceHandle service(
            OpenServiceW(manager.get(), name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
        if (!service.isOpen()) {
            // Deleted while the update ran.
            if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
                outcome.reason = ZVPC_ERROR_SERVICE_GONE;
            }
            return outcome;
        }
        if (StartServiceW(service.get(), 0, nullptr) != 0) {
            startedFirst = startedFirst || started.empty();
        } else if (const auto error = GetLastError(); error != ERROR_SERVICE_ALREADY_RUNNING) {
            outcome.reason = error == ERROR_SERVICE_MARKED_FOR_DELETE ? ZVPC_ERROR_SERVICE_GONE
                             : error == ERROR_ACCESS_DENIED           ? ZVPC_ERROR_SERVICE_MANAGER
                                                                      : ZVPC_ERROR_START_FAILED;
            return outcome;
        }
        started.push_back(std::move(service));
    }
    // The process that runs the first of them is the one that came back. The SCM under Wine may
    // still name the process that was ended by force as running until the one it started
    // reports in; one that was running already changes only when asked to.
    outcome.reason = ZVPC_ERROR_START_FAILED;
    SERVICE_STATUS_PROCESS status{};
    const auto deadline = Clock::now() + mainProcessWait;
    while (queryStatus(started.front().get(), status) && !runsIn(status, record.pid) &&
           status.dwCurrentState != SERVICE_STOPPED &&
           (startedFirst || status.dwCurrentState != SERVICE_RUNNING) && Clock::now() < deadline) {
        std::this_thread::sleep_for(statePoll);
    }
    if (runsIn(status, record.pid)) {
        outcome.outcome = ZVPC_RESTART_RESTARTED;
        outcome.reason = ZVPC_OK;
        outcome.newPid = status.dwProcessId;
    }
    return outcome;
}

} // namespace zv::processcontrol
