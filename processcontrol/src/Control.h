#pragma once

// Counting, waiting and closing, the same on every platform, over the walk and the process
// holds that Platform.h declares.

#include "Platform.h"
#include "Restart.h"

#include <cstdint>
#include <vector>
#include <zv/processcontrol.h>

namespace zv::processcontrol {

struct CloseRequest {
    bool force = false;
    bool dryRun = false;
    bool services = false; // stop services through their manager rather than signal them
    std::uint32_t timeoutMs = 0;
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

// Visits each running process that the selection chooses, and with tree their descendants, in
// one walk. The caller and its ancestors are counted as spared and visited only when the
// selection includes them or visitSpared is set (then with caller set); withServices names the
// services that run each. Throws std::bad_alloc when memory runs out.
zvpc_status findProcesses(const Selection& selection, bool visitSpared, ProcessVisitor& visitor,
                          FindCounts& counts, bool withServices);

zvpc_status countProcesses(const Selection& selection, std::uint32_t& count);

zvpc_status waitUntilNoneRuns(const Selection& selection, std::uint32_t timeoutMs,
                              std::uint32_t& stillRunning);

// Fills every field of summary but its size.
zvpc_status closeProcesses(const Selection& selection, const CloseRequest& request,
                           CloseReporter& reporter, zvpc_close_summary& summary);

} // namespace zv::processcontrol
