#include "uses/Uses.h"

#include <dirent.h>
#include <fcntl.h>
#include <procfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace zv::processcontrol {
namespace {

namespace procfs = install::platformutil::procfs;

// The binary query of /proc/PID/maps (Linux 6.11), which older kernel headers lack: it gives
// each mapping's device and inode without writing its path out as text.
struct ProcmapQuery {
    std::uint64_t size;
    std::uint64_t queryFlags;
    std::uint64_t queryAddress;
    std::uint64_t vmaStart;
    std::uint64_t vmaEnd;
    std::uint64_t vmaFlags;
    std::uint64_t vmaPageSize;
    std::uint64_t vmaOffset;
    std::uint64_t inode;
    std::uint32_t deviceMajor;
    std::uint32_t deviceMinor;
    std::uint32_t vmaNameSize;
    std::uint32_t buildIdSize;
    std::uint64_t vmaNameAddress;
    std::uint64_t buildIdAddress;
};
static_assert(sizeof(ProcmapQuery) == 104);
constexpr std::uint64_t coveringOrNextMapping = 0x10;
constexpr std::uint64_t fileBackedMapping = 0x20;
constexpr unsigned long procmapQueryRequest = _IOWR('f', 17, ProcmapQuery);

struct FileIdentity {
    std::uint64_t device;
    std::uint64_t inode;
    bool operator==(const FileIdentity& other) const noexcept {
        return device == other.device && inode == other.inode;
    }
};

struct FileIdentityHash {
    std::size_t operator()(const FileIdentity& file) const noexcept {
        return std::hash<std::uint64_t>()(file.inode * 1000003U + file.device);
    }
};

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

// "PREFIX/leaf" for the leaves this file reads, where PREFIX is a process ID below /proc, or
// ".." or "." below a descriptor of the process's own entry.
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
    std::array<char, procfs::maxPidDigits + sizeof("/maps")> text{};
};

// The folder's tree by the identity of each file and folder in it, so that a process is judged
// by what it holds, whatever name it reached it by: a hard link from outside, a bind mount in
// another mount namespace, a path too long for the kernel to write out.
class FolderTree {
public:
    // Past this many entries the tree is not read on (a broad folder taken all the same): then
    // what is not found by identity is judged by its path.
    static constexpr std::size_t entryLimit = 1U << 18U;
    // Each level below the folder holds one open directory while it is read.
    static constexpr std::size_t depthLimit = 128;

    // ZVPC_OK, or why the folder itself could not be opened.
    zvpc_status read(const std::string& folder) {
        folderPath = folder;
        auto top = openFolder(folder);
        if (!top.isOpen()) {
            if (errno == EMFILE || errno == ENFILE) {
                return ZVPC_ERROR_OUT_OF_DESCRIPTORS;
            }
            if (errno == ENOMEM) {
                return ZVPC_ERROR_OUT_OF_MEMORY;
            }
            complete = false; // unreadable to the caller: judged by paths alone
            return ZVPC_OK;
        }
        struct stat information {};
        if (::fstat(top.get(), &information) != 0) {
            complete = false;
            return ZVPC_OK;
        }
        add(identityOf(information), none, {});
        struct Level {
            Directory directory;
            std::uint32_t node;
        };
        std::vector<Level> levels;
        levels.push_back({Directory(std::move(top)), 0});
        while (!levels.empty()) {
            auto& level = levels.back();
            const dirent* entry =
                level.directory.isOpen() ? ::readdir(level.directory.get()) : nullptr;
            if (entry == nullptr) {
                levels.pop_back();
                continue;
            }
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") {
                continue;
            }
            if (nodes.size() >= entryLimit) {
                complete = false;
                break;
            }
            const int parent = ::dirfd(level.directory.get());
            if (::fstatat(parent, entry->d_name, &information, AT_SYMLINK_NOFOLLOW) != 0) {
                complete = complete && errno == ENOENT; // removed meanwhile: nothing to hold
                continue;
            }
            const auto file = identityOf(information);
            // Seen before: a hard link, or a folder that a bind mount shows twice.
            if (!add(file, level.node, name) || !S_ISDIR(information.st_mode)) {
                continue;
            }
            const auto node = static_cast<std::uint32_t>(nodes.size() - 1);
            procfs::FileDescriptor below(
                levels.size() < depthLimit
                    ? ::openat(parent, entry->d_name,
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                    : -1);
            if (!below.isOpen()) {
                complete = false;
                continue;
            }
            levels.push_back({Directory(std::move(below)), node});
        }
        return ZVPC_OK;
    }

    // Whether the tree holds every file and folder of the folder.
    [[nodiscard]] bool isComplete() const noexcept { return complete; }

