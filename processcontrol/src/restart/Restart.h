#pragma once

// What starting a closed program again needs, read while it still runs, and the start itself.
// Implemented once per platform.

#include <cstdint>
#include <memory>
#include <string>
#include <zv/processcontrol.h>

namespace zv::processcontrol {

// The platform's part of a record: arguments, working folder, environment, user.
struct LaunchDetails;
// The platform's part of a stopped service's record: its manager, the dependents stopped with it.
struct ServiceDetails;

struct RestartRecord {
    std::uint32_t pid = 0;
    std::uint64_t startTime = 0; // with pid, which process it was: a list holds each once
    std::string name;            // UTF-8
    std::string path;            // UTF-8; where the program is started from
    // Null when the record could not be read in full: not restartable.
    std::shared_ptr<const LaunchDetails> details;
    // A process whose services were stopped through their manager: started again through it.
    std::string services; // UTF-8, separated by '/'
    std::shared_ptr<const ServiceDetails> serviceDetails;
};

// Reads the details of the running process pid, whose executable is at path; leaves them null
// when any part cannot be read. The caller holds the process and checks afterwards that it
// still runs, so that what was read is its own. Throws std::bad_alloc when memory runs out.
void readLaunchDetails(std::uint32_t pid, RestartRecord& record);

struct RestartOutcome {
    std::uint32_t outcome = ZVPC_RESTART_FAILED;
    zvpc_status reason = ZVPC_ERROR_START_FAILED;
    std::uint32_t newPid = 0;
};

// Starts the program of a record with details again as its user, detached from the caller.
RestartOutcome startAgain(const RestartRecord& record);

} // namespace zv::processcontrol
