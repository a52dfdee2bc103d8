#pragma once

// What each platform provides: one walk of the process list that applies a selection, and a
// hold on one process through which it is signalled. Implemented once per platform.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <zv/processcontrol.h>

namespace zv::processcontrol {

// A validated selection; the strings are UTF-8.
struct Selection {
    bool hasName = false;
    bool hasFolder = false;
    bool includeCaller = false;
    std::string name;
    std::string folder;
};

// One process of the walk. The strings are UTF-8 and valid only during the visit.
struct Process {
    std::uint32_t pid = 0;
    std::uint32_t parentPid = 0;
    std::uint64_t startTime = 0;
    std::string_view name;
    std::string_view path; // empty unless pathKnown
    bool pathKnown = false;
    bool caller = false; // the calling process or one of its ancestors
};

struct FindCounts {
    std::uint32_t found = 0;
    std::uint32_t spared = 0;
    std::uint32_t unreadablePaths = 0;
};

// Counts a process that passed the selection as found or as spared, and says whether the walk
// visits it.
inline bool admit(const Selection& selection, bool visitSpared, const Process& process,
                  FindCounts& counts) noexcept {
    if (process.caller && !selection.includeCaller) {
        ++counts.spared;
        return visitSpared;
    }
    ++counts.found;
    return true;
}

class ProcessVisitor {
public:
    virtual ~ProcessVisitor() = default;
    // False stops the walk.
    virtual bool visit(const Process& process) = 0;

protected:
    ProcessVisitor() = default;
    ProcessVisitor(const ProcessVisitor&) = default;
    ProcessVisitor& operator=(const ProcessVisitor&) = default;
    ProcessVisitor(ProcessVisitor&&) = default;
    ProcessVisitor& operator=(ProcessVisitor&&) = default;
};

// Visits each running process that the selection chooses. The caller and its ancestors are
// counted as spared and visited only when the selection includes them or visitSpared is set
// (then with caller set). Throws std::bad_alloc when memory runs out.
zvpc_status findProcesses(const Selection& selection, bool visitSpared, ProcessVisitor& visitor,
                          FindCounts& counts);

using Clock = std::chrono::steady_clock;

// One process taken hold of by its ID and start time: once held, nothing done through it can
// reach another process, even one that later takes the same ID.
class HeldProcess {
public:
    // exhausted: the caller has no descriptor, handle or memory left to hold it now; it may
    // still run.
    enum class Result { done, gone, denied, noPoliteWay, exhausted };

    HeldProcess() noexcept = default;
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;
    HeldProcess(HeldProcess&& other) noexcept : handle(other.handle), processId(other.processId) {
        other.handle = -1;
    }
    HeldProcess& operator=(HeldProcess&&) = delete;
    ~HeldProcess();

    // done when the process with this ID still is the one that started at startTime and runs.
    Result take(std::uint32_t pid, std::uint64_t startTime) noexcept;
    // Whether it can be asked to close at all; asks nothing.
    [[nodiscard]] bool hasPoliteWay() const noexcept;
    // Asks it to close: done, gone, denied or noPoliteWay.
    [[nodiscard]] Result askToClose() const noexcept;
    // Ends it by force: done, gone or denied.
    [[nodiscard]] Result end() const noexcept;
    // True once it has ended; never while it runs.
    [[nodiscard]] bool hasEnded() const noexcept;

    // Lets go of the process, so that its descriptor or handle serves another.
    void release() noexcept;

    // Waits until each of the processes has ended or the deadline passes.
    static void waitForAll(const std::vector<HeldProcess*>& processes, Clock::time_point deadline);
    // Waits until one of the processes has ended or the deadline passes.
    static void waitForAny(const std::vector<HeldProcess*>& processes, Clock::time_point deadline);

private:
    std::intptr_t handle = -1; // a pidfd on Linux, a process HANDLE on Windows
    std::uint32_t processId = 0;
};

} // namespace zv::processcontrol
