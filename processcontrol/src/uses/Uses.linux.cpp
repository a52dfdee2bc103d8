#include "uses/Uses.h"

#include "files/FolderTree.linux.h"
#include "system/ProcmapQuery.linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <procfs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace zv::processcontrol {
namespace {

namespace procfs = install::platformutil::procfs;

enum class Failure { none, gone, denied, fatal };

// What a failed read of one of the process's entries means.
Failure classify(int error, zvpc_status& status) noexcept {
    switch (error) {
    case ENOENT:
    case ESRCH:
        return Failure::gone;
    case EMFILE:
    case ENFILE:
        status = ZVPC_ERROR_OUT_OF_DESCRIPTORS;
        return Failure::fatal;
    case ENOMEM:
        status = ZVPC_ERROR_OUT_OF_MEMORY;
        return Failure::fatal;
    default:
        // EACCES and EPERM: another user's process, or one that ptrace may not reach.
        return Failure::denied;
    }
}

// "PREFIX/leaf" for the leaves this file reads, where PREFIX is a process ID (or "PID/task/TID")
// below /proc, or ".." or "." below a descriptor of the process's own entry.
class ProcessPath {
public:
    explicit ProcessPath(std::string_view prefix) noexcept : prefixLength(prefix.size()) {
        prefix.copy(text.data(), prefix.size());
        text[prefixLength] = '/';
    }
    const char* leaf(std::string_view name) noexcept {
        name.copy(text.data() + prefixLength + 1, name.size());
        text[prefixLength + 1 + name.size()] = '\0';
        return text.data();
    }

private:
    std::size_t prefixLength = 0;
    std::array<char, 2 * procfs::maxPidDigits + sizeof("/task//maps")> text{};
};

// The fd folder of one of the process's threads that still runs, below /proc.
procfs::FileDescriptor openLiveThreadFiles(int proc, const char* pid) {
    std::string tasks(pid);
    tasks += "/task";
    procfs::FileDescriptor listing(
        ::openat(proc, tasks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.isOpen()) {
        return procfs::FileDescriptor(-1);
    }
    // On the heap: its directory buffer is 32 KiB.
    const auto threads = std::make_unique<procfs::ProcessDirectory>(std::move(listing));
    if (!threads->rewind()) {
        return procfs::FileDescriptor(-1);
    }
    for (const char* thread = threads->nextPid(); thread != nullptr; thread = threads->nextPid()) {
        if (std::strcmp(thread, pid) == 0) {
            continue;
        }
        procfs::FileDescriptor files(::openat(threads->descriptor(),
                                              (std::string(thread) + "/fd").c_str(),
                                              O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (files.isOpen()) {
            return files;
        }
    }
    return procfs::FileDescriptor(-1);
}

} // namespace

bool isInside(NativeView path, NativeView folder) noexcept {
    if (folder == "/") {
        return path.size() > 1 && path.front() == '/';
    }
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// Not cleared: only what a read stored is looked at.
struct UseInspector::State { // NOLINT(*-member-init)
    // NOLINTNEXTLINE(*-member-init): the buffers are filled by the reads before they are read.
    explicit State(const std::string& folder) : tree(folder) {}

    procfs::FileDescriptor proc{-1};
    FolderTree tree;
    std::string maps;
    std::array<char, PATH_MAX> link;
    alignas(8) std::array<char, 4096> entries;
    // Mapped files that are not in the tree, by identity, with their path when it lies inside
    // the folder (a removed file, or one the tree could not reach), so that the kernel writes
    // out the name of each shared library once per call.
    std::unordered_map<FileKey, std::string, FileKeyHash> mappedOutside;
    bool mapQueryWorks = true;

    // The examined process: its fd folder (entryPrefix ".."), else its own folder below /proc
    // ("."), else nothing (its ID).
    procfs::FileDescriptor entry{-1};
    std::array<char, procfs::maxPidDigits + 1> entryPrefix;
    // The first path found of each kind, and the folder's files it maps: its executable, or
    // modules, which only the executable's identity tells apart.
    std::string workingFolderPath;
    std::string rootPath;
    std::string filePath;
    std::vector<std::pair<const std::string*, FileKey>> mappedInside;
    // A live thread's fd folder, for a process whose first thread has ended.
    procfs::FileDescriptor thread{-1};
    // The examined process's executable by identity, which names it whichever mount it was
    // started through; its path inside the folder, when it is one of the folder's files. Read
    // only for a process that uses something of the folder.
    bool executableRead = false;
    bool executableKnown = false;
    FileKey executable;
    const std::string* executableInside = nullptr;
};

UseInspector::UseInspector(NativePath resolvedFolder)
    : folder(std::move(resolvedFolder)), state(std::make_unique<State>(folder)) {}

FolderTree& UseInspector::folderTree() noexcept {
    return state->tree;
}

UseInspector::~UseInspector() = default;

zvpc_status UseInspector::inspect(std::uint32_t pid, NativeView executable, FolderUse& use) {
    const auto status = examine(pid, use);
    if (status == ZVPC_OK && !use.gone) {
        judgeExecutable(executable, use);
    }
    releaseEntry();
    return status;
}

int UseInspector::entryDirectory() const noexcept {
    return state->entry.isOpen() ? state->entry.get() : state->proc.get();
}

const char* UseInspector::entryName() const noexcept {
    return state->entryPrefix.data();
}

void UseInspector::releaseEntry() noexcept {
    state->entry = procfs::FileDescriptor(-1);
    state->thread = procfs::FileDescriptor(-1);
}

void UseInspector::judgeExecutable(NativeView executable, FolderUse& use) {
    auto& shared = *state;
    if (!shared.executableRead) {
        shared.executableRead = true;
        const int at = shared.thread.isOpen() ? shared.thread.get() : entryDirectory();
        struct stat information {};
        if (::fstatat(at, ProcessPath(shared.entryPrefix.data()).leaf("exe"), &information, 0) ==
            0) {
            shared.executableKnown = true;
            shared.executable = FolderTree::keyOf(information);
            shared.executableInside = shared.tree.find(shared.executable);
            if (shared.executableInside != nullptr &&
                std::find(use.keys.begin(), use.keys.end(), shared.executable) == use.keys.end()) {
                use.keys.push_back(shared.executable);
                use.paths.push_back(*shared.executableInside);
            }
        }
    }
    use.uses &= ~static_cast<std::uint32_t>(ZVPC_USES_MODULE);
    // The executable's own mappings are not a module of it.
    const std::string* module = nullptr;
    for (const auto& [mapped, key] : shared.mappedInside) {
        const bool isExecutable =
            shared.executableKnown ? key == shared.executable : *mapped == executable;
        if (!isExecutable) {
            use.uses |= ZVPC_USES_MODULE;
            module = module != nullptr ? module : mapped;
        }
    }
    // A program started through a bind mount of the folder, or from another mount namespace's
    // view of it, runs one of the folder's files under a path outside it.
    const bool inside = !executable.empty() && isInside(executable, folder);
    if (executable.empty() && shared.executableInside == nullptr) {
        use.complete = false;
    } else if (inside || shared.executableInside != nullptr) {
        use.uses |= ZVPC_USES_EXECUTABLE;
    }
    // The path reported is the first of these that the process uses.
    if ((use.uses & ZVPC_USES_EXECUTABLE) != 0) {
        if (inside) {
            use.path.assign(executable);
        } else {
            use.path = *shared.executableInside;
        }
    } else if ((use.uses & ZVPC_USES_WORKING_FOLDER) != 0) {
        use.path = shared.workingFolderPath;
    } else if ((use.uses & ZVPC_USES_ROOT) != 0) {
        use.path = shared.rootPath;
    } else if ((use.uses & ZVPC_USES_FILE) != 0) {
        use.path = shared.filePath;
    } else if (module != nullptr) {
        use.path = *module;
    }
    // The one path first, then the others.
    if (!use.path.empty()) {
        const auto first = std::find(use.paths.begin(), use.paths.end(), use.path);
        if (first == use.paths.end()) {
            use.paths.insert(use.paths.begin(), use.path);
        } else {
            std::rotate(use.paths.begin(), first, first + 1);
        }
    }
}

zvpc_status UseInspector::examine(std::uint32_t pid, FolderUse& use) {
    use = FolderUse();
    auto& shared = *state;
    shared.entry = procfs::FileDescriptor(-1);
    shared.mappedInside.clear();
    shared.thread = procfs::FileDescriptor(-1);
    shared.executableRead = false;
    shared.executableKnown = false;
    shared.executableInside = nullptr;
    if (!shared.proc.isOpen()) {
        shared.proc = procfs::FileDescriptor(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!shared.proc.isOpen()) {
            return errno == EMFILE || errno == ENFILE ? ZVPC_ERROR_OUT_OF_DESCRIPTORS
                                                      : ZVPC_ERROR_PROCESS_LIST;
        }
        if (const auto status = shared.tree.read(); status != ZVPC_OK) {
            shared.proc = procfs::FileDescriptor(-1);
            return status;
        }
    }
    zvpc_status status = ZVPC_OK;
    // Records one use; the first path found of each kind is kept, and every file of the folder
    // it uses is listed once.
    const auto listed = [&](std::string_view path, const FileKey* key) {
        if (key != nullptr) {
            if (std::find(use.keys.begin(), use.keys.end(), *key) != use.keys.end()) {
                return;
            }
            use.keys.push_back(*key);
        } else if (std::find(use.paths.begin(), use.paths.end(), path) != use.paths.end()) {
            return;
        }
        use.paths.emplace_back(path);
    };
    const auto found = [&](std::uint32_t kind, std::string_view path, const FileKey* key) {
        auto& kept = kind == ZVPC_USES_WORKING_FOLDER ? shared.workingFolderPath
                     : kind == ZVPC_USES_ROOT         ? shared.rootPath
                                                      : shared.filePath;
        if ((use.uses & kind) == 0) {
            kept.assign(path);
        }
        use.uses |= kind;
        listed(path, key);
    };
    std::array<char, procfs::maxPidDigits + 1> pidText{};
    std::to_chars(pidText.data(), pidText.data() + procfs::maxPidDigits, pid);
    // Where the process's leaves are read: below /proc by its ID until its own folder is open.
    int at = shared.proc.get();
    const char* prefix = pidText.data();
    // Whether the process runs on after its first thread ended: then what /proc shows of it
    // through that thread (working folder, root, descriptors, mappings) is gone, though its
    // other threads may use them all.
    const auto runsOn = [&] {
        std::array<char, 1024> text; // NOLINT(*-member-init): filled by the read
        procfs::StatFields fields;
        const auto length =
            procfs::readOnce(at, ProcessPath(prefix).leaf("stat"), text.data(), text.size());
        return length > 0 &&
               procfs::parseStat(std::string_view(text.data(), static_cast<std::size_t>(length)),
                                 fields) &&
               procfs::isRunningProgram(fields);
    };
    // Gone ends the inspection; a denied read leaves it incomplete, and so does one of a
    // process that runs on without its first thread.
    const auto failed = [&](int error) {
        auto failure = classify(error, status);
        if (failure == Failure::gone && runsOn()) {
            use.complete = false;
            return true;
        }
        use.gone = use.gone || failure == Failure::gone;
        use.complete = use.complete && failure != Failure::denied;
        return failure == Failure::fatal || failure == Failure::gone;
    };
    const auto linkOf = [&](int directory, const char* name) {
        const auto length = ::readlinkat(directory, name, shared.link.data(), shared.link.size());
        return length > 0 && static_cast<std::size_t>(length) < shared.link.size()
                   ? std::string_view(shared.link.data(), static_cast<std::size_t>(length))
                   : std::string_view();
    };
    // Whether what the link at name leads to is one of the folder's files: by its identity, or,
    // for a removed file (which has left the tree) or one the tree could not reach, by the path
    // the kernel gives. A path the kernel cannot write out leaves the inspection incomplete.
    const auto judge = [&](int directory, const char* name, const struct stat& information,
                           std::uint32_t kind) {
        const auto key = FolderTree::keyOf(information);
        if (const auto* path = shared.tree.find(key)) {
            found(kind, *path, &key);
            return;
        }
        if (information.st_nlink > 0 && shared.tree.isComplete()) {
            return;
        }
        const auto target = linkOf(directory, name);
        if (target.empty()) {
            use.complete = use.complete && errno == ENOENT;
            return;
        }
        const auto path = procfs::withoutDeletedMark(target);
        if (isInside(path, folder) || path == folder) {
            found(kind, path, nullptr);
        }
    };

    // Everything is read below the process's fd folder: once the process ends, a lookup below
    // it fails, even when another process has taken the ID meanwhile. Where the caller may not
    // list it, below the process's own folder.
    ProcessPath byId(pidText.data());
    shared.entry = procfs::FileDescriptor(
        ::openat(shared.proc.get(), byId.leaf("fd"), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const bool listable = shared.entry.isOpen();
    shared.entryPrefix = {'.', '.'};
    if (!listable) {
        if (failed(errno)) {
            return status;
        }
        shared.entry = procfs::FileDescriptor(
            ::openat(shared.proc.get(), pidText.data(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        shared.entryPrefix = {'.'};
        if (!shared.entry.isOpen()) {
            shared.entryPrefix = pidText;
            if (failed(errno)) {
                return status;
            }
        }
    }
    at = entryDirectory();
    prefix = shared.entryPrefix.data();
    ProcessPath path(prefix);
    // A program whose first thread has ended shows nothing through it (its descriptors list as
    // none, its working folder is gone), but all it uses through one of its other threads, as
    // its working folder tells. Only what it uses is read through the thread: the walk goes on
    // reading the process's own entry, whose stat names the process, not the thread.
    for (const auto& [leaf, kind] :
         {std::pair{"cwd", ZVPC_USES_WORKING_FOLDER}, std::pair{"root", ZVPC_USES_ROOT}}) {
        struct stat information {};
        int read = ::fstatat(at, path.leaf(leaf), &information, 0);
        if (read != 0 && errno == ENOENT && listable && !shared.thread.isOpen() && runsOn()) {
            shared.thread = openLiveThreadFiles(shared.proc.get(), pidText.data());
            if (shared.thread.isOpen()) {
                at = shared.thread.get();
                read = ::fstatat(at, path.leaf(leaf), &information, 0);
            }
        }
        if (read != 0) {
            if (failed(errno)) {
                return status;
            }
        } else {
            judge(at, path.leaf(leaf), information, kind);
        }
    }
    const int files = shared.thread.isOpen() ? shared.thread.get() : shared.entry.get();

    // Open files, each by what its descriptor leads to: a pipe or socket is none of the
    // folder's, a FIFO inside it is, and a descriptor closed meanwhile is simply not used any
    // more.
    for (; listable;) {
        const auto count = ::getdents64(files, shared.entries.data(), shared.entries.size());
        if (count <= 0) {
            if (count < 0 && failed(errno)) {
                return status;
            }
            break;
        }
        for (std::size_t offset = 0; offset < static_cast<std::size_t>(count);) {
            unsigned short recordLength = 0;
            std::memcpy(&recordLength,
                        shared.entries.data() + offset + offsetof(dirent64, d_reclen),
                        sizeof recordLength);
            const char* name = shared.entries.data() + offset + offsetof(dirent64, d_name);
            if (recordLength == 0) {
                break;
            }
            offset += recordLength;
            struct stat fileStatus {};
            if (name[0] < '0' || name[0] > '9' || ::fstatat(files, name, &fileStatus, 0) != 0) {
                continue;
            }
            judge(files, name, fileStatus, ZVPC_USES_FILE);
        }
    }

    const procfs::FileDescriptor maps(::openat(at, path.leaf("maps"), O_RDONLY | O_CLOEXEC));
    if (!maps.isOpen()) {
        failed(errno);
        return status;
    }
    // A mapped file of the folder is its executable or a module, which judgeExecutable tells.
    const auto mapsInside = [&](const std::string& inside, FileKey file) {
        use.uses |= ZVPC_USES_MODULE;
        if (std::none_of(shared.mappedInside.begin(), shared.mappedInside.end(),
                         [&](const auto& mapped) { return mapped.first == &inside; })) {
            shared.mappedInside.emplace_back(&inside, file);
            listed(inside, &file);
        }
    };
    // A mapped file that is not in the tree is judged by its path once per call.
    const auto judgeMapping = [&](FileKey file, auto&& readPath) {
        if (const auto* inside = shared.tree.find(file)) {
            mapsInside(*inside, file);
            return;
        }
        auto known = shared.mappedOutside.find(file);
        if (known == shared.mappedOutside.end()) {
            const auto mapped = procfs::withoutDeletedMark(readPath());
            const bool inside = isInside(mapped, folder);
            known = shared.mappedOutside.emplace(file, inside ? std::string(mapped) : std::string())
                        .first;
        }
        if (!known->second.empty()) {
            mapsInside(known->second, file);
        }
    };
    if (shared.mapQueryWorks) {
        ProcmapQuery query{};
        for (std::uint64_t address = 0;;) {
            query = ProcmapQuery{};
            query.size = sizeof query;
            query.queryFlags = coveringOrNextMapping | fileBackedMapping;
            query.queryAddress = address;
            if (::ioctl(maps.get(), procmapQueryRequest, &query) != 0) {
                break;
            }
            address = query.vmaEnd;
            const FileKey file{
                static_cast<std::uint64_t>(makedev(query.deviceMajor, query.deviceMinor)),
                query.inode};
            judgeMapping(file, [&]() -> std::string_view {
                ProcmapQuery named = query;
                named.queryAddress = query.vmaStart;
                named.vmaNameSize = static_cast<std::uint32_t>(shared.link.size());
                // NOLINTNEXTLINE(*-reinterpret-cast): the kernel takes the buffer as a number
                named.vmaNameAddress = reinterpret_cast<std::uintptr_t>(shared.link.data());
                if (::ioctl(maps.get(), procmapQueryRequest, &named) != 0 ||
                    named.vmaNameSize == 0) {
                    return {};
                }
                return {shared.link.data(), named.vmaNameSize - 1};
            });
        }
        const int error = errno;
        if (error == ENOENT) {
            return status; // past the last mapping
        }
        if (error != ENOTTY && error != EINVAL) {
            failed(error);
            return status;
        }
        shared.mapQueryWorks = false; // an older kernel: its text form below
    }

    // The text form: address perms offset device inode, then blanks, then the path.
    shared.maps.clear();
    constexpr std::size_t chunk = 65536;
    for (;;) {
        const auto used = shared.maps.size();
        shared.maps.resize(used + chunk);
        const auto count = ::read(maps.get(), shared.maps.data() + used, chunk);
        shared.maps.resize(used + static_cast<std::size_t>(count > 0 ? count : 0));
        if (count < 0) {
            failed(errno);
            return status;
        }
        if (count == 0) {
            break;
        }
    }
    std::string_view text(shared.maps);
    while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        std::array<std::string_view, 5> fields;
        for (auto& field : fields) {
            const auto blank = std::min(line.find(' '), line.size());
            field = line.substr(0, blank);
            line.remove_prefix(blank);
            line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
        }
        if (line.empty() || line.front() != '/') {
            continue;
        }
        const auto colon = fields[3].find(':');
        unsigned major = 0;
        unsigned minor = 0;
        std::uint64_t inode = 0;
        if (colon != std::string_view::npos) {
            std::from_chars(fields[3].data(), fields[3].data() + colon, major, 16);
            std::from_chars(fields[3].data() + colon + 1, fields[3].data() + fields[3].size(),
                            minor, 16);
        }
        std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), inode);
        judgeMapping(FileKey{static_cast<std::uint64_t>(makedev(major, minor)), inode},
                     [&] { return line; });
    }
    return status;
}

} // namespace zv::processcontrol
