#include "walk/Platform.h"

#include "files/FolderProbe.h"
#include "files/FolderTree.linux.h"
#include "system/ProcFiles.linux.h"
#include "text/Text.h"
#include "uses/Outdated.h"
#include "uses/Uses.h"
#include "walk/CallerChain.h"
#include "walk/FolderWitness.h"
#include "walk/KnownFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <procfs.h>
#include <pwd.h>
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
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>

namespace zv::processcontrol {
namespace {

namespace procfs = install::platformutil::procfs;

constexpr std::size_t statReadLimit = 1024;
// PID/status is about 1.5 KiB; its Uid line is in the first third.
constexpr std::size_t statusReadLimit = 4096;
// The detector's record holds a name of at most this many UTF-16 code units; a longer full
// name is not used, so that both see the same name.
constexpr std::size_t recordNameLimit = 259;

procfs::FileDescriptor openProcessDirectory() noexcept {
    return procfs::FileDescriptor(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// What a failed read of one process's file means: ZVPC_OK when the process has ended, else
// why it could not be read. A process that runs is never taken for one that has ended.
zvpc_status readFailure(int error) noexcept {
    switch (error) {
    case ENOENT:
    case ESRCH:
        return ZVPC_OK;
    case EMFILE:
    case ENFILE:
        return ZVPC_ERROR_OUT_OF_DESCRIPTORS;
    case ENOMEM:
        return ZVPC_ERROR_OUT_OF_MEMORY;
    default:
        return ZVPC_ERROR_PROCESS_LIST;
    }
}

enum class StatRead { read, gone, failed };

// Reads and parses a stat file. On failed, status says why; an unparsable line counts as gone.
StatRead readStatFile(int directory, const char* path, std::array<char, statReadLimit>& buffer,
                      procfs::StatFields& fields, zvpc_status& status) noexcept {
    const auto length = procfs::readOnce(directory, path, buffer.data(), buffer.size());
    if (length < 0) {
        status = readFailure(errno);
        return status == ZVPC_OK ? StatRead::gone : StatRead::failed;
    }
    return length > 0 &&
                   procfs::parseStat(
                       std::string_view(buffer.data(), static_cast<std::size_t>(length)), fields)
               ? StatRead::read
               : StatRead::gone;
}

StatRead readStat(int procDirectory, const char* pidName, std::array<char, statReadLimit>& buffer,
                  procfs::StatFields& fields, zvpc_status& status) noexcept {
    procfs::EntryPath path(pidName);
    return readStatFile(procDirectory, path.leaf("stat"), buffer, fields, status);
}

struct PidText {
    std::array<char, procfs::maxPidDigits + 1> text{};
    explicit PidText(std::uint32_t pid) noexcept {
        std::to_chars(text.data(), text.data() + procfs::maxPidDigits, pid);
    }
};

// Adds pid and its ancestors to the chain: the caller's own as its first links, a spared
// process's as a branch of its own. The chain ends at a parent that has ended; one that cannot
// be read fails the call, since it could be an ancestor that must be spared.
zvpc_status addAncestry(int procDirectory, std::uint32_t pid, bool spared, CallerChain& chain) {
    std::array<char, statReadLimit> buffer; // NOLINT(*-member-init): filled by the read
    procfs::StatFields fields;
    zvpc_status status = ZVPC_OK;
    for (bool first = true; pid != 0; pid = fields.parentProcessId, first = false) {
        const PidText pidText(pid);
        const auto read = readStat(procDirectory, pidText.text.data(), buffer, fields, status);
        if (read == StatRead::failed) {
            return status;
        }
        if (read == StatRead::gone) {
            break;
        }
        const bool added = first && spared ? chain.branch(pid, fields.startTime)
                                           : chain.extend(pid, fields.startTime);
        if (!added) {
            break;
        }
    }
    return ZVPC_OK;
}

zvpc_status callerChain(int procDirectory, const std::vector<std::uint32_t>& spared,
                        CallerChain& chain) {
    auto status = addAncestry(procDirectory, static_cast<std::uint32_t>(::getpid()), false, chain);
    for (auto pid = spared.begin(); status == ZVPC_OK && pid != spared.end(); ++pid) {
        status = addAncestry(procDirectory, *pid, true, chain);
    }
    return status;
}

// Resolves an existing folder as realpath does, but one component at a time below an open
// directory, so that no result is too long for a PATH_MAX buffer.
class FolderResolver {
public:
    zvpc_status resolve(const std::string& folder, std::string& resolved) {
        std::string rest = folder;
        if (rest.front() != '/') {
            const std::unique_ptr<char, decltype(&std::free)> workingFolder(::getcwd(nullptr, 0),
                                                                            &std::free);
            if (workingFolder == nullptr) {
                return failure(errno);
            }
            rest.insert(0, std::string(workingFolder.get()) + '/');
        }
        resolved.clear();
        directory = procfs::FileDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!directory.isOpen()) {
            return failure(errno);
        }
        int linksFollowed = 0;
        std::size_t position = 0;
        while (position < rest.size()) {
            const auto end = std::min(rest.find('/', position), rest.size());
            const std::string component = rest.substr(position, end - position);
            position = end + 1;
            if (component.empty() || component == ".") {
                continue;
            }
            if (component == "..") {
                if (!resolved.empty()) {
                    resolved.erase(resolved.rfind('/'));
                    if (const auto status = enter(".."); status != ZVPC_OK) {
                        return status;
                    }
                }
                continue;
            }
            struct stat status {};
            if (::fstatat(directory.get(), component.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                return failure(errno);
            }
            if (S_ISLNK(status.st_mode)) {
                if (++linksFollowed > maxLinks) {
                    return ZVPC_ERROR_FOLDER_NOT_FOUND;
                }
                std::string target(PATH_MAX, '\0');
                const auto length =
                    ::readlinkat(directory.get(), component.c_str(), target.data(), target.size());
                if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
                    return length < 0 ? failure(errno) : ZVPC_ERROR_FOLDER_NOT_FOUND;
                }
                target.resize(static_cast<std::size_t>(length));
                target.push_back('/');
                if (position < rest.size()) {
                    target.append(rest, position);
                }
                rest = std::move(target);
                position = 0;
                if (rest.front() == '/') {
                    resolved.clear();
                    directory =
                        procfs::FileDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                    if (!directory.isOpen()) {
                        return failure(errno);
                    }
                }
                continue;
            }
            if (!S_ISDIR(status.st_mode)) {
                return ZVPC_ERROR_FOLDER_NOT_FOUND;
            }
            if (const auto entered = enter(component.c_str()); entered != ZVPC_OK) {
                return entered;
            }
            resolved.append("/").append(component);
        }
        if (resolved.empty()) {
            resolved = "/";
        }
        return ZVPC_OK;
    }

private:
    // As many as the kernel follows in one lookup.
    static constexpr int maxLinks = 40;

    static zvpc_status failure(int error) noexcept {
        switch (error) {
        case EMFILE:
        case ENFILE:
            return ZVPC_ERROR_OUT_OF_DESCRIPTORS;
        case ENOMEM:
            return ZVPC_ERROR_OUT_OF_MEMORY;
        default:
            return ZVPC_ERROR_FOLDER_NOT_FOUND;
        }
    }

    zvpc_status enter(const char* name) noexcept {
        procfs::FileDescriptor next(
            ::openat(directory.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.isOpen()) {
            return failure(errno);
        }
        directory = std::move(next);
        return ZVPC_OK;
    }

    procfs::FileDescriptor directory{-1};
};

// File names differ by case here: a name matches exactly, as pgrep and pidof match, unless the
// caller asked for ASCII letters in any case.
bool isAnyOf(std::string_view name, const std::vector<std::string>& names,
             bool ignoreCase) noexcept {
    return std::any_of(names.begin(), names.end(), [&](const std::string& wanted) {
        return ignoreCase ? equalsIgnoringAsciiCase(name, wanted) : name == wanted;
    });
}

bool beginsAnyOf(std::string_view prefix, const std::vector<std::string>& names,
                 bool ignoreCase) noexcept {
    return std::any_of(names.begin(), names.end(), [&](const std::string& wanted) {
        return ignoreCase ? startsWithIgnoringAsciiCase(wanted, prefix)
                          : std::string_view(wanted).substr(0, prefix.size()) == prefix;
    });
}

// Whether a resolved folder is the root or is or holds one of the top folders, resolved too.
bool isBroadFolder(const std::string& folder) {
    if (folder == "/") {
        return true;
    }
    std::string resolved;
    std::vector<NativePath> folders;
    topFolders(folders);
    for (const auto& candidate : folders) {
        if (FolderResolver().resolve(candidate, resolved) == ZVPC_OK &&
            (resolved == folder || isInside(resolved, folder))) {
            return true;
        }
    }
    return false;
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
            } else if (length < 0 && errno == ENOMEM) {
                failure = ZVPC_ERROR_OUT_OF_MEMORY;
            } else if (length < 0 && errno == ENOENT) {
                // Kernel threads and zombies have no executable at all, but a program whose
                // first thread has ended still runs its own in the others.
                readThreadExecutable();
            } else if (length < 0) {
                exeDenied = errno == EACCES || errno == EPERM;
            }
        }
        out = procfs::withoutDeletedMark(exeTarget);
        return !out.empty();
    }

