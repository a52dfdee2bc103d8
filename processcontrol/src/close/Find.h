#pragma once

// Finding, counting and waiting for the processes a selection chooses, the same on every
// platform, over the walk that walk/Platform.h declares.

#include "walk/Platform.h"

#include <chrono>
#include <cstdint>
#include <zv/processcontrol.h>

namespace zv::processcontrol {

class ServiceManagers;

// Visits each running process that the selection chooses, and with tree their descendants, in
// one walk. The caller and its ancestors are counted as spared and visited only when the
// selection includes them or visitSpared is set (then with caller set); withServices names the
// services that run each. Throws std::bad_alloc when memory runs out.
zvpc_status findProcesses(const Selection& selection, bool visitSpared, ProcessVisitor& visitor,
                          FindCounts& counts, bool withServices);

// The same, naming each process's services through services when it is not null, so that a close
// asks one set of managers throughout.
zvpc_status findWith(const Selection& selection, bool visitSpared, ProcessVisitor& visitor,
                     FindCounts& counts, ServiceManagers* services);

// With ZVPC_ERROR_UNINSPECTED when some process or file could not be checked (couldNotCheck).
zvpc_status countProcesses(const Selection& selection, std::uint32_t& count);

// Whether what a look counted leaves the folder's answer open: a process that could not be
// inspected, or whose executable could not be read, or a file that stands for one.
bool couldNotCheck(const Selection& selection, const FindCounts& counts) noexcept;

zvpc_status waitUntilNoneRuns(const Selection& selection, std::uint32_t timeoutMs,
                              std::uint32_t& stillRunning);

} // namespace zv::processcontrol
