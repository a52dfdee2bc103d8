#include "restart/Restart.h"

#include "system/ProcFiles.linux.h"

#include <fcntl.h>
#include <grp.h>
#include <procfs.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <optional>
#include <string_view>
#include <vector>

namespace zv::processcontrol {

struct LaunchDetails {
    std::string arguments;   // NUL after each
    std::string environment; // NUL after each
    std::string workingFolder;
    uid_t user = 0;
    gid_t group = 0;
    std::vector<gid_t> groups;
    std::uint64_t boundingSet = 0; // the capabilities it could ever hold
    bool noNewPrivileges = false;
};

namespace {

namespace procfs = install::platformutil::procfs;

bool readLink(const std::string& path, std::string& out) {
    out.assign(PATH_MAX, '\0');
    for (;;) {
        const auto length = ::readlink(path.c_str(), out.data(), out.size());
        if (length < 0) {
            return false;
        }
        if (static_cast<std::size_t>(length) < out.size()) {
            out.resize(static_cast<std::size_t>(length));
            return true;
        }
        out.resize(out.size() * 2);
    }
}

// NUL-separated items, each ending in a NUL; a process that rewrote its arguments may leave the
// last one without.
void terminate(std::string& items) {
    if (!items.empty() && items.back() != '\0') {
        items.push_back('\0');
    }
}

// The restrictions that a program started again by this caller could not be given: a seccomp
// filter beyond the caller's own (a child inherits only the caller's), namespaces other than
// the caller's, a root other than the caller's (a chroot: started from here it would run the
// caller's files), a security label other than the caller's.
bool hasUnreproducibleRestriction(std::uint32_t pid, std::string_view status,
                                  std::string_view ownStatus) {
    for (const std::string_view key : {"Seccomp:", "Seccomp_filters:"}) {
        if (statusValue(status, key) != statusValue(ownStatus, key)) {
            return true;
        }
    }
    for (const char* entry : {"ns/mnt", "ns/pid", "ns/net", "ns/ipc", "ns/uts", "ns/user",
                              "ns/cgroup", "ns/time", "root"}) {
        struct stat theirs {};
        struct stat ours {};
        const bool theirsKnown = ::stat(procPath(pid, entry).c_str(), &theirs) == 0;
        const bool oursKnown = ::stat((std::string("/proc/self/") + entry).c_str(), &ours) == 0;
        if (theirsKnown != oursKnown ||
            (theirsKnown && (theirs.st_ino != ours.st_ino || theirs.st_dev != ours.st_dev))) {
            return true;
        }
    }
    // No security module that labels processes: the read fails for both alike.
    std::string theirLabel;
    std::string ownLabel;
    const bool labelled = readWhole(procPath(pid, "attr/current"), theirLabel);
    return labelled != readWhole("/proc/self/attr/current", ownLabel) || theirLabel != ownLabel;
}

// What the started process tells the caller through its pipe: the new process's ID, or the
// step that failed and its errno.
enum class Step : std::int32_t {
    started,
    session,
    nullDevice,
    capabilities,
    groups,
    group,
    user,
    noNewPrivileges,
    check,
    folder,
    exec
};
struct Report {
    Step step;
    std::int32_t value;
};

void send(int pipe, Step step, int value) noexcept {
    const Report report{step, value};
    while (::write(pipe, &report, sizeof report) < 0 && errno == EINTR) {
    }
}

// In the child of a fork of a caller that may have threads: only calls that are safe there,
// and nothing that allocates.
struct Launch {
    const char* path;
    const char* const* arguments;
    const char* const* environment;
    const char* workingFolder;
    uid_t user;
    gid_t group;
    const gid_t* groups;
    std::size_t groupCount;
    std::uint64_t boundingSet;
    bool noNewPrivileges;
    int descriptorLimit;
};

[[noreturn]] void fail(int pipe, Step step, int error) noexcept {
    send(pipe, step, error);
    ::_exit(127);
}

bool sameGroups(const Launch& launch) noexcept {
    std::array<gid_t, 1024> current{};
    const int count = ::getgroups(static_cast<int>(current.size()), current.data());
    if (count < 0 || static_cast<std::size_t>(count) != launch.groupCount) {
        return false;
    }
    for (std::size_t i = 0; i < launch.groupCount; ++i) {
        bool present = false;
        for (int j = 0; j < count && !present; ++j) {
            present = current[static_cast<std::size_t>(j)] == launch.groups[i];
        }
        if (!present) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void becomeAndRun(const Launch& launch, int pipe) noexcept {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL; // NOLINT(*-union-access)
    for (int signal = 1; signal < NSIG; ++signal) {
        sigaction(signal, &standard, nullptr);
    }
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) {
        fail(pipe, Step::nullDevice, errno);
    }
    // Nothing of the caller's stays open in the program: a log pipe held by it would keep the
    // caller's reader waiting.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int descriptor = 3; descriptor < launch.descriptorLimit; ++descriptor) {
            ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
        }
    }
    // The recorded rights whoever the caller is, so that none comes back with more than it
    // had: the bounding set while the capability to narrow it is still held, then the groups,
    // and the user last, since once it is set neither can change any more. A caller that is
    // not root can only keep what it has; any other setting fails the start.
    for (unsigned capability = 0; capability < 64; ++capability) {
        const int held = ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0);
        if (held < 0) {
            break; // past the last capability this kernel knows
        }
        if (held == 1 && ((launch.boundingSet >> capability) & 1U) == 0 &&
            ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
            fail(pipe, Step::capabilities, errno);
        }
    }
    if (!sameGroups(launch) && ::setgroups(launch.groupCount, launch.groups) != 0) {
        fail(pipe, Step::groups, errno);
    }
    if (::setresgid(launch.group, launch.group, launch.group) != 0) {
        fail(pipe, Step::group, errno);
    }
    if (::setresuid(launch.user, launch.user, launch.user) != 0) {
        fail(pipe, Step::user, errno);
    }
    if (launch.noNewPrivileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        fail(pipe, Step::noNewPrivileges, errno);
    }
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    gid_t realGroup = 0;
    gid_t effectiveGroup = 0;
    gid_t savedGroup = 0;
    if (::getresuid(&real, &effective, &saved) != 0 ||
        ::getresgid(&realGroup, &effectiveGroup, &savedGroup) != 0 || real != launch.user ||
        effective != launch.user || saved != launch.user || realGroup != launch.group ||
        effectiveGroup != launch.group || savedGroup != launch.group || !sameGroups(launch) ||
        (launch.noNewPrivileges && ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1)) {
        fail(pipe, Step::check, EPERM);
    }
    for (unsigned capability = 0; capability < 64; ++capability) {
        const int held = ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0);
        if (held < 0) {
            break;
        }
        if (held == 1 && ((launch.boundingSet >> capability) & 1U) == 0) {
            fail(pipe, Step::check, EPERM);
        }
    }
    // A process that can make itself root again did not give root up.
    if (launch.user != 0 && (::setresuid(0, 0, 0) == 0 || ::setresgid(0, 0, 0) == 0)) {
        fail(pipe, Step::check, EPERM);
    }
    if (::chdir(launch.workingFolder) != 0) {
        fail(pipe, Step::folder, errno);
    }
    // NOLINTNEXTLINE(*-const-cast): execve's arrays are const in all but their declaration
    ::execve(launch.path, const_cast<char* const*>(launch.arguments),
             const_cast<char* const*>(launch.environment)); // NOLINT(*-const-cast)
    fail(pipe, Step::exec, errno);
}