    // Whether the executable's path could not be read for want of the right, after
    // executablePath.
    [[nodiscard]] bool executableDenied() const noexcept { return exeDenied; }

    // The executable's path as the kernel gives it, its mark of a replaced or removed file kept,
    // after executablePath.
    [[nodiscard]] std::string_view executableTarget() const noexcept { return exeTarget; }

    // Whether it is the first process of a PID namespace of its own (a container's init): the
    // last ID of the NSpid line of PID/status is 1.
    bool startsItsNamespace() {
        std::array<char, statusReadLimit> status; // NOLINT(*-member-init): filled by the read
        const auto length =
            procfs::readOnce(directory, path.leaf("status"), status.data(), status.size());
        if (length <= 0) {
            return false;
        }
        std::vector<unsigned long> ids;
        return statusNumbers(std::string_view(status.data(), static_cast<std::size_t>(length)),
                             "NSpid:", ids) &&
               ids.size() > 1 && ids.back() == 1;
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
            if (length < 0 && failure == ZVPC_OK) {
                // Unread for want of a descriptor, the name could be the one asked for.
                failure = readFailure(errno);
            }
            const auto used = length > 0 ? static_cast<std::size_t>(length) : 0;
            const auto argument = procfs::firstArgument(std::string_view(cmdline.data(), used),
                                                        used == cmdline.size());
            name = procfs::recoverFullName(cutName, {}, argument);
        }
        return utf16Length(name) > recordNameLimit ? cutName : name;
    }

