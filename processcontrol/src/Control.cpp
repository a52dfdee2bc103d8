#include "Control.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace zv::processcontrol {
namespace {

// Often enough that a caller sees a closed program at once, rarely enough to cost nothing.
constexpr std::chrono::milliseconds waitPollInterval(100);
// How long a process ended by force may take to be gone: SIGKILL and TerminateProcess act at
// once unless the process is stuck in the kernel.
constexpr std::chrono::seconds forcedEndWait(5);

class Counter final : public ProcessVisitor {
public:
    bool visit(const Process& /*process*/) override { return true; }
};

// The processes of one close, their strings kept in one buffer so that memory grows with
// the number of matches only, not with one allocation each.
class Targets final : public ProcessVisitor {
public:
    struct Target {
        Process process; // name and path are empty here: see nameOf and pathOf
        std::size_t nameOffset = 0;
        std::size_t pathOffset = 0;
        std::uint32_t outcome = 0;
        HeldProcess held;
        bool asked = false;
    };

    bool visit(const Process& process) override {
        Target target;
        target.process = process;
        target.process.name = {};
        target.process.path = {};
        target.nameOffset = text.size();
        text.append(process.name).push_back('\0');
        target.pathOffset = text.size();
        text.append(process.path).push_back('\0');
        targets.push_back(std::move(target));
        return true;
    }

    // The process with its strings, valid until the next visit.
    [[nodiscard]] Process view(const Target& target) const {
        Process process = target.process;
        process.name = text.c_str() + target.nameOffset;
        process.path = text.c_str() + target.pathOffset;
        return process;
    }

    [[nodiscard]] std::vector<Target>& all() { return targets; }

private:
    std::vector<Target> targets;
    std::string text;
};

std::vector<HeldProcess*> holdsOf(const std::vector<Targets::Target*>& targets) {
    std::vector<HeldProcess*> holds;
    holds.reserve(targets.size());
    for (auto* target : targets) {
        holds.push_back(&target->held);
    }
    return holds;
}

void count(zvpc_close_summary& summary, std::uint32_t outcome) {
    switch (outcome) {
    case ZVPC_OUTCOME_CLOSED:
        ++summary.closed;
        break;
    case ZVPC_OUTCOME_FORCED:
        ++summary.forced;
        break;
    case ZVPC_OUTCOME_STILL_RUNNING:
        ++summary.still_running;
        ++summary.running;
        break;
    case ZVPC_OUTCOME_GONE:
        ++summary.gone;
        break;
    case ZVPC_OUTCOME_DENIED:
        ++summary.denied;
        ++summary.running;
        break;
    case ZVPC_OUTCOME_NO_POLITE_WAY:
        ++summary.no_polite_way;
        ++summary.running;
        break;
    case ZVPC_OUTCOME_SPARED:
        ++summary.spared;
        break;
    default:
        ++summary.would_close;
        ++summary.running;
        break;
    }
}

std::uint32_t outcomeOf(HeldProcess::Result result) {
    switch (result) {
    case HeldProcess::Result::gone:
        return ZVPC_OUTCOME_GONE;
    case HeldProcess::Result::denied:
        return ZVPC_OUTCOME_DENIED;
    case HeldProcess::Result::noPoliteWay:
        return ZVPC_OUTCOME_NO_POLITE_WAY;
    case HeldProcess::Result::exhausted:
        return ZVPC_OUTCOME_STILL_RUNNING;
    case HeldProcess::Result::done:
        break;
    }
    return 0;
}

} // namespace

zvpc_status countProcesses(const Selection& selection, std::uint32_t& count) {
    Counter counter;
    FindCounts counts;
    const auto status = findProcesses(selection, false, counter, counts);
    count = counts.found;
    return status;
}

zvpc_status waitUntilNoneRuns(const Selection& selection, std::uint32_t timeoutMs,
                              std::uint32_t& stillRunning) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto status = countProcesses(selection, stillRunning);
        if (status != ZVPC_OK || stillRunning == 0) {
            return status;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return ZVPC_OK;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(waitPollInterval, deadline - now));
    }
}