std::vector<const char*> pointersTo(const std::string& items) {
    std::vector<const char*> pointers;
    for (std::size_t at = 0; at < items.size(); at = items.find('\0', at) + 1) {
        pointers.push_back(items.c_str() + at);
    }
    pointers.push_back(nullptr);
    return pointers;
}

RestartOutcome failure(zvpc_status reason) {
    RestartOutcome outcome;
    outcome.reason = reason;
    return outcome;
}

} // namespace

void readLaunchDetails(std::uint32_t pid, RestartRecord& record) {
    record.details.reset();
    auto details = std::make_shared<LaunchDetails>();
    std::string status;
    std::vector<unsigned long> numbers;
    if (record.path.empty() || !readWhole(procPath(pid, "cmdline"), details->arguments) ||
        details->arguments.empty() || !readWhole(procPath(pid, "environ"), details->environment) ||
        !readLink(procPath(pid, "cwd"), details->workingFolder) ||
        !readWhole(procPath(pid, "status"), status)) {
        return;
    }
    terminate(details->arguments);
    terminate(details->environment);
    details->workingFolder.resize(procfs::withoutDeletedMark(details->workingFolder).size());
    // Real IDs: who ran it, also when it ran a set-user-ID program.
    if (!statusNumbers(status, "Uid:", numbers) || numbers.empty()) {
        return;
    }
    details->user = static_cast<uid_t>(numbers[0]);
    if (!statusNumbers(status, "Gid:", numbers) || numbers.empty()) {
        return;
    }
    details->group = static_cast<gid_t>(numbers[0]);
    if (!statusNumbers(status, "Groups:", numbers)) {
        return;
    }
    details->groups.assign(numbers.begin(), numbers.end());
    const auto bounding = statusValue(status, "CapBnd:");
    const auto noNewPrivileges = statusValue(status, "NoNewPrivs:");
    if (!bounding || !noNewPrivileges ||
        std::from_chars(bounding->data(), bounding->data() + bounding->size(), details->boundingSet,
                        16)
                .ec != std::errc()) {
        return;
    }
    details->noNewPrivileges = *noNewPrivileges != "0";
    std::string ownStatus;
    if (!readWhole("/proc/self/status", ownStatus) ||
        hasUnreproducibleRestriction(pid, status, ownStatus)) {
        return;
    }
    record.details = std::move(details);
}