    // Whose process it is by its real user ID.
    Owner owner(uid_t user) noexcept {
        readUser();
        if (userFailure != ZVPC_OK && userFailure != ZVPC_ERROR_PROCESS_LIST) {
            failure = userFailure;
        }
        switch (userState) {
        case UserState::read:
            return realUser == user ? Owner::caller : Owner::other;
        case UserState::gone:
            return Owner::other; // ended: it is no one's now
        default:
            return Owner::unreadable;
        }
    }

    // Its real user ID in decimal, or empty when it cannot be read. A record names no user
    // rather than fail the call.
    std::string_view user() noexcept {
        readUser();
        if (userState != UserState::read) {
            return {};
        }
        const auto* const end =
            std::to_chars(userText.data(), userText.data() + userText.size(), realUser).ptr;
        return {userText.data(), static_cast<std::size_t>(end - userText.data())};
    }

    // Why a read of this process failed though it may still run; ZVPC_OK when none did.
    [[nodiscard]] zvpc_status status() const noexcept { return failure; }

private:
    enum class UserState : std::uint8_t { unread, read, gone, unreadable };

    // The executable as one of the process's other threads shows it.
    void readThreadExecutable() noexcept {
        procfs::FileDescriptor tasks(
            ::openat(directory, path.leaf("task"), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!tasks.isOpen()) {
            return;
        }
        const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(tasks.get()), &::closedir);
        if (listing == nullptr) {
            return;
        }
        tasks.release();
        std::array<char, procfs::maxPidDigits + sizeof("/exe")> leaf{};
        while (const dirent* thread = ::readdir(listing.get())) {
            const std::string_view name(thread->d_name);
            if (name.empty() || name.front() < '0' || name.front() > '9' ||
                name.size() > procfs::maxPidDigits) {
                continue;
            }
            name.copy(leaf.data(), name.size());
            std::string_view("/exe").copy(leaf.data() + name.size(), 4);
            leaf[name.size() + 4] = '\0';
            const auto length =
                ::readlinkat(::dirfd(listing.get()), leaf.data(), exe.data(), exe.size());
            if (length > 0 && static_cast<std::size_t>(length) < exe.size()) {
                exeTarget = std::string_view(exe.data(), static_cast<std::size_t>(length));
                return;
            }
        }
    }

