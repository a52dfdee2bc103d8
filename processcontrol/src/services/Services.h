#pragma once

// Which service a service manager runs in a process, and stopping and starting services through
// that manager rather than by signals, which its restart policy would undo. Implemented once per
// platform.

#include "restart/Restart.h"
#include "walk/Platform.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <zv/processcontrol.h>

namespace zv::processcontrol {

// What became of a request to stop the services of a process.
struct ServiceStop {
    enum class Result : std::uint8_t {
        // The manager took the request (or, in a dry run, would be asked): the caller waits for
        // the process to end.
        stopping,
        // Not stopped (the manager unreachable, refusing, or the stop would end more than was
        // chosen): the process may be closed as a program, reported with
        // ZVPC_PROCESS_SERVICE_NOT_STOPPED and flags.
        notStopped,
        // No service of its runs any more (a process left behind by a stopped unit): it is a
        // program like any other.
        notRunning,
        // Neither stopped nor to be closed: ending it would end more than was chosen, as its
        // manager stops what depends on a unit whose main process ends. Reported still running
        // with flags.
        leftRunning,
    };
    Result result = Result::notStopped;
    std::uint32_t flags = 0; // ZVPC_PROCESS_SERVICE_... flags to report beside the outcome
};

// The services and service managers of one call. Where the platform lists every service at once,
// it does so once, at the first question; a manager that did not answer in time is not asked
// again.
class ServiceManagers {
public:
    ServiceManagers();
    ServiceManagers(const ServiceManagers&) = delete;
    ServiceManagers& operator=(const ServiceManagers&) = delete;
    ServiceManagers(ServiceManagers&&) = delete;
    ServiceManagers& operator=(ServiceManagers&&) = delete;
    ~ServiceManagers();

    // The names of the services that run the process, separated by '/', or empty; valid until
    // the next question. Throws std::bad_alloc when memory runs out.
    std::string_view servicesOf(std::uint32_t pid);

    // The processes that a close chose: a unit whose stop would end any other is not stopped.
    void choose(std::vector<std::uint32_t> pids);

    // Asks the manager of the services that run the held process pid to stop them (in a dry run,
    // only whether it would), and keeps in record what starting them again needs. Returns once
    // the manager took the request (Windows: after the dependents it names have stopped, which
    // stopping the service needs, or the deadline). Throws std::bad_alloc when memory runs out.
    ServiceStop stop(std::uint32_t pid, std::string_view services, Clock::time_point deadline,
                     bool dryRun, RestartRecord& record);

    // Ends through their manager the services that stop asked to stop and that still run at the
    // deadline, the stop's own commands included (Linux: KillUnit with SIGKILL; Windows: the
    // caller ends the process itself), and waits until the manager says they have stopped, or
    // until. True once they have: nothing of theirs, nor a job of the manager's, is left then.
    bool endStopping(const RestartRecord& record, Clock::time_point until);

    // Keeps in record the services of a process that was closed as a program because they could
    // not be stopped, so that a restart starts them through their manager rather than the
    // program outside it. Leaves the record as it was when the manager cannot be named.
    void keep(std::uint32_t pid, std::string_view services, RestartRecord& record);

private:
    struct State;
    std::unique_ptr<State> state;
};

// Whether two records that stop filled name the same services of the same manager, which start
// once.
bool sameServices(const RestartRecord& one, const RestartRecord& other) noexcept;

// Starts the services of a record that stop or keep filled, through the manager that runs them,
// and reports them restarted only once they run.
RestartOutcome startServices(const RestartRecord& record);

} // namespace zv::processcontrol
