// A file is outdated when the kernel marks its mapping as removed from its place (" (deleted)":
// the name it was mapped by no longer links it) and that name, looked up in the process's own
// root, does not name the very file again. Only the executable and the mappings that may run code
// count: a data mapping or an open descriptor of a deleted file is what a program does with its
// own temporary files, never what an update leaves behind.

#include "uses/Outdated.h"

#include "files/FolderProbe.h"
#include "system/ProcmapQuery.linux.h"
#include "uses/Uses.h"

#include <dirent.h>
#include <fcntl.h>
#include <procfs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>
#include <linux/openat2.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv::processcontrol {
namespace {

namespace procfs = install::platformutil::procfs;

constexpr std::string_view deletedMark = " (deleted)";

bool isMarkedRemoved(std::string_view name) noexcept {
    return name.size() > deletedMark.size() &&
           name.substr(name.size() - deletedMark.size()) == deletedMark;
}

// The kernel's names of memory that no path names, on file systems of its own that no stat of a
// memfd of ours reaches: huge pages, and SysV segments on them.
bool isMemoryName(std::string_view path) noexcept {
    return path.rfind("/memfd:", 0) == 0 || path.rfind("/SYSV", 0) == 0 || path == "/anon_hugepage";
}

FileKey keyOf(const struct stat& information) noexcept {
    return {static_cast<std::uint64_t>(information.st_dev),
            static_cast<std::uint64_t>(information.st_ino)};
}

// What a path names now, against the file a process runs.
enum class AtPath : std::uint8_t { same, other, none, unknown };

zvpc_status fatalFor(int error) noexcept {
    switch (error) {
    case EMFILE:
    case ENFILE:
        return ZVPC_ERROR_OUT_OF_DESCRIPTORS;
    case ENOMEM:
        return ZVPC_ERROR_OUT_OF_MEMORY;
    default:
        return ZVPC_OK;
    }
}

// "PREFIX/leaf" below /proc, where PREFIX is a process's ID, or "PID/task/TID" for one of its
// threads.
class EntryPaths {
public:
    explicit EntryPaths(std::string_view prefix) noexcept : prefixLength(prefix.size()) {
        prefix.copy(text.data(), prefix.size());
        text[prefixLength] = '/';
    }

    // name is at most as long as "map_files/START-END".
    const char* leaf(std::string_view name) noexcept {
        name = name.substr(0, text.size() - prefixLength - 2);
        name.copy(text.data() + prefixLength + 1, name.size());
        text[prefixLength + 1 + name.size()] = '\0';
        return text.data();
    }

private:
    std::size_t prefixLength = 0;
    static constexpr std::size_t mappingLength = 2 * 16 + 1;
    std::array<char, 2 * procfs::maxPidDigits + sizeof("/task//map_files/") + mappingLength> text{};
};

// "PID/task/TID" of one of the process's threads other than its first, or empty.
std::string liveThread(int proc, const char* pid) {
    const std::string tasks = std::string(pid) + "/task";
    procfs::FileDescriptor listing(
        ::openat(proc, tasks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.isOpen()) {
        return {};
    }
    // On the heap: its directory buffer is 32 KiB.
    const auto threads = std::make_unique<procfs::ProcessDirectory>(std::move(listing));
    if (!threads->rewind()) {
        return {};
    }
    for (const char* thread = threads->nextPid(); thread != nullptr; thread = threads->nextPid()) {
        if (std::strcmp(thread, pid) != 0) {
            return tasks + '/' + thread;
        }
    }
    return {};
}

// "START-END" as map_files names a mapping.
std::string mappingName(std::uint64_t start, std::uint64_t end) {
    std::array<char, 2 * 16 + 2> text{};
    auto* at = std::to_chars(text.data(), text.data() + 16, start, 16).ptr;
    *at++ = '-';
    at = std::to_chars(at, text.data() + text.size(), end, 16).ptr;
    return {text.data(), at};
}

} // namespace

// NOLINTNEXTLINE(*-member-init): its buffer is filled by each read before it is read
struct OutdatedInspector::State {
    procfs::FileDescriptor proc{-1};
    procfs::FileDescriptor ownRoot{-1};
    bool ownNamespaceRead = false;
    bool ownNamespaceKnown = false;
    FileKey ownNamespace;
    // Where memfds, SysV shared memory and shared anonymous mappings live: one of ours tells.
    bool memoryDeviceRead = false;
    bool memoryDeviceKnown = false;
    std::uint64_t memoryDevice = 0;
    bool mapQueryWorks = true;
    // The wall clock's time at boot and one clock tick, in nanoseconds, read once.
    bool clockRead = false;
    long long bootNs = 0;
    long long tickNs = 0;
    std::array<char, PATH_MAX> name;
    std::string maps;
    std::string lookedUp;