    // Reads the real user ID from the Uid line of PID/status, once for every test and record
    // that asks.
    void readUser() noexcept {
        if (userState != UserState::unread) {
            return;
        }
        userState = UserState::unreadable;
        std::array<char, statusReadLimit> status; // NOLINT(*-member-init): filled by the read
        const auto length =
            procfs::readOnce(directory, path.leaf("status"), status.data(), status.size());
        if (length < 0) {
            userFailure = readFailure(errno);
            userState = userFailure == ZVPC_OK ? UserState::gone : UserState::unreadable;
            return;
        }
        const std::string_view text(status.data(), static_cast<std::size_t>(length));
        constexpr std::string_view label = "\nUid:\t";
        const auto at = text.find(label);
        if (at == std::string_view::npos) {
            return;
        }
        const auto* const first = text.data() + at + label.size();
        if (std::from_chars(first, text.data() + text.size(), realUser).ec == std::errc()) {
            userState = UserState::read;
        }
    }

    int directory;
    procfs::EntryPath path;
    UserState userState = UserState::unread;
    zvpc_status userFailure = ZVPC_OK;
    uid_t realUser = 0;
    std::array<char, std::numeric_limits<uid_t>::digits10 + 1> userText{};
    bool exeRead = false;
    bool exeDenied = false;
    std::string_view exeTarget;
    zvpc_status failure = ZVPC_OK;
    // Not cleared: only what a read stored is looked at.
    std::array<char, PATH_MAX> exe;                     // NOLINT(*-member-init)
    std::array<char, procfs::cmdlineReadLimit> cmdline; // NOLINT(*-member-init)
};

// Whether the program is systemd itself, the system's manager or a user's: by the path the kernel
// gives it, since an update replaces the file that it runs.
bool isServiceManager(std::string_view executable) noexcept {
    return executable == "/usr/lib/systemd/systemd" || executable == "/lib/systemd/systemd";
}

long pidfdOpen(std::uint32_t pid) noexcept {
    return ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U);
}

// Inspects, once the files have named holds that no process the walk judged explains, the
// processes that it did not inspect: first those the call reports that it judged by their
// executable alone, then the others, until every hold is explained or none is left to ask.
zvpc_status explainHolds(FolderWitness& witness, const FolderFiles& files, UseInspector& inspector,
                         std::unordered_set<std::uint32_t>& inspected) {
    FolderUse use;
    if (witness.lacksReported(files)) {
        for (const auto& process : witness.judgedByExecutable()) {
            if (!inspected.insert(process.pid).second) {
                continue;
            }
            if (const auto status = inspector.inspect(process.pid, process.path, use);
                status != ZVPC_OK) {
                return status;
            }
            if (!use.gone) {
                witness.explain(use.keys, true);
            }
        }
    }
    if (!witness.lacksAnyone(files)) {
        return ZVPC_OK;
    }
    auto proc = openProcessDirectory();
    if (!proc.isOpen()) {
        return readFailure(errno) == ZVPC_ERROR_OUT_OF_DESCRIPTORS ? ZVPC_ERROR_OUT_OF_DESCRIPTORS
                                                                   : ZVPC_ERROR_PROCESS_LIST;
    }
    const auto directory = std::make_unique<procfs::ProcessDirectory>(std::move(proc));
    if (!directory->rewind()) {
        return ZVPC_ERROR_PROCESS_LIST;
    }
    for (const char* pidName = directory->nextPid(); pidName != nullptr;
         pidName = directory->nextPid()) {
        std::uint32_t pid = 0;
        std::from_chars(pidName, pidName + std::strlen(pidName), pid);
        if (!inspected.insert(pid).second) {
            continue;
        }
        if (const auto status = inspector.inspect(pid, {}, use); status != ZVPC_OK) {
            return status;
        }
        if (!use.gone && !use.keys.empty()) {
            witness.explain(use.keys, false);
            if (!witness.lacksAnyone(files)) {
                break;
            }
        }
    }
    return ZVPC_OK;
}

