#include "close/Close.h"

#include "close/Find.h"
#include "close/ProcessStore.h"
#include "services/Services.h"

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zv::processcontrol {
namespace {

// How long a process ended by force may take to be gone: SIGKILL and TerminateProcess act at
// once unless the process is stuck in the kernel.
constexpr std::chrono::seconds forcedEndWait(5);
// How long after a close a service manager may take to start again a service that was closed as a
// program: systemd's default restart delay is a tenth of that.
constexpr std::chrono::seconds serviceReturnWait(1);
// How long after its processes have ended a close looks for copies started again: a shell loop or
// a program that starts its successor as it exits has done so by then. A watchdog may wait longer:
// the close then goes on looking, this often, for the settle time.
constexpr std::chrono::milliseconds respawnWait(100);

// Keeps with a target that came back the process that started it, while that one still runs.
void nameParent(ProcessStore& found, Target& target) {
    std::string name;
    std::string path;
    if (readParent(target.process.parentPid, target.process.startTime, name, path)) {
        found.nameParent(target, name, path);
    }
}

std::vector<HeldProcess*> holdsOf(const std::vector<Target*>& targets) {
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
    case ZVPC_OUTCOME_UNINSPECTED:
        break;
    case ZVPC_OUTCOME_STOPPED:
        ++summary.stopped;
        break;
    case ZVPC_OUTCOME_REFUSED:
        ++summary.refused;
        ++summary.running;
        break;
    case ZVPC_OUTCOME_RESPAWNED:
        ++summary.respawned;
        ++summary.running;
        break;
    case ZVPC_OUTCOME_NEEDS_REBOOT:
        ++summary.needs_reboot;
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
    case HeldProcess::Result::refused:
        return ZVPC_OUTCOME_REFUSED;
    case HeldProcess::Result::done:
        break;
    }
    return 0;
}

// Adds the descendants that the targets started while they were asked to close, so that they are
// ended with them or reported as still running. Should the list not be read again, the close
// goes on with the targets it has.
void addLateDescendants(const Selection& selection, ProcessStore& found,
                        ServiceManagers& services) {
    ProcessStore again;
    FindCounts counts;
    if (findWith(selection, false, again, counts, &services) != ZVPC_OK) {
        return;
    }
    std::set<std::pair<std::uint32_t, std::uint64_t>> known;
    for (const auto& target : found.all()) {
        known.emplace(target.process.pid, target.process.startTime);
    }
    for (const auto& target : again.all()) {
        if (target.process.descendant &&
            known.count({target.process.pid, target.process.startTime}) == 0) {
            found.visit(again.view(target));
        }
    }
}

// A service that could not be stopped and was closed as a program may be started again by its
// manager: a chosen process of the same service that runs a little later is reported as still
// running, so that no caller takes the service for closed.
void addReturnedServices(const Selection& selection, ProcessStore& found) {
    std::set<std::string> closed;
    std::set<std::pair<std::uint32_t, std::uint64_t>> known;
    for (const auto& target : found.all()) {
        known.emplace(target.process.pid, target.process.startTime);
        if ((target.process.serviceFlags & ZVPC_PROCESS_SERVICE_NOT_STOPPED) != 0 &&
            (target.outcome == ZVPC_OUTCOME_CLOSED || target.outcome == ZVPC_OUTCOME_FORCED)) {
            closed.emplace(found.view(target).services);
        }
    }
    if (closed.empty()) {
        return;
    }
    std::this_thread::sleep_for(serviceReturnWait);
    ProcessStore again;
    FindCounts counts;
    // Asked afresh: a list of services read before names none of their new processes.
    ServiceManagers services;
    if (findWith(selection, false, again, counts, &services) != ZVPC_OK) {
        return;
    }
    for (const auto& target : again.all()) {
        const auto process = again.view(target);
        if (known.count({process.pid, process.startTime}) == 0 &&
            closed.count(std::string(process.services)) != 0) {
            found.visit(process);
            auto& returned = found.all().back();
            returned.outcome = ZVPC_OUTCOME_STILL_RUNNING;
            returned.process.serviceFlags |= ZVPC_PROCESS_SERVICE_NOT_STOPPED;
        }
    }
}

// Whether the target was forked by a process of its own program that the close did not end, such
// as a prefork server's worker or a browser's renderer: that process starts such workers itself,
// and one started alone would be another copy of it.
bool leftToItsParent(const Target& target,
                     const std::unordered_map<std::uint32_t, const Target*>& byPid) {
    const auto parent = byPid.find(target.process.parentPid);
    if (parent != byPid.end()) {
        const auto outcome = parent->second->outcome;
        if (outcome == ZVPC_OUTCOME_CLOSED || outcome == ZVPC_OUTCOME_FORCED ||
            outcome == ZVPC_OUTCOME_STOPPED || outcome == ZVPC_OUTCOME_GONE) {
            return false;
        }
    }
    std::string name;
    std::string path;
    return !target.restart.path.empty() &&
           readParent(target.process.parentPid, target.process.startTime, name, path) &&
           path == target.restart.path;
}

// Which targets' records a restart keeps: those the close ended, but for a program that one coming
// back started, itself or through other targets, which comes back with it as a tree's helpers do,
// and a worker that its program's process, still running, forked.
std::vector<bool> keptRecords(const std::deque<Target>& targets) {
    std::unordered_map<std::uint32_t, const Target*> byPid;
    byPid.reserve(targets.size());
    for (const auto& target : targets) {
        byPid.emplace(target.process.pid, &target);
    }
    const auto restarts = [](const Target& target) {
        return target.recorded &&
               (target.outcome == ZVPC_OUTCOME_CLOSED || target.outcome == ZVPC_OUTCOME_FORCED ||
                target.outcome == ZVPC_OUTCOME_STOPPED);
    };
    const auto startedByARestart = [&](const Target& target) {
        const Target* child = &target;
        for (std::size_t steps = 0; steps < targets.size(); ++steps) {
            const auto parent = byPid.find(child->process.parentPid);
            if (parent == byPid.end() ||
                parent->second->process.startTime > child->process.startTime) {
                return false;
            }
            child = parent->second;
            if (restarts(*child) && (child->restart.details || child->restart.serviceDetails)) {
                return true;
            }
        }
        return false;
    };
    std::vector<bool> kept(targets.size());
    std::set<std::string_view> programs;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        kept[i] = restarts(targets[i]) && !startedByARestart(targets[i]) &&
                  !leftToItsParent(targets[i], byPid);
        if (kept[i] && !targets[i].late && targets[i].restart.details) {
            programs.emplace(targets[i].restart.path);
        }
    }
    // A copy that came back during the close is the program that its first copy's record starts
    // again, or another copy's: one record is enough for both.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const auto& restart = targets[i].restart;
        if (kept[i] && targets[i].late && restart.details) {
            kept[i] = programs.emplace(restart.path).second;
        }
    }
    return kept;
}