    // The examined process: its root, once a lookup needs it, and the files judged so far.
    bool rootOpened = false;
    procfs::FileDescriptor root{-1};
    std::vector<FileKey> judged;
    // The folder's own identity, read once.
    static constexpr std::size_t maxDepth = 4096;
    bool folderRead = false;
    bool folderKnown = false;
    FileKey folderKey;

    bool isMemory(std::uint64_t device, std::string_view path) {
        if (!memoryDeviceRead) {
            memoryDeviceRead = true;
            const procfs::FileDescriptor memory(::memfd_create("zvpc", MFD_CLOEXEC));
            struct stat information {};
            if (memory.isOpen() && ::fstat(memory.get(), &information) == 0) {
                memoryDeviceKnown = true;
                memoryDevice = static_cast<std::uint64_t>(information.st_dev);
            }
        }
        return (memoryDeviceKnown && device == memoryDevice) || isMemoryName(path);
    }

    // The root that the kernel's paths of the process are relative to: the caller's own for a
    // process of the caller's mount namespace (a chrooted one included, whose paths the kernel
    // gives from the caller's root), else the process's root. Invalid when it cannot be opened.
    int rootOf(EntryPaths& paths, zvpc_status& status) {
        if (rootOpened) {
            return root.isOpen() ? root.get() : ownRoot.get();
        }
        rootOpened = true;
        if (!ownNamespaceRead) {
            ownNamespaceRead = true;
            struct stat own {};
            ownNamespaceKnown = ::stat("/proc/self/ns/mnt", &own) == 0;
            ownNamespace = keyOf(own);
        }
        struct stat theirs {};
        if (ownNamespaceKnown && ::fstatat(proc.get(), paths.leaf("ns/mnt"), &theirs, 0) == 0 &&
            keyOf(theirs) == ownNamespace) {
            if (!ownRoot.isOpen()) {
                ownRoot = procfs::FileDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                status = ownRoot.isOpen() ? status : fatalFor(errno);
            }
            return ownRoot.get();
        }
        root = procfs::FileDescriptor(
            ::openat(proc.get(), paths.leaf("root"), O_PATH | O_DIRECTORY | O_CLOEXEC));
        status = root.isOpen() ? status : fatalFor(errno);
        return root.get();
    }

    // What path names below the process's root, absolute links taken as the process takes them.
    AtPath lookUp(EntryPaths& paths, std::string_view path, FileKey file, zvpc_status& status) {
        const int at = rootOf(paths, status);
        if (at < 0) {
            return AtPath::unknown;
        }
        lookedUp.assign(path.substr(std::min(path.find_first_not_of('/'), path.size())));
        if (lookedUp.empty()) {
            lookedUp = ".";
        }
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
        struct stat information {};
        const procfs::FileDescriptor found(
            static_cast<int>(::syscall(SYS_openat2, at, lookedUp.c_str(), &how, sizeof how)));
        int looked = found.isOpen() ? ::fstat(found.get(), &information) : -1;
        // Before Linux 5.6, as the caller's own lookup would go.
        if (!found.isOpen() && errno == ENOSYS) {
            looked = ::fstatat(at, lookedUp.c_str(), &information, 0);
        }
        if (looked == 0) {
            return keyOf(information) == file ? AtPath::same : AtPath::other;
        }
        if (errno == ENOENT || errno == ENOTDIR) {
            return AtPath::none;
        }
        status = fatalFor(errno);
        return AtPath::unknown;
    }