zvpc_status closeProcesses(const Selection& selection, const CloseRequest& request,
                           CloseReporter& reporter, zvpc_close_summary& summary) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(request.timeoutMs);
    Targets found;
    FindCounts counts;
    const auto status = findProcesses(selection, true, found, counts);
    if (status != ZVPC_OK) {
        return status;
    }
    summary.unreadable_paths = counts.unreadablePaths;

    auto& targets = found.all();
    // Takes hold of the targets from next on, as many as the caller's descriptors allow, and
    // hands each held one to start. False when it had to stop before the end.
    std::size_t next = 0;
    const auto holdMore = [&](auto&& start) {
        for (; next < targets.size(); ++next) {
            auto& target = targets[next];
            if (target.process.caller && !selection.includeCaller) {
                target.outcome = ZVPC_OUTCOME_SPARED;
                continue;
            }
            const auto taken = target.held.take(target.process.pid, target.process.startTime);
            if (taken == HeldProcess::Result::exhausted) {
                return false;
            }
            target.outcome = outcomeOf(taken);
            if (target.outcome == 0) {
                start(target);
            }
        }
        return true;
    };
    // Waits until one of the waiting ends and lets go of those that have; false when none did
    // by the deadline.
    std::vector<Targets::Target*> waiting;
    const auto settleSome = [&](Clock::time_point until, auto&& settle) {
        HeldProcess::waitForAny(holdsOf(waiting), until);
        const auto before = waiting.size();
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                     [&](Targets::Target* target) {
                                         if (!target->held.hasEnded()) {
                                             return false;
                                         }
                                         settle(*target);
                                         target->held.release();
                                         return true;
                                     }),
                      waiting.end());
        return waiting.size() < before;
    };
    const auto settleClosed = [](Targets::Target& target) {
        // One that had no polite way ended on its own: it was never touched.
        target.outcome = target.asked ? ZVPC_OUTCOME_CLOSED : ZVPC_OUTCOME_GONE;
    };

    // Take hold of each first, then ask them all, so that one deadline serves all of them. When
    // the holds run out, those that have ended make room for the rest.
    const auto askToClose = [&](Targets::Target& target) {
        if (request.dryRun) {
            target.outcome =
                target.held.hasPoliteWay() ? ZVPC_OUTCOME_WOULD_CLOSE : ZVPC_OUTCOME_NO_POLITE_WAY;
            target.held.release();
            return;
        }
        const auto asked = target.held.askToClose();
        target.outcome = outcomeOf(asked);
        if (asked == HeldProcess::Result::done || asked == HeldProcess::Result::noPoliteWay) {
            target.asked = asked == HeldProcess::Result::done;
            waiting.push_back(&target);
        } else {
            target.held.release();
        }
    };
    while (!holdMore(askToClose) && !waiting.empty() && settleSome(deadline, settleClosed)) {
    }
    HeldProcess::waitForAll(holdsOf(waiting), deadline);

    std::vector<Targets::Target*> forced;
    for (auto* target : waiting) {
        if (target->held.hasEnded()) {
            settleClosed(*target);
        } else if (request.force) {
            const auto ended = target->held.end();
            if (ended == HeldProcess::Result::done) {
                forced.push_back(target);
                target->outcome = ZVPC_OUTCOME_FORCED; // confirmed below
            } else if (ended == HeldProcess::Result::denied) {
                target->outcome = ZVPC_OUTCOME_DENIED;
            } else {
                settleClosed(*target);
            }
        } else if (target->asked) {
            target->outcome = ZVPC_OUTCOME_STILL_RUNNING;
        }
    }
    if (request.force && !request.dryRun) {
        // Those never held by the deadline are ended by force too, in turns as holds free up.
        const auto forceDeadline = Clock::now() + forcedEndWait;
        waiting = forced;
        const auto endByForce = [&](Targets::Target& target) {
            const auto ended = target.held.end();
            if (ended == HeldProcess::Result::done) {
                target.outcome = ZVPC_OUTCOME_FORCED; // confirmed below
                waiting.push_back(&target);
            } else {
                target.outcome =
                    ended == HeldProcess::Result::denied ? ZVPC_OUTCOME_DENIED : ZVPC_OUTCOME_GONE;
                target.held.release();
            }
        };
        while (!holdMore(endByForce) && !waiting.empty() &&
               settleSome(forceDeadline, [](Targets::Target& /*target*/) {})) {
        }
        HeldProcess::waitForAll(holdsOf(waiting), forceDeadline);
        for (auto* target : waiting) {
            if (!target->held.hasEnded()) {
                target->outcome = ZVPC_OUTCOME_STILL_RUNNING;
            }
        }
    }

    for (auto& target : targets) {
        // Never held: it may run still.
        if (target.outcome == 0) {
            target.outcome = ZVPC_OUTCOME_STILL_RUNNING;
        }
        count(summary, target.outcome);
        reporter.report(found.view(target), target.outcome);
    }
    return ZVPC_OK;
}

} // namespace zv::processcontrol