HeldProcess::Result sendSignal(std::intptr_t pidfd, int signal) noexcept {
    if (::syscall(SYS_pidfd_send_signal, static_cast<int>(pidfd), signal, nullptr, 0U) == 0) {
        return HeldProcess::Result::done;
    }
    return errno == ESRCH ? HeldProcess::Result::gone : HeldProcess::Result::denied;
}

} // namespace

zvpc_status walkProcesses(const Selection& selection, bool everyProcess, ProcessVisitor& visitor,
                          FindCounts& counts) {
    std::string folder;
    if (selection.hasFolder) {
        if (const auto status = FolderResolver().resolve(selection.folder, folder);
            status != ZVPC_OK) {
            return status;
        }
        if (!selection.allowBroad && isBroadFolder(folder)) {
            return ZVPC_ERROR_BROAD_FOLDER;
        }
    }

    auto proc = openProcessDirectory();
    if (!proc.isOpen()) {
        return readFailure(errno) == ZVPC_ERROR_OUT_OF_DESCRIPTORS ? ZVPC_ERROR_OUT_OF_DESCRIPTORS
                                                                   : ZVPC_ERROR_PROCESS_LIST;
    }
    CallerChain callers;
    if (const auto status = callerChain(proc.get(), selection.sparedPids, callers);
        status != ZVPC_OK) {
        return status;
    }
    // On the heap: its directory buffer is 32 KiB.
    const auto directory = std::make_unique<procfs::ProcessDirectory>(std::move(proc));
    if (!directory->rewind()) {
        return ZVPC_ERROR_PROCESS_LIST;
    }

    const uid_t callerUser = ::getuid();
    // With a folder alone the tree serves to know an executable reached by another name.
    const auto inspector = selection.hasFolder ? std::make_unique<UseInspector>(folder) : nullptr;
    if (selection.hasFolder && !selection.usingFolder) {
        if (const auto status = inspector->folderTree().read(); status != ZVPC_OK) {
            return status;
        }
    }
    FolderWitness witness(selection, everyProcess, visitor, counts);
    // Those whose uses were read, which the files need not have inspected again.
    std::unordered_set<std::uint32_t> inspected;
    FolderUse use;
    std::vector<FileKey> executableKey;
    std::string usePaths;
    const bool hasNames = !selection.names.empty();
    std::array<char, statReadLimit> stat; // NOLINT(*-member-init): filled by each read
    zvpc_status status = ZVPC_OK;
    // With no cheaper test to run, a process's uses are read before its name and executable,
    // so that only the few that hold something of the folder, or could not be read, cost those
    // reads too.
    const bool inspectFirst = selection.usingFolder && !selection.outdated && !hasNames &&
                              !selection.sameUser && !everyProcess;
    // With the outdated files of the folder alone, whatever the process's own folder.
    const bool underFolder = selection.hasFolder && !(selection.outdated && selection.usingFolder);
    const auto outdated =
        selection.outdated ? std::make_unique<OutdatedInspector>(folder) : nullptr;
    OutdatedFiles stale;
    // The cheap tests first: the name, then the user, then the path.
    for (const char* pidName = directory->nextPid(); pidName != nullptr;
         pidName = directory->nextPid()) {
        int entryDirectory = directory->descriptor();
        const char* entryName = pidName;
        std::uint32_t pid = 0;
        std::from_chars(pidName, pidName + std::strlen(pidName), pid);
        if (inspectFirst) {
            if (const auto examined = inspector->examine(pid, use); examined != ZVPC_OK) {
                return examined;
            }
            inspected.insert(pid);
            if (use.gone || (use.uses == 0 && use.complete)) {
                continue;
            }
            // The rest is read through the examined process's own descriptor.
            entryDirectory = inspector->entryDirectory();
            entryName = inspector->entryName();
        }
        procfs::StatFields fields;
        const auto read = readStat(entryDirectory, entryName, stat, fields, status);
        if (read == StatRead::failed) {
            return status;
        }
        if (read == StatRead::gone || !procfs::isRunningProgram(fields)) {
            continue;
        }
        EntryReader entry(entryDirectory, entryName);
        Process process;
        std::string_view name = fields.name;
        // Only a cut name that could begin a wanted one is worth completing for the name test.
        if (name.size() == procfs::kernelNameLength &&
            (!hasNames || everyProcess ||
             beginsAnyOf(name, selection.names, selection.ignoreCase))) {
            name = entry.fullName(name);
        }
        if (entry.status() != ZVPC_OK) {
            return entry.status();
        }
        process.chosen = !hasNames || isAnyOf(name, selection.names, selection.ignoreCase);
        if (!process.chosen && !everyProcess) {
            continue;
        }
        if (selection.sameUser) {
            process.owner = entry.owner(callerUser);
            if (entry.status() != ZVPC_OK) {
                return entry.status();
            }
            if (process.owner != Owner::caller && !everyProcess) {
                counts.unreadableUsers += process.owner == Owner::unreadable ? 1 : 0;
                continue;
            }
        }
        process.pathKnown = entry.executablePath(process.path);
        if (entry.status() != ZVPC_OK) {
            return entry.status();
        }
        const std::vector<FileKey>* keys = &executableKey;
        executableKey.clear();
        if (selection.hasFolder && process.chosen && selection.usingFolder && !selection.outdated) {
            if (inspectFirst) {
                inspector->judgeExecutable(process.path, use);
            } else if (const auto inspection = inspector->inspect(pid, process.path, use);
                       inspection != ZVPC_OK) {
                return inspection;
            }
            inspected.insert(pid);
            if (use.gone) {
                continue;
            }
            process.usePath = use.path;
            usePaths = joinUsePaths(use.paths);
            process.usePaths = usePaths;
            keys = &use.keys;
            // Counted by the witness, once the files have spoken.
            takeUses(selection, true, use.uses, use.complete, process, counts);
            if (!process.chosen && !process.uninspected && !everyProcess) {
                continue;
            }
        } else if (underFolder && process.chosen) {
            // Even the caller's own process may be kept from it (one that is not dumpable):
            // counted, unless the folder's files vouch for it.
            process.pathUnreadable = !process.pathKnown && entry.executableDenied();
            bool inside = process.pathKnown && isInside(process.path, folder);
            // A program started through a bind mount of the folder, or from another mount
            // namespace's view of it, runs one of the folder's files under another path.
            if (struct stat information{};
                process.pathKnown &&
                ::fstatat(entryDirectory, procfs::EntryPath(entryName).leaf("exe"), &information,
                          0) == 0) {
                const auto key = FolderTree::keyOf(information);
                if (inspector->folderTree().find(key) != nullptr) {
                    inside = true;
                    executableKey.push_back(key);
                }
            }
            process.chosen = inside;
            if (!process.chosen && !process.pathUnreadable && !everyProcess) {
                continue;
            }
        }
        if (outdated && process.chosen) {
            if (const auto inspection =
                    outdated->inspect(pid, entry.executableTarget(), fields.startTime, stale);
                inspection != ZVPC_OK) {
                return inspection;
            }
            if (stale.gone) {
                continue;
            }
            process.uses = stale.count > 0 ? stale.kinds : 0U;
            process.outdatedCount = stale.count;
            usePaths = joinUsePaths(stale.paths);
            process.usePaths = usePaths;
            process.usePath = stale.paths.empty() ? std::string_view() : stale.paths.front();
            process.chosen = stale.count > 0;
            process.uninspected = !process.chosen && !stale.complete;
            if (!process.chosen && !process.uninspected && !everyProcess) {
                continue;
            }
            // Never closed: what it runs ends with it.
            process.needsReboot = process.chosen && (pid == 1 || isServiceManager(process.path) ||
                                                     entry.startsItsNamespace());
        }
        process.pid = pid;
        process.parentPid = fields.parentProcessId;
        process.startTime = fields.startTime;
        process.name = name;
        process.caller = callers.contains(process.pid, process.startTime);
        if (selection.withUsers) {
            process.user = entry.user();
        }
        if (inspectFirst) {
            inspector->releaseEntry();
        }
        if (!witness.pass(process, *keys)) {
            break;
        }
    }
    if (!witness.asksFiles() || witness.stopped()) {
        witness.finish(nullptr);
        return ZVPC_OK;
    }
    if (const auto read = inspector->folderTree().read(); read != ZVPC_OK) {
        return read;
    }
    FolderFiles files;
    if (const auto asked =
            askFolderFiles(inspector->folderTree(), filesDeadlineOf(selection), files);
        asked != ZVPC_OK) {
        return asked;
    }
    if (const auto asked = explainHolds(witness, files, *inspector, inspected); asked != ZVPC_OK) {
        return asked;
    }
    if (witness.lacksAnyone(files)) {
        askUnexplainedAgain(files, witness.seenFiles());
    }
    witness.finish(&files);
    return ZVPC_OK;
}