    // Whether the folder that holds path, below the process's root, is the folder or lies inside
    // it, by identity: a bind mount of the folder, or another mount namespace's view of it, names
    // it by another path.
    bool isInsideByIdentity(EntryPaths& paths, std::string_view path, NativeView resolvedFolder,
                            zvpc_status& status) {
        if (!folderRead) {
            folderRead = true;
            struct stat information {};
            folderKnown = ::stat(std::string(resolvedFolder).c_str(), &information) == 0;
            folderKey = keyOf(information);
        }
        const auto slash = path.rfind('/');
        const int at = folderKnown && slash != std::string_view::npos ? rootOf(paths, status) : -1;
        if (at < 0) {
            return false;
        }
        lookedUp.assign(path.substr(0, slash));
        lookedUp.erase(0, std::min(lookedUp.find_first_not_of('/'), lookedUp.size()));
        if (lookedUp.empty()) {
            lookedUp = ".";
        }
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
        procfs::FileDescriptor level(
            static_cast<int>(::syscall(SYS_openat2, at, lookedUp.c_str(), &how, sizeof how)));
        // Up through the parents to the top, whose parent is itself.
        FileKey below{};
        for (std::size_t depth = 0; level.isOpen() && depth < maxDepth; ++depth) {
            struct stat information {};
            if (::fstat(level.get(), &information) != 0) {
                return false;
            }
            const auto key = keyOf(information);
            if (key == folderKey) {
                return true;
            }
            if (depth > 0 && key == below) {
                return false;
            }
            below = key;
            level = procfs::FileDescriptor(
                ::openat(level.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
        return false;
    }

    // Whether the removed file that a process maps at start-end is one it wrote itself once it
    // had started: only a caller that may open map_files can read its times. The start, in clock
    // ticks since boot, is cut to the tick: a file changed a tick after it is surely the process's.
    bool isOwnFile(EntryPaths& paths, std::uint64_t start, std::uint64_t end,
                   std::uint64_t startTime) {
        if (!clockRead) {
            clockRead = true;
            timespec now{};
            timespec sinceBoot{};
            const long ticks = ::sysconf(_SC_CLK_TCK);
            if (ticks > 0 && ::clock_gettime(CLOCK_REALTIME, &now) == 0 &&
                ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) == 0) {
                bootNs = nanoseconds(now) - nanoseconds(sinceBoot);
                tickNs = 1000000000 / ticks;
            }
        }
        struct stat information {};
        const auto leaf = "map_files/" + mappingName(start, end);
        if (tickNs == 0 || ::fstatat(proc.get(), paths.leaf(leaf), &information, 0) != 0) {
            return false;
        }
        const auto startedNs = bootNs + static_cast<long long>(startTime) * tickNs;
        return nanoseconds(information.st_mtim) >= startedNs + tickNs;
    }

    static long long nanoseconds(const timespec& time) noexcept {
        return static_cast<long long>(time.tv_sec) * 1000000000 + time.tv_nsec;
    }
};

// One process's inspection, through its own entry or, once its first thread has ended and taken
// its memory's view with it, through one of its threads that still runs.
class OutdatedInspector::Examination {
public:
    Examination(State& inspector, NativeView resolvedFolder, NativeView executablePath,
                std::uint64_t started, OutdatedFiles& found)
        : shared(inspector), folder(resolvedFolder), executable(executablePath), startTime(started),
          files(found) {}

    // False when the entry shows no memory at all: its first thread has ended.
    bool through(std::string_view prefix) {
        EntryPaths paths(prefix);
        shared.rootOpened = false;
        shared.root = procfs::FileDescriptor(-1);
        shared.judged.clear();
        files = OutdatedFiles();
        const procfs::FileDescriptor maps(
            ::openat(shared.proc.get(), paths.leaf("maps"), O_RDONLY | O_CLOEXEC));
        if (!maps.isOpen()) {
            failed(errno);
            return true;
        }
        bool any = false;
        if (!(shared.mapQueryWorks ? query(paths, maps.get(), any)
                                   : readText(paths, maps.get(), any))) {
            return true;
        }
        if (!any) {
            return false;
        }
        if (executable.empty()) {
            files.complete = false;
        } else if (isMarkedRemoved(executable)) {
            struct stat running {};
            if (::fstatat(shared.proc.get(), paths.leaf("exe"), &running, 0) != 0) {
                failed(errno);
                return true;
            }
            judge(paths, ZVPC_USES_EXECUTABLE, executable, keyOf(running), 0, 0);
        }
        return true;
    }

    [[nodiscard]] zvpc_status status() const noexcept { return result; }

private:
    // A read that failed: the process ended, or could not be read (another user's), or the
    // caller ran out of descriptors.
    void failed(int error) noexcept {
        result = fatalFor(error);
        files.gone = error == ENOENT || error == ESRCH;
        files.complete = false;
    }

    void add(std::uint32_t kind, std::string_view path) {
        files.kinds |= kind;
        ++files.count;
        if (kind == ZVPC_USES_EXECUTABLE) {
            files.paths.emplace(files.paths.begin(), path);
            files.paths.resize(std::min<std::size_t>(files.paths.size(), ZVPC_OUTDATED_PATHS_MAX));
        } else if (files.paths.size() < ZVPC_OUTDATED_PATHS_MAX) {
            files.paths.emplace_back(path);
        }
    }

    // A file that left its place, by the kernel's name for it: outdated unless that name names it
    // again (so does the whole name, should " (deleted)" be part of it). A removed file is the
    // program's own when it wrote it after it started.
    void judge(EntryPaths& paths, std::uint32_t kind, std::string_view name, FileKey file,
               std::uint64_t start, std::uint64_t end) {
        const auto path = name.substr(0, name.size() - deletedMark.size());
        if (path.empty() || path.front() != '/' || shared.isMemory(file.device, path) ||
            std::find(shared.judged.begin(), shared.judged.end(), file) != shared.judged.end()) {
            return;
        }
        if (!folder.empty() && !isInside(path, folder) &&
            !shared.isInsideByIdentity(paths, path, folder, result)) {
            return;
        }
        shared.judged.push_back(file);
        const auto now = shared.lookUp(paths, path, file, result);
        if (now == AtPath::same || (now != AtPath::unknown && result == ZVPC_OK &&
                                    shared.lookUp(paths, name, file, result) == AtPath::same)) {
            return;
        }
        if (now == AtPath::none && kind == ZVPC_USES_MODULE &&
            shared.isOwnFile(paths, start, end, startTime)) {
            return;
        }
        add(kind, path);
    }

    // One mapping that may run code; a mapping of the executable's own is judged with it.
    bool mapped(EntryPaths& paths, std::string_view name, FileKey file, std::uint64_t start,
                std::uint64_t end) {
        if (name != executable && isMarkedRemoved(name)) {
            judge(paths, ZVPC_USES_MODULE, name, file, start, end);
        }
        return result == ZVPC_OK;
    }

    // Through the binary query; false when the inspection ends here. An older kernel, which has
    // none, is read in the text form instead.
    bool query(EntryPaths& paths, int maps, bool& any) {
        for (std::uint64_t address = 0;;) {
            ProcmapQuery query{};
            query.size = sizeof query;
            query.queryFlags = coveringOrNextMapping | fileBackedMapping | executableMapping;
            query.queryAddress = address;
            query.vmaNameSize = static_cast<std::uint32_t>(shared.name.size());
            // NOLINTNEXTLINE(*-reinterpret-cast): the kernel takes the buffer as a number
            query.vmaNameAddress = reinterpret_cast<std::uintptr_t>(shared.name.data());
            if (::ioctl(maps, procmapQueryRequest, &query) != 0) {
                const int error = errno;
                if (error == ENOENT) {
                    any = true; // past the last mapping
                    return true;
                }
                if (error == ENOTTY || error == EINVAL) {
                    shared.mapQueryWorks = false;
                    return readText(paths, maps, any);
                }
                // No memory to ask: its first thread has ended, or it has.
                if (error == ESRCH && address == 0) {
                    return true;
                }
                // A name too long to write out leaves it unjudged.
                failed(error);
                return false;
            }
            any = true;
            address = query.vmaEnd;
            const FileKey file{
                static_cast<std::uint64_t>(makedev(query.deviceMajor, query.deviceMinor)),
                query.inode};
            const std::string_view name(shared.name.data(),
                                        query.vmaNameSize > 0 ? query.vmaNameSize - 1 : 0);
            if (!mapped(paths, name, file, query.vmaStart, query.vmaEnd)) {
                return false;
            }
        }
    }

    // The text form: address perms offset device inode, then blanks, then the path.
    bool readText(EntryPaths& paths, int maps, bool& any) {
        shared.maps.clear();
        constexpr std::size_t chunk = 65536;
        for (;;) {
            const auto used = shared.maps.size();
            shared.maps.resize(used + chunk);
            const auto count = ::read(maps, shared.maps.data() + used, chunk);
            shared.maps.resize(used + static_cast<std::size_t>(count > 0 ? count : 0));
            if (count < 0) {
                failed(errno);
                return false;
            }
            if (count == 0) {
                break;
            }
        }
        any = !shared.maps.empty();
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
            if (fields[1].size() < 3 || fields[1][2] != 'x' || line.empty() ||
                line.front() != '/') {
                continue;
            }
            const auto dash = fields[0].find('-');
            const auto colon = fields[3].find(':');
            std::uint64_t start = 0;
            std::uint64_t finish = 0;
            unsigned major = 0;
            unsigned minor = 0;
            std::uint64_t inode = 0;
            if (dash != std::string_view::npos) {
                std::from_chars(fields[0].data(), fields[0].data() + dash, start, 16);
                std::from_chars(fields[0].data() + dash + 1, fields[0].data() + fields[0].size(),
                                finish, 16);
            }
            if (colon != std::string_view::npos) {
                std::from_chars(fields[3].data(), fields[3].data() + colon, major, 16);
                std::from_chars(fields[3].data() + colon + 1, fields[3].data() + fields[3].size(),
                                minor, 16);
            }
            std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), inode);
            const FileKey file{static_cast<std::uint64_t>(makedev(major, minor)), inode};
            if (!mapped(paths, line, file, start, finish)) {
                return false;
            }
        }
        return true;
    }

