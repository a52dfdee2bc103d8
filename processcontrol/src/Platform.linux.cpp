#include "Platform.h"

#include "CallerChain.h"
#include "Text.h"

#include <fcntl.h>
#include <poll.h>
#include <procfs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zv::processcontrol {
namespace {

namespace procfs = install::platformutil::procfs;

constexpr std::size_t statReadLimit = 1024;
// The detector's record holds a name of at most this many UTF-16 code units; a longer full
// name is not used, so that both see the same name.
constexpr std::size_t recordNameLimit = 259;
constexpr std::string_view deletedSuffix = " (deleted)";

procfs::FileDescriptor openProcessDirectory() noexcept {
    return procfs::FileDescriptor(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Reads and parses PID/stat; false when it is gone or unreadable.
bool readStat(int procDirectory, const char* pidName, std::array<char, statReadLimit>& buffer,
              procfs::StatFields& fields) noexcept {
    procfs::EntryPath path(pidName);
    const auto length =
        procfs::readOnce(procDirectory, path.leaf("stat"), buffer.data(), buffer.size());
    return length > 0 &&
           procfs::parseStat(std::string_view(buffer.data(), static_cast<std::size_t>(length)),
                             fields);
}

struct PidText {
    std::array<char, procfs::maxPidDigits + 1> text{};
    explicit PidText(std::uint32_t pid) noexcept {
        std::to_chars(text.data(), text.data() + procfs::maxPidDigits, pid);
    }
};

CallerChain callerChain(int procDirectory) noexcept {
    CallerChain chain;
    std::array<char, statReadLimit> buffer; // NOLINT(*-member-init): filled by the read
    procfs::StatFields fields;
    for (auto pid = static_cast<std::uint32_t>(::getpid()); pid != 0;
         pid = fields.parentProcessId) {
        const PidText pidText(pid);
        if (!readStat(procDirectory, pidText.text.data(), buffer, fields) ||
            !chain.extend(pid, fields.startTime)) {
            break;
        }
    }
    return chain;
}

bool isInside(std::string_view path, std::string_view folder) noexcept {
    if (folder == "/") {
        return path.size() > 1 && path.front() == '/';
    }
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// The per-process reads of one walk, in buffers that are reused for every process.
class EntryReader {
public:
    // NOLINTNEXTLINE(*-member-init): the buffers are filled by the reads before they are read.
    EntryReader(int procDirectory, const char* pidName) noexcept
        : directory(procDirectory), path(pidName) {}

    // The executable's path, with the kernel's mark of a replaced or removed file taken off;
    // false when it cannot be read.
    bool executablePath(std::string_view& out) noexcept {
        if (!exeRead) {
            exeRead = true;
            const auto length = ::readlinkat(directory, path.leaf("exe"), exe.data(), exe.size());
            // A target that fills the buffer may itself have been cut.
            if (length > 0 && static_cast<std::size_t>(length) < exe.size()) {
                exeTarget = std::string_view(exe.data(), static_cast<std::size_t>(length));
            }
        }
        out = exeTarget;
        if (out.size() > deletedSuffix.size() &&
            out.substr(out.size() - deletedSuffix.size()) == deletedSuffix) {
            out.remove_suffix(deletedSuffix.size());
        }
        return !out.empty();
    }

    // The name behind a name that the kernel may have cut to 15 bytes, found as the detector
    // finds it.
    std::string_view fullName(std::string_view cutName) noexcept {
        std::string_view exePath;
        executablePath(exePath);
        auto name = procfs::recoverFullName(cutName, exeTarget, {});
        if (name.data() == cutName.data()) {
            const auto length =
                procfs::readOnce(directory, path.leaf("cmdline"), cmdline.data(), cmdline.size());
            const auto used = length > 0 ? static_cast<std::size_t>(length) : 0;
            const auto argument = procfs::firstArgument(std::string_view(cmdline.data(), used),
                                                        used == cmdline.size());
            name = procfs::recoverFullName(cutName, {}, argument);
        }
        return utf16Length(name) > recordNameLimit ? cutName : name;
    }

private:
    int directory;
    procfs::EntryPath path;
    bool exeRead = false;
    std::string_view exeTarget;
    // Not cleared: only what a read stored is looked at.
    std::array<char, PATH_MAX> exe;                     // NOLINT(*-member-init)
    std::array<char, procfs::cmdlineReadLimit> cmdline; // NOLINT(*-member-init)
};

long pidfdOpen(std::uint32_t pid) noexcept {
    return ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U);
}

HeldProcess::Result sendSignal(std::intptr_t pidfd, int signal) noexcept {
    if (::syscall(SYS_pidfd_send_signal, static_cast<int>(pidfd), signal, nullptr, 0U) == 0) {
        return HeldProcess::Result::done;
    }
    return errno == ESRCH ? HeldProcess::Result::gone : HeldProcess::Result::denied;
}

} // namespace

zvpc_status findProcesses(const Selection& selection, bool visitSpared, ProcessVisitor& visitor,
                          FindCounts& counts) {
    std::array<char, PATH_MAX> resolved; // NOLINT(*-member-init): filled by realpath
    std::string_view folder;
    if (selection.hasFolder) {
        struct stat status {};
        if (::realpath(selection.folder.c_str(), resolved.data()) == nullptr ||
            ::stat(resolved.data(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            return ZVPC_ERROR_FOLDER_NOT_FOUND;
        }
        folder = resolved.data();
    }

    auto proc = openProcessDirectory();
    if (!proc.isOpen()) {
        return ZVPC_ERROR_PROCESS_LIST;
    }
    const CallerChain callers = callerChain(proc.get());
    // On the heap: its directory buffer is 32 KiB.
    const auto directory = std::make_unique<procfs::ProcessDirectory>(std::move(proc));
    if (!directory->rewind()) {
        return ZVPC_ERROR_PROCESS_LIST;
    }

    std::array<char, statReadLimit> stat; // NOLINT(*-member-init): filled by each read
    for (const char* pidName = directory->nextPid(); pidName != nullptr;
         pidName = directory->nextPid()) {
        procfs::StatFields fields;
        if (!readStat(directory->descriptor(), pidName, stat, fields) ||
            !procfs::isRunningProgram(fields)) {
            continue;
        }
        EntryReader entry(directory->descriptor(), pidName);
        std::string_view name = fields.name;
        if (selection.hasName) {
            // Only a cut name that could begin the wanted one is worth completing.
            if (name.size() == procfs::kernelNameLength) {
                if (!startsWithIgnoringAsciiCase(selection.name, name)) {
                    continue;
                }
                name = entry.fullName(name);
            }
            if (!equalsIgnoringAsciiCase(name, selection.name)) {
                continue;
            }
        } else if (name.size() == procfs::kernelNameLength) {
            name = entry.fullName(name);
        }

        Process process;
        process.pathKnown = entry.executablePath(process.path);
        if (selection.hasFolder) {
            if (!process.pathKnown) {
                ++counts.unreadablePaths;
                continue;
            }
            if (!isInside(process.path, folder)) {
                continue;
            }
        }
        std::from_chars(pidName, pidName + std::strlen(pidName), process.pid);
        process.parentPid = fields.parentProcessId;
        process.startTime = fields.startTime;
        process.name = name;
        process.caller = callers.contains(process.pid, process.startTime);
        if (!admit(selection, visitSpared, process, counts)) {
            continue;
        }
        if (!visitor.visit(process)) {
            break;
        }
    }
    return ZVPC_OK;
}

HeldProcess::~HeldProcess() {
    if (handle >= 0) {
        ::close(static_cast<int>(handle));
    }
}

HeldProcess::Result HeldProcess::take(std::uint32_t pid, std::uint64_t startTime) noexcept {
    const long pidfd = pidfdOpen(pid);
    if (pidfd < 0) {
        return errno == ESRCH ? Result::gone : Result::denied;
    }
    handle = pidfd;
    processId = pid;

    // The pidfd holds whichever process has the ID now; while it runs the ID stays its own, so
    // its start time read after opening tells whether it is the one that was found.
    const auto proc = openProcessDirectory();
    std::array<char, statReadLimit> buffer; // NOLINT(*-member-init): filled by the read
    procfs::StatFields fields;
    const PidText pidText(pid);
    if (!proc.isOpen() || !readStat(proc.get(), pidText.text.data(), buffer, fields) ||
        fields.startTime != startTime || !procfs::isRunningProgram(fields) || hasEnded()) {
        ::close(static_cast<int>(handle));
        handle = -1;
        return Result::gone;
    }
    return Result::done;
}

// Every Linux process can be sent SIGTERM.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static): not so on every platform
bool HeldProcess::hasPoliteWay() const noexcept {
    return true;
}

HeldProcess::Result HeldProcess::askToClose() const noexcept {
    return sendSignal(handle, SIGTERM);
}

HeldProcess::Result HeldProcess::end() const noexcept {
    return sendSignal(handle, SIGKILL);
}

bool HeldProcess::hasEnded() const noexcept {
    pollfd readable{static_cast<int>(handle), POLLIN, 0};
    return ::poll(&readable, 1, 0) == 1 && (readable.revents & POLLIN) != 0;
}

void HeldProcess::waitForAll(const std::vector<HeldProcess*>& processes,
                             Clock::time_point deadline) {
    std::vector<pollfd> pending;
    pending.reserve(processes.size());
    for (const auto* process : processes) {
        pending.push_back({static_cast<int>(process->handle), POLLIN, 0});
    }
    while (!pending.empty()) {
        const auto now = Clock::now();
        if (now >= deadline) {
            return;
        }
        // Rounded up, so that the wait never ends just before the deadline.
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        const int timeout = static_cast<int>(std::min<long long>(remaining, INT_MAX));
        if (::poll(pending.data(), pending.size(), timeout) < 0 && errno != EINTR) {
            return;
        }
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [](const pollfd& entry) {
                                         return (entry.revents &
                                                 (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
                                     }),
                      pending.end());
    }
}

} // namespace zv::processcontrol
