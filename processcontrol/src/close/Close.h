#pragma once

// Closing the processes a selection chooses, the same on every platform, over the walk and the
// process holds that walk/Platform.h declares.

#include "restart/Restart.h"
#include "walk/Platform.h"

#include <cstdint>
#include <vector>
#include <zv/processcontrol.h>

namespace zv::processcontrol {

struct CloseRequest {
    bool force = false;
    bool dryRun = false;
    bool services = false; // stop services through their manager rather than signal them
    std::uint32_t timeoutMs = 0;
    // How long after the last chosen process ended it goes on looking for copies; 0 looks once.
    std::uint32_t settleMs = 0;
    // Not null: receives a record of each chosen process that the close ends.
    std::vector<RestartRecord>* restart = nullptr;
};

class CloseReporter {
public:
    virtual ~CloseReporter() = default;
    virtual void report(const Process& process, std::uint32_t outcome) = 0;

protected:
    CloseReporter() = default;
    CloseReporter(const CloseReporter&) = default;
    CloseReporter& operator=(const CloseReporter&) = default;
    CloseReporter(CloseReporter&&) = default;
    CloseReporter& operator=(CloseReporter&&) = default;
};

// Fills every field of summary but its size.
zvpc_status closeProcesses(const Selection& selection, const CloseRequest& request,
                           CloseReporter& reporter, zvpc_close_summary& summary);

} // namespace zv::processcontrol