zvpc_status identifyFolder(const std::string& folder, std::string& key) {
    std::string resolved;
    if (const auto status = FolderResolver().resolve(folder, resolved); status != ZVPC_OK) {
        return status;
    }
    struct stat information {};
    if (::stat(resolved.c_str(), &information) != 0) {
        return ZVPC_ERROR_FOLDER_NOT_FOUND;
    }
    std::array<char, 2 * 16 + 2> text{};
    auto* end = std::to_chars(text.data(), text.data() + 16,
                              static_cast<std::uint64_t>(information.st_dev), 16)
                    .ptr;
    *end++ = '-';
    end = std::to_chars(end, text.data() + text.size(),
                        static_cast<std::uint64_t>(information.st_ino), 16)
              .ptr;
    key.assign(text.data(), end);
    return ZVPC_OK;
}

bool readParent(std::uint32_t pid, std::uint64_t startedBy, std::string& name, std::string& path) {
    const auto proc = openProcessDirectory();
    if (!proc.isOpen() || pid == 0) {
        return false;
    }
    const PidText pidText(pid);
    std::array<char, statReadLimit> buffer; // NOLINT(*-member-init): filled by the read
    procfs::StatFields fields;
    zvpc_status status = ZVPC_OK;
    if (readStat(proc.get(), pidText.text.data(), buffer, fields, status) != StatRead::read ||
        fields.startTime > startedBy) {
        return false;
    }
    EntryReader entry(proc.get(), pidText.text.data());
    std::string_view exe;
    path.assign(entry.executablePath(exe) ? exe : std::string_view());
    name.assign(entry.fullName(fields.name));
    return true;
}