    // The path of the file inside the folder, or null when it is none of the folder's files.
    const std::string* find(FileIdentity file) {
        const auto known = byIdentity.find(file);
        if (known == byIdentity.end()) {
            return nullptr;
        }
        auto& node = nodes[known->second];
        if (!node.pathMade) {
            node.pathMade = true;
            std::vector<std::uint32_t> chain;
            for (auto at = known->second; at != none; at = nodes[at].parent) {
                chain.push_back(at);
            }
            node.path = folderPath;
            for (auto link = chain.rbegin() + 1; link < chain.rend(); ++link) {
                if (node.path != "/") {
                    node.path.push_back('/');
                }
                node.path.append(names, nodes[*link].nameOffset, nodes[*link].nameLength);
            }
        }
        return &node.path;
    }

private:
    static constexpr std::uint32_t none = UINT32_MAX;

    struct Node {
        std::uint32_t parent;
        std::uint32_t nameLength;
        std::size_t nameOffset;
        bool pathMade = false;
        std::string path; // made when a process is found to use it
    };

    struct DirectoryCloser {
        void operator()(DIR* directory) const noexcept { ::closedir(directory); }
    };

    class Directory {
    public:
        explicit Directory(procfs::FileDescriptor&& descriptor)
            : stream(nullptr, DirectoryCloser()) {
            if (descriptor.isOpen()) {
                stream.reset(::fdopendir(descriptor.get()));
                if (stream) {
                    descriptor.release();
                }
            }
        }
        [[nodiscard]] bool isOpen() const noexcept { return stream != nullptr; }
        [[nodiscard]] DIR* get() const noexcept { return stream.get(); }

    private:
        std::unique_ptr<DIR, DirectoryCloser> stream;
    };

    static FileIdentity identityOf(const struct stat& information) noexcept {
        return {static_cast<std::uint64_t>(information.st_dev),
                static_cast<std::uint64_t>(information.st_ino)};
    }

    // Opens the folder one component at a time when its path is too long to open at once.
    static procfs::FileDescriptor openFolder(const std::string& folder) {
        constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        if (folder.size() < PATH_MAX) {
            return procfs::FileDescriptor(::open(folder.c_str(), flags));
        }
        procfs::FileDescriptor at(::open("/", flags));
        std::string component;
        for (std::size_t begin = 1; at.isOpen() && begin < folder.size();) {
            const auto end = std::min(folder.find('/', begin), folder.size());
            component.assign(folder, begin, end - begin);
            at = procfs::FileDescriptor(::openat(at.get(), component.c_str(), flags));
            begin = end + 1;
        }
        return at;
    }

    bool add(FileIdentity file, std::uint32_t parent, std::string_view name) {
        if (!byIdentity.emplace(file, static_cast<std::uint32_t>(nodes.size())).second) {
            return false;
        }
        nodes.push_back({parent, static_cast<std::uint32_t>(name.size()), names.size(), false, {}});
        names.append(name);
        return true;
    }

    std::string folderPath;
    std::vector<Node> nodes;
    std::string names;
    std::unordered_map<FileIdentity, std::uint32_t, FileIdentityHash> byIdentity;
    bool complete = true;
};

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
    procfs::FileDescriptor proc{-1};
    FolderTree tree;
    std::string maps;
    std::array<char, PATH_MAX> link;
    alignas(8) std::array<char, 4096> entries;
    // Mapped files that are not in the tree, by identity, with their path when it lies inside
    // the folder (a removed file, or one the tree could not reach), so that the kernel writes
    // out the name of each shared library once per call.
    std::unordered_map<FileIdentity, std::string, FileIdentityHash> mappedOutside;
    bool mapQueryWorks = true;

    // The examined process: its fd folder (entryPrefix ".."), else its own folder below /proc
    // ("."), else nothing (its ID).
    procfs::FileDescriptor entry{-1};
    std::array<char, procfs::maxPidDigits + 1> entryPrefix;
    // The first path found of each kind, and the folder's files it maps: its executable, or
    // modules, which only the executable's path tells apart.
    std::string workingFolderPath;
    std::string rootPath;
    std::string filePath;
    std::vector<const std::string*> mappedInside;
};

UseInspector::UseInspector(NativePath resolvedFolder)
    : folder(std::move(resolvedFolder)), state(std::make_unique<State>()) {}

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
}