    State& shared;
    NativeView folder;
    NativeView executable;
    std::uint64_t startTime;
    OutdatedFiles& files;
    zvpc_status result = ZVPC_OK;
};

OutdatedInspector::OutdatedInspector(NativePath resolvedFolder)
    : folder(std::move(resolvedFolder)), state(std::make_unique<State>()) {}

OutdatedInspector::~OutdatedInspector() = default;

zvpc_status OutdatedInspector::inspect(std::uint32_t pid, NativeView executable,
                                       std::uint64_t startTime, OutdatedFiles& files) {
    auto& shared = *state;
    if (!shared.proc.isOpen()) {
        shared.proc = procfs::FileDescriptor(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!shared.proc.isOpen()) {
            return errno == EMFILE || errno == ENFILE ? ZVPC_ERROR_OUT_OF_DESCRIPTORS
                                                      : ZVPC_ERROR_PROCESS_LIST;
        }
    }
    std::array<char, procfs::maxPidDigits + 1> pidText{};
    std::to_chars(pidText.data(), pidText.data() + procfs::maxPidDigits, pid);
    Examination examination(shared, folder, executable, startTime, files);
    if (examination.through(pidText.data())) {
        return examination.status();
    }
    // A program whose first thread has ended shows its memory through its other threads.
    const auto thread = liveThread(shared.proc.get(), pidText.data());
    if (thread.empty() || !examination.through(thread)) {
        // No thread shows any memory: the process is ending and runs no file any more.
        files = OutdatedFiles();
        files.gone = true;
        files.complete = false;
    }
    return examination.status();
}

} // namespace zv::processcontrol
