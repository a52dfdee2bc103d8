#pragma once

// What each platform provides: one walk of the process list that applies a selection, and a
// hold on one process through which it is signalled. Implemented once per platform.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <zv/processcontrol.h>

namespace zv::processcontrol {

using Clock = std::chrono::steady_clock;

// The least time the folder's files get once the walk is done, however little is left of a
// call's deadline: a look with no time for them could only ever answer "could not be checked",
// and a slow walk (a helper for the other architecture's processes) would leave them none.
constexpr std::chrono::seconds leastTimeForFiles(1);

// A validated selection; the strings are UTF-8.
struct Selection {
    std::vector<std::string> names; // empty: no name test
    bool hasFolder = false;
    bool includeCaller = false;
    bool tree = false;
    bool sameUser = false;
    bool allowBroad = false;
    bool usingFolder = false;       // the folder test asks what the process uses
    bool reportUninspected = false; // visit those whose uses could not be read
    bool reportHeldFiles = false;   // report the folder's files that FindCounts::heldFiles names
    bool strictInspection = false;  // the folder's files vouch for no process
    // Whether a walk with a folder asks the folder's own files too (a close's looks for copies
    // leave them to its last look), and until when: what is not asked by then is named held.
    // They get leastTimeForFiles after the walk all the same.
    bool askFiles = true;
    Clock::time_point filesDeadline = Clock::time_point::max();
    // Read whose each visited process is, for a record that names its user: a count or a wait
    // has no use for it.
    bool withUsers = false;

