#pragma once

// Which of the files that a process runs are no longer the files at their paths: its executable
// and what it has mapped executable (shared libraries), which an update replaced or removed under
// it. Implemented once per platform.

#include "system/NativePath.h"

#include <cstdint>
#include <memory>
#include <vector>
#include <zv/processcontrol.h>

namespace zv::processcontrol {

struct OutdatedFiles {
    std::uint32_t kinds = 0; // ZVPC_USES_EXECUTABLE, ZVPC_USES_MODULE
    std::uint32_t count = 0; // every outdated file, each once
    // The first ZVPC_OUTDATED_PATHS_MAX of them, the executable first.
    std::vector<NativePath> paths;
    bool complete = true; // false when some of its files could not be read
    bool gone = false;    // it ended while it was inspected
};

// Inspects the processes of one walk, keeping what they share for the length of the walk.
class OutdatedInspector {
public:
    // Only the files inside resolvedFolder count; every file when it is empty.
    explicit OutdatedInspector(NativePath resolvedFolder);
    OutdatedInspector(const OutdatedInspector&) = delete;
    OutdatedInspector& operator=(const OutdatedInspector&) = delete;
    OutdatedInspector(OutdatedInspector&&) = delete;
    OutdatedInspector& operator=(OutdatedInspector&&) = delete;
    ~OutdatedInspector();

    // Fills files for the process. executable: its executable as the system names it (Linux: the
    // target of /proc/PID/exe, the kernel's mark of a removed file kept), empty when unread;
    // startTime: when it started, as Process::startTime has it, which tells a file it wrote
    // itself. A status other than ZVPC_OK fails the call: the caller ran out of descriptors or
    // memory.
    zvpc_status inspect(std::uint32_t pid, NativeView executable, std::uint64_t startTime,
                        OutdatedFiles& files);

private:
    struct State;
    class Examination;
    NativePath folder;
    std::unique_ptr<State> state;
};

} // namespace zv::processcontrol