void UseInspector::judgeExecutable(NativeView executable, FolderUse& use) {
    auto& shared = *state;
    use.uses &= ~static_cast<std::uint32_t>(ZVPC_USES_MODULE);
    // The executable's own mappings are not a module of it.
    const std::string* module = nullptr;
    for (const auto* mapped : shared.mappedInside) {
        if (*mapped != executable) {
            use.uses |= ZVPC_USES_MODULE;
            module = module != nullptr ? module : mapped;
        }
    }
    if (executable.empty()) {
        use.complete = false;
    } else if (isInside(executable, folder)) {
        use.uses |= ZVPC_USES_EXECUTABLE;
    }
    // The path reported is the first of these that the process uses.
    if ((use.uses & ZVPC_USES_EXECUTABLE) != 0) {
        use.path.assign(executable);
    } else if ((use.uses & ZVPC_USES_WORKING_FOLDER) != 0) {
        use.path = shared.workingFolderPath;
    } else if ((use.uses & ZVPC_USES_ROOT) != 0) {
        use.path = shared.rootPath;
    } else if ((use.uses & ZVPC_USES_FILE) != 0) {
        use.path = shared.filePath;
    } else if (module != nullptr) {
        use.path = *module;
    }
}

zvpc_status UseInspector::examine(std::uint32_t pid, FolderUse& use) {
    use = FolderUse();
    auto& shared = *state;
    shared.entry = procfs::FileDescriptor(-1);
    shared.mappedInside.clear();
    if (!shared.proc.isOpen()) {
        shared.proc = procfs::FileDescriptor(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!shared.proc.isOpen()) {
            return errno == EMFILE || errno == ENFILE ? ZVPC_ERROR_OUT_OF_DESCRIPTORS
                                                      : ZVPC_ERROR_PROCESS_LIST;
        }
        if (const auto status = shared.tree.read(folder); status != ZVPC_OK) {
            shared.proc = procfs::FileDescriptor(-1);
            return status;
        }
    }
    zvpc_status status = ZVPC_OK;
    // Records one use; the first path found of each kind is kept.
    const auto found = [&](std::uint32_t kind, std::string_view path) {
        auto& kept = kind == ZVPC_USES_WORKING_FOLDER ? shared.workingFolderPath
                     : kind == ZVPC_USES_ROOT         ? shared.rootPath
                                                      : shared.filePath;
        if ((use.uses & kind) == 0) {
            kept.assign(path);
        }
        use.uses |= kind;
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
    const auto identity = [](const struct stat& information) {
        return FileIdentity{static_cast<std::uint64_t>(information.st_dev),
                            static_cast<std::uint64_t>(information.st_ino)};
    };
    // Whether what the link at name leads to is one of the folder's files: by its identity, or,
    // for a removed file (which has left the tree) or one the tree could not reach, by the path
    // the kernel gives. A path the kernel cannot write out leaves the inspection incomplete.
    const auto judge = [&](int directory, const char* name, const struct stat& information,
                           std::uint32_t kind) {
        if (const auto* path = shared.tree.find(identity(information))) {
            found(kind, *path);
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
            found(kind, path);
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

    for (const auto& [leaf, kind] :
         {std::pair{"cwd", ZVPC_USES_WORKING_FOLDER}, std::pair{"root", ZVPC_USES_ROOT}}) {
        struct stat information {};
        if (::fstatat(at, path.leaf(leaf), &information, 0) != 0) {
            if (failed(errno)) {
                return status;
            }
        } else {
            judge(at, path.leaf(leaf), information, kind);
        }
    }

    // Open files, each by what its descriptor leads to: a pipe or socket is none of the
    // folder's, a FIFO inside it is, and a descriptor closed meanwhile is simply not used any
    // more.
    for (; listable;) {
        const auto count =
            ::getdents64(shared.entry.get(), shared.entries.data(), shared.entries.size());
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
            if (name[0] < '0' || name[0] > '9' ||
                ::fstatat(shared.entry.get(), name, &fileStatus, 0) != 0) {
                continue;
            }
            judge(shared.entry.get(), name, fileStatus, ZVPC_USES_FILE);
        }
    }

    const procfs::FileDescriptor maps(::openat(at, path.leaf("maps"), O_RDONLY | O_CLOEXEC));
    if (!maps.isOpen()) {
        failed(errno);
        return status;
    }
    // A mapped file of the folder is its executable or a module, which judgeExecutable tells.
    const auto mapsInside = [&](const std::string& inside) {
        use.uses |= ZVPC_USES_MODULE;
        if (std::find(shared.mappedInside.begin(), shared.mappedInside.end(), &inside) ==
            shared.mappedInside.end()) {
            shared.mappedInside.push_back(&inside);
        }
    };
    // A mapped file that is not in the tree is judged by its path once per call.
    const auto judgeMapping = [&](FileIdentity file, auto&& readPath) {
        if (const auto* inside = shared.tree.find(file)) {
            mapsInside(*inside);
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
            mapsInside(known->second);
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
            const FileIdentity file{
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
        judgeMapping(FileIdentity{static_cast<std::uint64_t>(makedev(major, minor)), inode},
                     [&] { return line; });
    }
    return status;
}

} // namespace zv::processcontrol