// One close, in the steps that its one deadline takes: ask, look again for what came back, end by
// force, report.
class Close {
public:
    Close(const Selection& chosen, const CloseRequest& asked)
        : selection(chosen), request(asked),
          deadline(Clock::now() + std::chrono::milliseconds(asked.timeoutMs)) {}

    // Finds the targets; counts receives what the walk counted. The folder's files are asked by
    // a dry run only: a close asks them at its end, when it has closed what it could.
    zvpc_status find(FindCounts& counts) {
        Selection first = selection;
        first.askFiles = request.dryRun;
        first.filesDeadline = deadline;
        const auto status = findWith(first, true, found, counts, &services);
        if (status != ZVPC_OK) {
            return status;
        }
        if (request.services) {
            std::vector<std::uint32_t> chosen;
            for (const auto& target : targets()) {
                if (!target.process.uninspected && !target.process.needsReboot &&
                    (!target.process.caller || selection.includeCaller)) {
                    chosen.push_back(target.process.pid);
                }
            }
            services.choose(std::move(chosen));
        }
        for (const auto& target : targets()) {
            known.emplace(target.process.pid, target.process.startTime);
        }
        return ZVPC_OK;
    }

    // Asks the targets, and the copies that come back as they end, until the deadline; with a tree
    // also holds the descendants started meanwhile.
    void askUntilTheDeadline() {
        for (std::size_t round = 0;;) {
            askRound();
            if (request.dryRun || !endedSome(round)) {
                break;
            }
            round = targets().size();
            letGoOfEnded(settleClosed);
            // What is found at the deadline is left to force, or reported as back.
            if (!lookForCopies(settleClosed) || Clock::now() >= deadline) {
                break;
            }
        }
        if (selection.tree && !request.dryRun) {
            addLateDescendants(selection, found, services);
            for (const auto& target : targets()) {
                known.emplace(target.process.pid, target.process.startTime);
            }
        }
    }

