#pragma once

// Which service a service manager runs in a process, and stopping and starting services through
// that manager rather than by signals, which its restart policy would undo. Implemented once per
// platform.

#include "Platform.h"
#include "Restart.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <zv/processcontrol.h>

namespace zv::processcontrol {

// The services of the processes one call reports; where the platform lists every service at
// once, it does so once per call, at the first question.
class ServiceLookup {
public:
    ServiceLookup();
    ServiceLookup(const ServiceLookup&) = delete;
    ServiceLookup& operator=(const ServiceLookup&) = delete;
    ServiceLookup(ServiceLookup&&) = delete;
    ServiceLookup& operator=(ServiceLookup&&) = delete;
    ~ServiceLookup();

    // The names of the services that run the process, separated by '/', or empty; valid until
    // the next question. Throws std::bad_alloc when memory runs out.
    std::string_view servicesOf(std::uint32_t pid);

private:
    struct State;
    std::unique_ptr<State> state;
};

// Asks the manager of the services that run the held process pid to stop them, and keeps in
// record what starting them again needs. Returns at once once the manager took the request
// (Windows: after the dependents it names have stopped, which stopping the service needs, or the
// deadline); the caller waits for the process to end. ZVPC_ERROR_SERVICE_MANAGER when the
// manager cannot be reached or refuses: nothing was stopped and the process may be closed as a
// program. Throws std::bad_alloc when memory runs out.
zvpc_status stopServices(std::uint32_t pid, std::string_view services, Clock::time_point deadline,
                         RestartRecord& record);

// Whether two records that stopServices filled name the same services of the same manager, which
// start once.
bool sameServices(const RestartRecord& one, const RestartRecord& other) noexcept;

// Starts the services of a record that stopServices filled, through the manager that stopped
// them.
RestartOutcome startServices(const RestartRecord& record);

} // namespace zv::processcontrol