std::string describeProgram(std::string_view /*path*/) {
    return {};
}

StartClock::StartClock() {
    const auto ticks = ::sysconf(_SC_CLK_TCK);
    std::string stat;
    if (ticks <= 0 || !readWhole("/proc/stat", stat)) {
        return;
    }
    constexpr std::string_view key = "\nbtime ";
    const auto at = stat.find(key);
    if (at == std::string::npos) {
        return;
    }
    const auto* const first = stat.data() + at + key.size();
    std::uint64_t bootSeconds = 0;
    if (std::from_chars(first, stat.data() + stat.size(), bootSeconds).ec == std::errc() &&
        bootSeconds != 0) {
        bootMilliseconds = bootSeconds * 1000U;
        ticksPerSecond = static_cast<std::uint64_t>(ticks);
    }
}

std::uint64_t StartClock::unixMilliseconds(std::uint64_t startTime) const noexcept {
    if (ticksPerSecond == 0) {
        return 0;
    }
    return bootMilliseconds + startTime / ticksPerSecond * 1000U +
           startTime % ticksPerSecond * 1000U / ticksPerSecond;
}

std::string nameOfUser(std::string_view user) {
    uid_t id = 0;
    const auto* const end = user.data() + user.size();
    if (const auto parsed = std::from_chars(user.data(), end, id);
        parsed.ec != std::errc() || parsed.ptr != end) {
        return std::string(user);
    }
    // The database's own suggestion, grown should an entry be longer; beyond a megabyte it is
    // no name a person reads.
    constexpr std::size_t largestBuffer = std::size_t{1} << 20U;
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024, '\0');
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    while ((error = ::getpwuid_r(id, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < largestBuffer) {
        buffer.resize(buffer.size() * 2);
    }
    if (error != 0 || found == nullptr || entry.pw_name == nullptr || entry.pw_name[0] == '\0') {
        return std::string(user);
    }
    return entry.pw_name;
}

HeldProcess::~HeldProcess() {
    release();
}

HeldProcess::Result HeldProcess::take(std::uint32_t pid, std::uint64_t startTime) noexcept {
    const long pidfd = pidfdOpen(pid);
    if (pidfd < 0) {
        if (errno == ESRCH) {
            return Result::gone;
        }
        return readFailure(errno) == ZVPC_ERROR_PROCESS_LIST ? Result::denied : Result::exhausted;
    }
    handle = pidfd;
    processId = pid;

    // The pidfd holds whichever process has the ID now; while it runs the ID stays its own, so
    // its start time read after opening tells whether it is the one that was found. Read by its
    // full path, so that a hold costs one descriptor more only for this moment.
    constexpr std::string_view prefix = "/proc/";
    std::array<char, prefix.size() + procfs::maxPidDigits + sizeof("/stat")> statPath{};
    prefix.copy(statPath.data(), prefix.size());
    const auto* const pidEnd =
        std::to_chars(statPath.data() + prefix.size(), statPath.data() + statPath.size(), pid).ptr;
    std::string_view("/stat").copy(statPath.data() + (pidEnd - statPath.data()), 5);
    std::array<char, statReadLimit> buffer; // NOLINT(*-member-init): filled by the read
    procfs::StatFields fields;
    zvpc_status status = ZVPC_OK;
    const auto read = readStatFile(AT_FDCWD, statPath.data(), buffer, fields, status);
    if (read == StatRead::read && fields.startTime == startTime &&
        procfs::isRunningProgram(fields) && !hasEnded()) {
        return Result::done;
    }
    release();
    if (read != StatRead::failed) {
        return Result::gone;
    }
    return status == ZVPC_ERROR_PROCESS_LIST ? Result::denied : Result::exhausted;
}

void HeldProcess::release() noexcept {
    if (handle >= 0) {
        ::close(static_cast<int>(handle));
        handle = -1;
    }
}

// Every Linux process can be sent SIGTERM.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static): not so on every platform
bool HeldProcess::hasPoliteWay() const noexcept {
    return true;
}

std::vector<HeldProcess::Result> HeldProcess::askToClose(const std::vector<HeldProcess*>& processes,
                                                         Clock::time_point /*until*/) {
    std::vector<Result> results;
    results.reserve(processes.size());
    for (const auto* process : processes) {
        results.push_back(sendSignal(process->handle, SIGTERM));
    }
    return results;
}

// SIGTERM is the one request.
std::vector<HeldProcess::Result> HeldProcess::askAgain(const std::vector<HeldProcess*>& processes,
                                                       Clock::time_point /*until*/) {
    std::vector<Result> results(processes.size(), Result::done);
    return results;
}

HeldProcess::Result HeldProcess::end() const noexcept {
    return sendSignal(handle, SIGKILL);
}

bool HeldProcess::hasEnded() const noexcept {
    pollfd readable{static_cast<int>(handle), POLLIN, 0};
    return ::poll(&readable, 1, 0) == 1 && (readable.revents & POLLIN) != 0;
}

namespace {

// Polls the pidfds until one (or, with untilAll, each) has become readable, which it does when
// its process ends, or the deadline passes.
void pollUntil(std::vector<pollfd>& pending, Clock::time_point deadline, bool untilAll) {
    while (!pending.empty()) {
        const auto now = Clock::now();
        if (now >= deadline) {
            return;
        }
        // Rounded up, so that the wait never ends just before the deadline.
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        const int timeout = static_cast<int>(std::min<long long>(remaining, INT_MAX));
        const int ready = ::poll(pending.data(), pending.size(), timeout);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0 || (ready > 0 && !untilAll)) {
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

} // namespace

void HeldProcess::waitForAny(const std::vector<HeldProcess*>& processes,
                             Clock::time_point deadline) {
    std::vector<pollfd> pending;
    pending.reserve(processes.size());
    for (const auto* process : processes) {
        pending.push_back({static_cast<int>(process->handle), POLLIN, 0});
    }
    pollUntil(pending, deadline, false);
}

void HeldProcess::waitForAll(const std::vector<HeldProcess*>& processes,
                             Clock::time_point deadline) {
    std::vector<pollfd> pending;
    pending.reserve(processes.size());
    for (const auto* process : processes) {
        pending.push_back({static_cast<int>(process->handle), POLLIN, 0});
    }
    pollUntil(pending, deadline, true);
}

} // namespace zv::processcontrol