    // Settles what ended by the deadline, and with force ends the rest, and then the copies that
    // come back as they end, until the wait for them is over.
    void endTheRest() {
        std::vector<Target*> forced;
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
            } else if (target->refused) {
                target->outcome = ZVPC_OUTCOME_REFUSED;
            } else if (target->asked) {
                target->outcome = ZVPC_OUTCOME_STILL_RUNNING;
            }
        }
        if (request.force && !request.dryRun) {
            endByForce(std::move(forced));
        }
    }

    // A service whose stop outlasted the deadline is still stopping: said so, never a bare "still
    // running", and with force ended through its manager, whose stop is then waited for, so
    // that nothing runs while the manager still has it.
    void settleStoppingServices() {
        const auto until = Clock::now() + forcedEndWait;
        for (auto& target : targets()) {
            if (!target.stopping || request.dryRun || target.outcome == ZVPC_OUTCOME_STOPPED) {
                continue;
            }
            if (target.outcome == ZVPC_OUTCOME_FORCED &&
                services.endStopping(target.restart, until)) {
                continue;
            }
            if (target.outcome == ZVPC_OUTCOME_FORCED ||
                target.outcome == ZVPC_OUTCOME_STILL_RUNNING) {
                target.outcome = ZVPC_OUTCOME_STILL_RUNNING;
                target.process.serviceFlags |= ZVPC_PROCESS_SERVICE_STOPPING;
            }
        }
    }

    // A look for copies that failed does not mean that none came back: once the close is done
    // with its holds, which may be what the walk lacked, it looks once more, and fails when that
    // look fails too.
    zvpc_status lookOnceMoreIfALookFailed() {
        if (lookStatus == ZVPC_OK) {
            return ZVPC_OK;
        }
        for (auto& target : targets()) {
            target.held.release();
        }
        waiting.clear();
        asking.clear();
        lookStatus = ZVPC_OK;
        static_cast<void>(lookAgain([](Target& /*target*/) {}));
        return lookStatus;
    }

    [[nodiscard]] ProcessStore& store() noexcept { return found; }

    // The close's last look, walk and files, once it has closed what it could: the processes
    // that could not be inspected and the files that stand for one are reported and counted as it
    // finds them, in place of the first look's, and a chosen process it had not seen runs at the
    // end: it came back after the last look for copies.
    void lookLast(zvpc_close_summary& summary) {
        Selection last = selection;
        last.reportUninspected = true;
        last.reportHeldFiles = true;
        last.filesDeadline = deadline;
        ProcessStore later;
        FindCounts counts;
        if (findWith(last, false, later, counts, nullptr) != ZVPC_OK) {
            return; // the first look's answer stands
        }
        for (auto& target : found.all()) {
            target.superseded = target.superseded || target.process.uninspected;
        }
        summary.uninspected = counts.uninspected;
        summary.unreadable_paths = counts.unreadablePaths;
        summary.held_files = counts.heldFiles;
        for (const auto& target : later.all()) {
            const auto& process = target.process;
            if (process.uninspected) {
                if (process.heldFile ? selection.reportHeldFiles : selection.reportUninspected) {
                    found.visit(later.view(target));
                    found.all().back().outcome = ZVPC_OUTCOME_UNINSPECTED;
                }
            } else if ((!process.caller || selection.includeCaller) &&
                       known.emplace(process.pid, process.startTime).second) {
                found.visit(later.view(target));
                auto& back = found.all().back();
                back.late = true;
                back.outcome = ZVPC_OUTCOME_STILL_RUNNING;
                nameParent(found, back);
            }
        }
    }

    // Reports each target once with its outcome, counts it, and keeps the records to start again.
    void report(CloseReporter& reporter, zvpc_close_summary& summary) {
        auto& all = targets();
        for (auto& target : all) {
            // Never held: it may run still.
            if (target.outcome == 0) {
                target.outcome = ZVPC_OUTCOME_STILL_RUNNING;
            }
            if (target.late && !request.dryRun &&
                (target.outcome == ZVPC_OUTCOME_STILL_RUNNING ||
                 target.outcome == ZVPC_OUTCOME_NO_POLITE_WAY) &&
                (target.process.serviceFlags & ZVPC_PROCESS_SERVICE_NOT_STOPPED) == 0) {
                target.outcome = ZVPC_OUTCOME_RESPAWNED;
            }
        }
        const auto kept = request.restart != nullptr ? keptRecords(all) : std::vector<bool>();
        const auto firstStop = request.restart != nullptr ? request.restart->size() : 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            auto& target = all[i];
            if (target.superseded) {
                continue;
            }
            count(summary, target.outcome);
            auto process = found.view(target);
            // Who started it says where a copy that came back came from; of another, nothing.
            if (target.outcome != ZVPC_OUTCOME_RESPAWNED) {
                process.parentName = {};
                process.parentPath = {};
            }
            // Named with the units stopped with it, which would have started it again.
            if (target.stopping && !target.restart.services.empty()) {
                process.services = target.restart.services;
            }
            reporter.report(process, target.outcome);
            if (request.restart == nullptr || !kept[i]) {
                continue;
            }
            // The processes of one stopped unit come back as it starts once.
            const auto& records = *request.restart;
            const bool started =
                target.restart.serviceDetails &&
                std::any_of(records.begin() + static_cast<std::ptrdiff_t>(firstStop), records.end(),
                            [&](const RestartRecord& earlier) {
                                return earlier.serviceDetails &&
                                       sameServices(earlier, target.restart);
                            });
            if (!started) {
                request.restart->push_back(std::move(target.restart));
            }
        }
    }

