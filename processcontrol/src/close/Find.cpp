#include "close/Find.h"

#include "close/ProcessStore.h"
#include "services/Services.h"
#include "walk/FileName.h"

#include <algorithm>
#include <deque>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zv::processcontrol {
namespace {

// Often enough that a caller sees a closed program at once, rarely enough to cost nothing.
constexpr std::chrono::milliseconds waitPollInterval(100);

class Counter final : public ProcessVisitor {
public:
    bool visit(const Process& /*process*/) override { return true; }
};

// Counts each process as found or spared and passes on those the call reports, with the
// services that run them.
class Admission final : public ProcessVisitor {
public:
    Admission(const Selection& selection, bool visitsSpared, ProcessVisitor& reported,
              FindCounts& findCounts, ServiceManagers* serviceManagers)
        : includeCaller(selection.includeCaller), visitSpared(visitsSpared), next(reported),
          counts(findCounts), services(serviceManagers) {}

    bool visit(const Process& process) override {
        // Reported only when asked for, and counted apart.
        if (process.uninspected) {
            return pass(process);
        }
        if (process.caller && !includeCaller) {
            ++counts.spared;
            return !visitSpared || pass(process);
        }
        ++counts.found;
        return pass(process);
    }

private:
    bool pass(const Process& process) {
        if (services == nullptr) {
            return next.visit(process);
        }
        Process withServices = process;
        withServices.services = services->servicesOf(process.pid);
        return next.visit(withServices);
    }

    bool includeCaller;
    bool visitSpared;
    ProcessVisitor& next;
    FindCounts& counts;
    ServiceManagers* services;
};

// Which processes of a whole walk are chosen or descend from a chosen one.
std::vector<bool> markTrees(const Selection& selection, const std::deque<Target>& processes) {
    enum class Mark : std::uint8_t { unknown, visiting, root, descendant, outside };
    std::vector<Mark> marks(processes.size(), Mark::unknown);
    std::unordered_map<std::uint32_t, std::size_t> byPid;
    byPid.reserve(processes.size());
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const auto& process = processes[i].process;
        byPid.emplace(process.pid, i);
        if (process.chosen && (!selection.sameUser || process.owner == Owner::caller)) {
            marks[i] = Mark::root;
        }
    }
    std::vector<std::size_t> chain;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        // Up the parents until a process whose mark is known; all on the way share its answer.
        std::size_t at = i;
        while (marks[at] == Mark::unknown) {
            marks[at] = Mark::visiting;
            chain.push_back(at);
            const auto& child = processes[at].process;
            const auto parent = byPid.find(child.parentPid);
            if (parent == byPid.end() ||
                processes[parent->second].process.startTime > child.startTime) {
                break;
            }
            at = parent->second;
        }
        const bool inTree = marks[at] == Mark::root || marks[at] == Mark::descendant;
        for (const auto link : chain) {
            marks[link] = inTree ? Mark::descendant : Mark::outside;
        }
        chain.clear();
    }
    std::vector<bool> descendants(processes.size());
    for (std::size_t i = 0; i < processes.size(); ++i) {
        descendants[i] = marks[i] == Mark::descendant;
    }
    return descendants;
}

zvpc_status findTrees(const Selection& selection, ProcessVisitor& visitor, FindCounts& counts) {
    ProcessStore all;
    FindCounts ignored;
    const auto status = walkProcesses(selection, true, all, ignored);
    if (status != ZVPC_OK) {
        return status;
    }
    counts.heldFiles = ignored.heldFiles;
    counts.namedFiles = std::move(ignored.namedFiles);
    const auto descendants = markTrees(selection, all.all());
    for (std::size_t i = 0; i < all.all().size(); ++i) {
        auto process = all.view(all.all()[i]);
        // A console program's host is the program's, never a tree's to close.
        const bool inTree =
            process.chosen || (descendants[i] && !isConsoleHost(process.name, process.path));
        const bool sameUser = !selection.sameUser || process.owner == Owner::caller;
        if (inTree && process.owner == Owner::unreadable && selection.sameUser) {
            ++counts.unreadableUsers;
        }
        if (!sameUser || !inTree) {
            if (process.pathUnreadable && sameUser) {
                ++counts.unreadablePaths;
            }
            if (process.uninspected && sameUser) {
                ++counts.uninspected;
                if (selection.reportUninspected && !visitor.visit(process)) {
                    break;
                }
            }
            continue;
        }
        process.uninspected = false;
        process.descendant = descendants[i];
        if (!visitor.visit(process)) {
            break;
        }
    }
    return ZVPC_OK;
}

// Passes each visit on, and remembers whether one stopped the walk.
class StopWatch final : public ProcessVisitor {
public:
    explicit StopWatch(ProcessVisitor& watched) : next(watched) {}

    bool visit(const Process& process) override {
        stopped = !next.visit(process);
        return !stopped;
    }

    [[nodiscard]] bool hasStopped() const noexcept { return stopped; }

private:
    ProcessVisitor& next;
    bool stopped = false;
};

} // namespace

zvpc_status findWith(const Selection& selection, bool visitSpared, ProcessVisitor& visitor,
                     FindCounts& counts, ServiceManagers* services) {
    StopWatch watch(visitor);
    Admission admission(selection, visitSpared, watch, counts, services);
    const auto status = selection.tree ? findTrees(selection, admission, counts)
                                       : walkProcesses(selection, false, admission, counts);
    if (status != ZVPC_OK || !selection.reportHeldFiles || watch.hasStopped()) {
        return status;
    }
    // After the processes, as what stands for those the walk could not see.
    for (const auto& held : counts.namedFiles) {
        Process file;
        file.heldFile = true;
        file.uninspected = true;
        file.chosen = false;
        file.usePath = held;
        if (!visitor.visit(file)) {
            break;
        }
    }
    return status;
}

zvpc_status findProcesses(const Selection& selection, bool visitSpared, ProcessVisitor& visitor,
                          FindCounts& counts, bool withServices) {
    ServiceManagers services;
    return findWith(selection, visitSpared, visitor, counts, withServices ? &services : nullptr);
}

zvpc_status countProcesses(const Selection& selection, std::uint32_t& count) {
    Counter counter;
    FindCounts counts;
    const auto status = findProcesses(selection, false, counter, counts, false);
    count = counts.found;
    return status == ZVPC_OK && couldNotCheck(selection, counts) ? ZVPC_ERROR_UNINSPECTED : status;
}

bool couldNotCheck(const Selection& selection, const FindCounts& counts) noexcept {
    return counts.uninspected > 0 || counts.heldFiles > 0 ||
           (selection.hasFolder && counts.unreadablePaths > 0);
}

zvpc_status waitUntilNoneRuns(const Selection& selection, std::uint32_t timeoutMs,
                              std::uint32_t& stillRunning) {
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    // The folder's files are asked within the wait too.
    Selection bounded = selection;
    bounded.filesDeadline = deadline;
    for (;;) {
        // One that could not be inspected may be the last user: it is waited for too.
        const auto status = countProcesses(bounded, stillRunning);
        if ((status != ZVPC_OK && status != ZVPC_ERROR_UNINSPECTED) ||
            (status == ZVPC_OK && stillRunning == 0)) {
            return status;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return status;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(waitPollInterval, deadline - now));
    }
}

} // namespace zv::processcontrol