RestartOutcome startAgain(const RestartRecord& record) {
    const auto& details = *record.details;
    const auto arguments = pointersTo(details.arguments);
    const auto environment = pointersTo(details.environment);
    rlimit descriptors{};
    Launch launch{};
    launch.path = record.path.c_str();
    launch.arguments = arguments.data();
    launch.environment = environment.data();
    launch.workingFolder = details.workingFolder.c_str();
    launch.user = details.user;
    launch.group = details.group;
    launch.groups = details.groups.data();
    launch.groupCount = details.groups.size();
    launch.boundingSet = details.boundingSet;
    launch.noNewPrivileges = details.noNewPrivileges;
    launch.descriptorLimit =
        ::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < 65536
            ? static_cast<int>(descriptors.rlim_cur)
            : 65536;

    std::array<int, 2> pipe{-1, -1};
    if (::pipe2(pipe.data(), O_CLOEXEC) != 0) {
        return failure(errno == EMFILE || errno == ENFILE ? ZVPC_ERROR_OUT_OF_DESCRIPTORS
                                                          : ZVPC_ERROR_START_FAILED);
    }
    const procfs::FileDescriptor readEnd(pipe[0]);
    procfs::FileDescriptor writeEnd(pipe[1]);
    // Twice: the program runs in a session of its own, and is no child of the caller's, which
    // need not wait for it.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(readEnd.get());
        if (::setsid() < 0) {
            fail(writeEnd.get(), Step::session, errno);
        }
        const pid_t program = ::fork();
        if (program == 0) {
            becomeAndRun(launch, writeEnd.get());
        }
        if (program < 0) {
            fail(writeEnd.get(), Step::session, errno);
        }
        send(writeEnd.get(), Step::started, program);
        ::_exit(0);
    }
    // Only the new processes hold the write end now: the reads below end when they are done.
    writeEnd = procfs::FileDescriptor(-1);
    if (child < 0) {
        return failure(ZVPC_ERROR_START_FAILED);
    }
    RestartOutcome outcome = failure(ZVPC_ERROR_START_FAILED);
    Report report{};
    std::uint32_t started = 0;
    bool failed = false;
    for (;;) {
        const auto count = ::read(readEnd.get(), &report, sizeof report);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count != static_cast<ssize_t>(sizeof report)) {
            break;
        }
        if (report.step == Step::started) {
            started = static_cast<std::uint32_t>(report.value);
            continue;
        }
        failed = true;
        switch (report.step) {
        case Step::capabilities:
        case Step::groups:
        case Step::group:
        case Step::user:
        case Step::noNewPrivileges:
        case Step::check:
            outcome.reason = ZVPC_ERROR_USER_SWITCH;
            break;
        case Step::exec: {
            // ENOENT also stands for a missing interpreter or loader.
            struct stat executable {};
            outcome.reason = (report.value == ENOENT || report.value == ENOTDIR) &&
                                     ::stat(launch.path, &executable) != 0 && errno == ENOENT
                                 ? ZVPC_ERROR_EXECUTABLE_MISSING
                                 : ZVPC_ERROR_START_FAILED;
            break;
        }
        default:
            break;
        }
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!failed && started != 0) {
        outcome.outcome = ZVPC_RESTART_RESTARTED;
        outcome.reason = ZVPC_OK;
        outcome.newPid = started;
    }
    return outcome;
}

} // namespace zv::processcontrol
