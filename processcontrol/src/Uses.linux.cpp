#include "Uses.h"

#include <dirent.h>
#include <fcntl.h>
#include <procfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string>
#include <unordered_map>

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

// "PID/leaf" for the leaves this file reads.
class ProcessPath {
public:
    explicit ProcessPath(std::uint32_t pid) noexcept {
        pidLength = static_cast<std::size_t>(
            std::to_chars(text.data(), text.data() + procfs::maxPidDigits, pid).ptr - text.data());
        text[pidLength] = '/';
    }
    const char* leaf(std::string_view name) noexcept {
        name.copy(text.data() + pidLength + 1, name.size());
        text[pidLength + 1 + name.size()] = '\0';
        return text.data();
    }

private:
    std::size_t pidLength = 0;
    std::array<char, procfs::maxPidDigits + sizeof("/maps")> text{};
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
    std::string maps;
    std::array<char, PATH_MAX> link;
    alignas(8) std::array<char, 4096> entries;
    // Most processes use the same files (the C library, the locale): whether a file lies inside
    // the folder is learned once per call by its device and inode, so that the kernel writes
    // out its path once. The path is kept for the files inside; empty for the others.
    std::unordered_map<FileIdentity, std::string, FileIdentityHash> files;
    bool mapQueryWorks = true;
};

UseInspector::UseInspector(NativePath resolvedFolder)
    : folder(std::move(resolvedFolder)), state(std::make_unique<State>()) {}

UseInspector::~UseInspector() = default;

zvpc_status UseInspector::inspect(std::uint32_t pid, NativeView executable, FolderUse& use) {
    use = FolderUse();
    auto& shared = *state;
    if (!shared.proc.isOpen()) {
        shared.proc = procfs::FileDescriptor(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!shared.proc.isOpen()) {
            return errno == EMFILE || errno == ENFILE ? ZVPC_ERROR_OUT_OF_DESCRIPTORS
                                                      : ZVPC_ERROR_PROCESS_LIST;
        }
    }
    zvpc_status status = ZVPC_OK;
    // Records one use; the first path found is the one reported.
    const auto found = [&](std::uint32_t kind, std::string_view path) {
        if (use.path.empty()) {
            use.path.assign(path);
        }
        use.uses |= kind;
    };
    // Gone ends the inspection; a denied read leaves it incomplete.
    const auto failed = [&](int error) {
        const auto failure = classify(error, status);
        use.gone = use.gone || failure == Failure::gone;
        use.complete = use.complete && failure != Failure::denied;
        return failure == Failure::fatal || failure == Failure::gone;
    };
    // The path inside the folder of a file known by its identity, or null; an unknown file's
    // path comes from the link, read once.
    const auto pathInside = [&](FileIdentity file, auto&& readPath) -> const std::string* {
        auto known = shared.files.find(file);
        if (known == shared.files.end()) {
            const auto path = procfs::withoutDeletedMark(readPath());
            const bool inside = isInside(path, folder) || path == folder;
            known = shared.files.emplace(file, inside ? std::string(path) : std::string()).first;
        }
        return known->second.empty() ? nullptr : &known->second;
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

    ProcessPath path(pid);
    if (executable.empty()) {
        use.complete = false;
    } else if (isInside(executable, folder)) {
        found(ZVPC_USES_EXECUTABLE, executable);
    }

    struct stat cwdStatus {};
    if (::fstatat(shared.proc.get(), path.leaf("cwd"), &cwdStatus, 0) != 0) {
        if (failed(errno)) {
            return status;
        }
    } else if (const auto* cwd = pathInside(identity(cwdStatus), [&] {
                   return linkOf(shared.proc.get(), path.leaf("cwd"));
               })) {
        found(ZVPC_USES_WORKING_FOLDER, *cwd);
    }

    // Open files, each through its descriptor's link: a pipe or socket drops out by its type,
    // and a descriptor closed meanwhile is simply not used any more.
    const procfs::FileDescriptor descriptors(
        ::openat(shared.proc.get(), path.leaf("fd"), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptors.isOpen()) {
        if (failed(errno)) {
            return status;
        }
    } else {
        for (;;) {
            const auto count =
                ::getdents64(descriptors.get(), shared.entries.data(), shared.entries.size());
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
                    ::fstatat(descriptors.get(), name, &fileStatus, 0) != 0 ||
                    !(S_ISREG(fileStatus.st_mode) || S_ISDIR(fileStatus.st_mode))) {
                    continue;
                }
                if (const auto* file = pathInside(
                        identity(fileStatus), [&] { return linkOf(descriptors.get(), name); })) {
                    found(ZVPC_USES_FILE, *file);
                }
            }
        }
    }

    const procfs::FileDescriptor maps(
        ::openat(shared.proc.get(), path.leaf("maps"), O_RDONLY | O_CLOEXEC));
    if (!maps.isOpen()) {
        failed(errno);
        return status;
    }
    // The executable's own mappings are not a module of it.
    const auto foundMapping = [&](std::string_view mapped) {
        if (mapped != executable) {
            found(ZVPC_USES_MODULE, mapped);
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
            const auto* mapped = pathInside(file, [&]() -> std::string_view {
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
            if (mapped != nullptr) {
                foundMapping(*mapped);
            }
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

    // The text form: the path column of each line, from its sixth field on.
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
        // address perms offset device inode, then blanks, then the path.
        for (int field = 0; field < 5 && !line.empty(); ++field) {
            line.remove_prefix(std::min(line.find(' '), line.size()));
            line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
        }
        if (!line.empty() && line.front() == '/') {
            const auto mapped = procfs::withoutDeletedMark(line);
            if (isInside(mapped, folder)) {
                foundMapping(mapped);
            }
        }
    }
    return status;
}

} // namespace zv::processcontrol