private:
    [[nodiscard]] std::deque<Target>& targets() noexcept { return found.all(); }

    // Takes hold of the targets from next on, as many as the caller's descriptors allow, and
    // hands each held one to start. False when it had to stop before the end.
    template <typename Start>
    bool holdMore(Start&& start) {
        auto& all = targets();
        for (; next < all.size(); ++next) {
            auto& target = all[next];
            if (target.process.uninspected) {
                target.outcome = ZVPC_OUTCOME_UNINSPECTED;
                continue;
            }
            if (target.process.needsReboot) {
                target.outcome = ZVPC_OUTCOME_NEEDS_REBOOT;
                continue;
            }
            if (target.process.caller && !selection.includeCaller) {
                target.outcome = ZVPC_OUTCOME_SPARED;
                continue;
            }
            if (target.outcome != 0) {
                continue; // settled when it was found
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
    }

    // Waits until one of the waiting ends and lets go of those that have; false when none did
    // by the deadline.
    template <typename Settle>
    bool settleSome(Clock::time_point until, Settle&& settle) {
        HeldProcess::waitForAny(holdsOf(waiting), until);
        return letGoOfEnded(settle);
    }

    // Settles those of the waiting that have ended and lets go of them, so that what follows has
    // their descriptors; false when none had.
    template <typename Settle>
    bool letGoOfEnded(Settle&& settle) {
        const auto before = waiting.size();
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                     [&](Target* target) {
                                         if (!target->held.hasEnded()) {
                                             return false;
                                         }
                                         settle(*target);
                                         target->held.release();
                                         return true;
                                     }),
                      waiting.end());
        return waiting.size() < before;
    }

    static void settleClosed(Target& target) {
        // One that had no polite way ended on its own: it was never touched.
        target.outcome = target.stopping ? ZVPC_OUTCOME_STOPPED
                         : target.asked  ? ZVPC_OUTCOME_CLOSED
                                         : ZVPC_OUTCOME_GONE;
    }

    // What starting it again needs is read while it surely runs, before it is touched; the
    // descendants of a tree are left to the programs that started them.
    void record(Target& target) {
        if (request.restart == nullptr || request.dryRun || target.recorded ||
            target.process.descendant) {
            return;
        }
        target.recorded = true;
        const auto process = found.view(target);
        target.restart.pid = process.pid;
        target.restart.startTime = process.startTime;
        target.restart.name.assign(process.name);
        target.restart.path.assign(process.pathKnown ? process.path : std::string_view());
        readLaunchDetails(process.pid, target.restart);
        // Read from another process that took its ID, should it have ended meanwhile.
        if (target.held.hasEnded()) {
            target.restart.details.reset();
        }
    }

    // Asks the manager of a target's services to stop them; false when the target is to be closed
    // as a program instead, which it then never comes back as.
    bool stopThroughManager(Target& target, const Process& process) {
        const bool dryRun = request.dryRun;
        const auto stop =
            services.stop(process.pid, process.services, deadline, dryRun, target.restart);
        if (stop.result == ServiceStop::Result::notRunning) {
            return false;
        }
        target.process.serviceFlags |= stop.flags;
        if (stop.result == ServiceStop::Result::leftRunning) {
            target.process.serviceFlags |= ZVPC_PROCESS_SERVICE_NOT_STOPPED;
            target.outcome = ZVPC_OUTCOME_STILL_RUNNING;
            target.held.release();
            return true;
        }
        if (stop.result == ServiceStop::Result::stopping) {
            if (dryRun) {
                target.outcome = ZVPC_OUTCOME_WOULD_STOP;
                target.held.release();
            } else {
                target.stopping = true;
                target.asked = true;
                waiting.push_back(&target);
            }
            return true;
        }
        // Read from another process that took its ID, should it have ended meanwhile: it ended
        // on its own, never touched.
        if (!dryRun && target.held.hasEnded()) {
            waiting.push_back(&target);
            return true;
        }
        target.process.serviceFlags |= ZVPC_PROCESS_SERVICE_NOT_STOPPED;
        target.restart.details.reset();
        if ((stop.flags & ZVPC_PROCESS_SERVICE_SHARED) == 0) {
            services.keep(process.pid, process.services, target.restart);
        }
        return false;
    }

    // Readies a held target for the request that askPrepared makes of all of them at once.
    void prepare(Target& target) {
        record(target);
        const auto process = found.view(target);
        // A copy that came back is closed as a program: its manager, if it has one, was asked.
        if (request.services && !target.late && !process.services.empty() &&
            stopThroughManager(target, process)) {
            return;
        }
        if (request.dryRun) {
            target.outcome =
                target.held.hasPoliteWay() ? ZVPC_OUTCOME_WOULD_CLOSE : ZVPC_OUTCOME_NO_POLITE_WAY;
            target.held.release();
            return;
        }
        asking.push_back(&target);
    }

    void askPrepared() {
        const auto results = HeldProcess::askToClose(holdsOf(asking), deadline);
        for (std::size_t i = 0; i < asking.size(); ++i) {
            auto& target = *asking[i];
            const auto asked = results[i];
            target.outcome = outcomeOf(asked);
            target.refused = asked == HeldProcess::Result::refused;
            if (asked == HeldProcess::Result::done || asked == HeldProcess::Result::noPoliteWay ||
                target.refused) {
                // One that said no may still end, or be ended at the deadline.
                target.asked = asked != HeldProcess::Result::noPoliteWay;
                waiting.push_back(&target);
            } else {
                target.held.release();
            }
        }
        asking.clear();
    }

    // One round of requests to the targets not yet held, taken hold of first so that one deadline
    // serves them all, and the request that follows for those still running at half the time
    // left. When the holds run out, those that have ended make room for the rest.
    void askRound() {
        const auto half = Clock::now() + (deadline - std::min(Clock::now(), deadline)) / 2;
        for (;;) {
            const bool all = holdMore([this](Target& target) { prepare(target); });
            askPrepared();
            if (all || waiting.empty() || !settleSome(deadline, settleClosed)) {
                break;
            }
        }
        if (request.dryRun) {
            return;
        }
        HeldProcess::waitForAll(holdsOf(waiting), half);
        std::vector<Target*> running;
        for (auto* target : waiting) {
            if (!target->refused && !target->held.hasEnded()) {
                running.push_back(target);
            }
        }
        const auto results = HeldProcess::askAgain(holdsOf(running), deadline);
        for (std::size_t i = 0; i < running.size(); ++i) {
            if (results[i] == HeldProcess::Result::refused) {
                running[i]->refused = true;
                running[i]->outcome = ZVPC_OUTCOME_REFUSED;
            }
        }
        // Each time one ends before the deadline, what came back meanwhile is asked too, with what
        // is left of the time, rather than after the last of them: one that holds out would
        // otherwise leave every copy unasked.
        for (;;) {
            HeldProcess::waitForAny(holdsOf(waiting), deadline);
            if (!letGoOfEnded(settleClosed) || waiting.empty() || Clock::now() >= deadline) {
                break;
            }
            if (lookAgain(settleClosed)) {
                holdMore([this](Target& target) { prepare(target); });
                askPrepared();
            }
        }
    }

    // What came back as the targets ended: a chosen process that was not there before is a target
    // too, chosen by the same rules. False when there is none, or the list could not be read again.
    template <typename Settle>
    bool lookAgain(Settle&& settle) {
        std::this_thread::sleep_for(respawnWait);
        // Those that ended meanwhile give the walk their descriptors.
        letGoOfEnded(settle);
        ProcessStore again;
        FindCounts ignored;
        if (const auto status = findWith(selection, false, again, ignored, &services);
            status != ZVPC_OK) {
            lookStatus = lookStatus == ZVPC_OK ? status : lookStatus;
            return false;
        }
        std::set<std::string> notStopped;
        for (const auto& target : targets()) {
            if ((target.process.serviceFlags & ZVPC_PROCESS_SERVICE_NOT_STOPPED) != 0) {
                notStopped.emplace(found.view(target).services);
            }
        }
        bool added = false;
        for (const auto& target : again.all()) {
            const auto process = again.view(target);
            if (process.uninspected || process.heldFile ||
                !known.emplace(process.pid, process.startTime).second) {
                continue;
            }
            found.visit(process);
            auto& late = targets().back();
            late.late = true;
            nameParent(found, late);
            added = true;
            // Its manager starts it again as often as it is closed as a program.
            if (!process.services.empty() && notStopped.count(std::string(process.services)) != 0) {
                late.outcome = ZVPC_OUTCOME_STILL_RUNNING;
                late.process.serviceFlags |= ZVPC_PROCESS_SERVICE_NOT_STOPPED;
            }
        }
        return added;
    }

    // Looks for copies every tenth of a second until one comes back or the settle time is over,
    // the last look once it is: it runs from now, and lasts past the deadline by at most itself.
    // With none, looks once.
    template <typename Settle>
    bool lookForCopies(Settle&& settle) {
        const auto settleTime = std::chrono::milliseconds(request.settleMs);
        const auto until = std::min(Clock::now() + settleTime, deadline + settleTime);
        for (;;) {
            if (lookAgain(settle)) {
                return true;
            }
            if (lookStatus != ZVPC_OK || Clock::now() >= until) {
                return false;
            }
        }
    }

    // Whether a target from first on ended after it was asked or stopped, which may have started
    // another copy.
    bool endedSome(std::size_t first) {
        const auto& all = targets();
        for (std::size_t i = first; i < all.size(); ++i) {
            const auto& target = all[i];
            if (target.outcome == ZVPC_OUTCOME_CLOSED || target.outcome == ZVPC_OUTCOME_STOPPED ||
                ((target.asked || target.stopping) && target.held.hasEnded())) {
                return true;
            }
        }
        return false;
    }

    // Ends by force those never held by the deadline too, in turns as holds free up, and the
    // copies that come back as they end, until the wait for them is over.
    void endByForce(std::vector<Target*> forced) {
        const auto forceDeadline = Clock::now() + forcedEndWait;
        std::size_t endings = forced.size();
        waiting = std::move(forced);
        const auto end = [&](Target& target) {
            record(target);
            const auto ended = target.held.end();
            if (ended == HeldProcess::Result::done) {
                target.outcome = ZVPC_OUTCOME_FORCED; // confirmed below
                waiting.push_back(&target);
                ++endings;
            } else {
                target.outcome =
                    ended == HeldProcess::Result::denied ? ZVPC_OUTCOME_DENIED : ZVPC_OUTCOME_GONE;
                target.held.release();
            }
        };
        // A round that ended something may have let a copy come back.
        for (std::size_t looked = 0;;) {
            while (!holdMore(end) && !waiting.empty() &&
                   settleSome(forceDeadline, [](Target& /*target*/) {})) {
            }
            HeldProcess::waitForAll(holdsOf(waiting), forceDeadline);
            if (endings == looked) {
                break;
            }
            looked = endings;
            letGoOfEnded([](Target& /*target*/) {});
            // Looked for even when the wait is over: what the last ones ended let come back runs
            // at the end, and is reported as back.
            if (!lookForCopies([](Target& /*target*/) {}) || Clock::now() >= forceDeadline) {
                break;
            }
        }
        for (auto* target : waiting) {
            if (!target->held.hasEnded()) {
                target->outcome = ZVPC_OUTCOME_STILL_RUNNING;
            }
        }
    }

    const Selection& selection;
    const CloseRequest& request;
    const Clock::time_point deadline;
    ProcessStore found;
    ServiceManagers services;
    std::size_t next = 0;         // the first target not yet held
    std::vector<Target*> waiting; // held and asked, or ended by force: waited for
    std::vector<Target*> asking;  // held and ready for the next request
    std::set<std::pair<std::uint32_t, std::uint64_t>> known; // every process seen, by ID and start
    zvpc_status lookStatus = ZVPC_OK; // the first failure of a look for copies
};

} // namespace

zvpc_status closeProcesses(const Selection& selection, const CloseRequest& request,
                           CloseReporter& reporter, zvpc_close_summary& summary) {
    Close close(selection, request);
    FindCounts counts;
    const auto status = close.find(counts);
    if (status != ZVPC_OK) {
        return status;
    }
    summary.unreadable_paths = counts.unreadablePaths;
    summary.unreadable_users = counts.unreadableUsers;
    summary.uninspected = counts.uninspected;
    summary.held_files = counts.heldFiles;
    close.askUntilTheDeadline();
    close.endTheRest();
    close.settleStoppingServices();
    const auto looked = close.lookOnceMoreIfALookFailed();
    if (request.services && !request.dryRun) {
        addReturnedServices(selection, close.store());
    }
    if (selection.hasFolder && !request.dryRun) {
        close.lookLast(summary);
    }
    close.report(reporter, summary);
    return looked;
}

} // namespace zv::processcontrol