    std::string folder;
    // Spared as the caller is, with their ancestors.
    std::vector<std::uint32_t> sparedPids;
    // Linux: names match with ASCII letters in any case, not exactly (Windows always does so).
    bool ignoreCase = false;
    // Only processes that run a file no longer at its path (of the folder, with one).
    bool outdated = false;
};

// Whose process it is, when the selection asks.
enum class Owner : std::uint8_t { caller, other, unreadable };

// One process of the walk. The strings are UTF-8 and valid only during the visit.
struct Process {
    std::uint32_t pid = 0;
    std::uint32_t parentPid = 0;
    std::uint64_t startTime = 0;
    std::string_view name;
    std::string_view path; // empty unless pathKnown
    bool pathKnown = false;
    bool caller = false;      // the caller, a spared process, or an ancestor of one
    bool descendant = false;  // chosen only as a descendant of a chosen process
    bool uninspected = false; // its uses of the folder could not be read: never signalled
    // Not a process: usePath is one of FindCounts::heldFiles, reported with uninspected set.
    bool heldFile = false;
    std::uint32_t uses = 0;    // ZVPC_USES_... flags, with usingFolder or outdated
    std::string_view usePath;  // one path inside the folder that it uses
    std::string_view usePaths; // every path inside the folder that it uses, each ended by NUL
    // With outdated: how many outdated files it runs (the first of them in usePaths), and whether
    // starting it again takes more than a close (PID 1, a container's first, a service manager).
    std::uint32_t outdatedCount = 0;
    bool needsReboot = false;
    std::string_view services; // those a service manager runs in it, separated by '/'
    // A close's record of a process that came back: the process that started it.
    std::string_view parentName;
    std::string_view parentPath;
    std::uint32_t serviceFlags = 0; // ZVPC_PROCESS_SERVICE_... flags that a close found
    // With withUsers, who runs it as the system tells users apart, for nameOfUser (Linux: the
    // real user ID in decimal; Windows: the token user's SID as text); empty when unreadable.
    std::string_view user;
    // Filled by an everyProcess walk only: whether it passed the name and folder tests, whose
    // it is, and whether the folder test could not read its path.
    bool chosen = true;
    Owner owner = Owner::caller;
    bool pathUnreadable = false;
};

struct FindCounts {
    std::uint32_t found = 0;
    std::uint32_t spared = 0;
    std::uint32_t unreadablePaths = 0;
    std::uint32_t unreadableUsers = 0;
    std::uint32_t uninspected = 0;
    // The folder's files that stand for a process the walk could not see: held and explained by
    // no process it inspected, not asked by the deadline, or, while some process could not be
    // inspected, unable to say.
    std::uint32_t heldFiles = 0;
    // What the call names of them (UTF-8): those counted, and while some process stays
    // uninspected, those that only processes the call does not report hold.
    std::vector<std::string> namedFiles;
};

// Until when the walk that has just ended asks the folder's files.
inline Clock::time_point filesDeadlineOf(const Selection& selection) {
    return std::max(selection.filesDeadline, Clock::now() + leastTimeForFiles);
}

// Takes what a folder-use inspection found into the process; false when the walk passes it by:
// it uses nothing inside the folder, or could not be inspected and is not to be reported.
inline bool takeUses(const Selection& selection, bool everyProcess, std::uint32_t uses,
                     bool complete, Process& process, FindCounts& counts) noexcept {
    process.uses = uses;
    process.chosen = uses != 0;
    process.uninspected = !process.chosen && !complete;
    if (process.chosen || everyProcess) {
        return true;
    }
    counts.uninspected += process.uninspected ? 1 : 0;
    return process.uninspected && selection.reportUninspected;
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

// One walk of the process list. Without everyProcess it visits each running process that
// passes the selection's name, user and folder tests, and counts those the user and folder
// tests could not read; the caller, the spared processes and their ancestors are visited too,
// with caller set. With everyProcess it visits every running process, with chosen, owner and
// pathUnreadable saying how it fared, and counts nothing. The folder is resolved and checked first.
// With a folder and askFiles, the folder's own files are asked once the processes are known: a
// process that could not be judged (its uses, or with a folder alone its executable, unread) is
// visited or counted only once they have spoken, and not at all when they vouch for it; what
// they hold that no process explains goes to counts.heldFiles.
// Throws std::bad_alloc when memory runs out.
zvpc_status walkProcesses(const Selection& selection, bool everyProcess, ProcessVisitor& visitor,
                          FindCounts& counts);

// A name for the folder that every spelling of it shares, for a lock keyed by it: resolved as a
// walk resolves it, then named by what it is (Linux: device and inode; Windows: volume and file
// index). Fails as a walk would for a folder that is not there.
zvpc_status identifyFolder(const std::string& folder, std::string& key);

// The program's description for a list a person reads (Windows: the FileDescription of its
// version resource), or empty.
std::string describeProgram(std::string_view path);

// Turns Process::startTime into milliseconds since 1970-01-01 UTC, or 0 when it cannot. On
// Linux it reads the boot time when made, so one serves all the processes of a call; throws
// std::bad_alloc when memory runs out.
class StartClock {
public:
    StartClock();
    [[nodiscard]] std::uint64_t unixMilliseconds(std::uint64_t startTime) const noexcept;

private:
    std::uint64_t bootMilliseconds = 0;
    std::uint64_t ticksPerSecond = 0;
};

// The name and executable path of the process pid, should it have started no later than
// startedBy (a process that began after it is not its parent); false when it cannot be read.
bool readParent(std::uint32_t pid, std::uint64_t startedBy, std::string& name, std::string& path);

// The name of the user that Process::user identifies (Linux: from the password database;
// Windows: DOMAIN\user), or the identity itself when the system has no name for it. A lookup
// may be slow (a directory service): a caller asks once per user.
std::string nameOfUser(std::string_view user);

// One process taken hold of by its ID and start time: once held, nothing done through it can
// reach another process, even one that later takes the same ID.
class HeldProcess {
public:
    // exhausted: the caller has no descriptor, handle or memory left to hold it now; it may
    // still run. refused: it was asked and said no.
    enum class Result { done, gone, denied, noPoliteWay, exhausted, refused };

    HeldProcess() noexcept = default;
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;
    HeldProcess(HeldProcess&& other) noexcept
        : handle(other.handle), processId(other.processId), askAgainLater(other.askAgainLater) {
        other.handle = -1;
    }
    HeldProcess& operator=(HeldProcess&&) = delete;
    ~HeldProcess();

    // done when the process with this ID still is the one that started at startTime and runs.
    Result take(std::uint32_t pid, std::uint64_t startTime) noexcept;
    // Whether it can be asked to close at all; asks nothing.
    [[nodiscard]] bool hasPoliteWay() const noexcept;
    // Asks each of the processes to close, all of them by until (Linux: SIGTERM; Windows: see
    // zvpc_close). One result per process, in their order: done, gone, denied, noPoliteWay or
    // refused.
    static std::vector<Result> askToClose(const std::vector<HeldProcess*>& processes,
                                          Clock::time_point until);
    // Asks those that the first request has not ended in the way that follows it, when there is
    // one (Windows: the end-of-session request to a process that was sent WM_CLOSE): done (or
    // nothing more to ask), gone or refused.
    static std::vector<Result> askAgain(const std::vector<HeldProcess*>& processes,
                                        Clock::time_point until);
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
    bool askAgainLater = false; // the first request leaves another for askAgain
};

} // namespace zv::processcontrol
