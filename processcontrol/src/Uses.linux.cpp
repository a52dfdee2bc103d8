#include "Uses.h"

#include <dirent.h>
#include <fcntl.h>
#include <procfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string>

namespace zv::processcontrol {
namespace {

namespace procfs = install::platformutil::procfs;

constexpr std::string_view deletedSuffix = " (deleted)";

std::string_view withoutDeletedMark(std::string_view path) noexcept {
    if (path.size() > deletedSuffix.size() &&
        path.substr(path.size() - deletedSuffix.size()) == deletedSuffix) {
        path.remove_suffix(deletedSuffix.size());
    }
    return path;
}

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

    ProcessPath path(pid);
    if (executable.empty()) {
        use.complete = false;
    } else if (isInside(executable, folder)) {
        found(ZVPC_USES_EXECUTABLE, executable);
    }

    const auto cwdLength =
        ::readlinkat(shared.proc.get(), path.leaf("cwd"), shared.link.data(), shared.link.size());
    if (cwdLength < 0) {
        if (failed(errno)) {
            return status;
        }
    } else if (static_cast<std::size_t>(cwdLength) < shared.link.size()) {
        const auto cwd = withoutDeletedMark(
            std::string_view(shared.link.data(), static_cast<std::size_t>(cwdLength)));
        if (isInside(cwd, folder) || cwd == folder) {
            found(ZVPC_USES_WORKING_FOLDER, cwd);
        }
    }

    // Open files: each descriptor's link; sockets, pipes and anonymous inodes have no path.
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
            if (count < 0) {
                if (failed(errno)) {
                    return status;
                }
                break;
            }
            if (count == 0) {
                break;
            }
            for (std::size_t offset = 0; offset < static_cast<std::size_t>(count);) {
                unsigned short recordLength = 0;
                std::memcpy(&recordLength,
                            shared.entries.data() + offset + offsetof(dirent64, d_reclen),
                            sizeof recordLength);
                const char* name = shared.entries.data() + offset + offsetof(dirent64, d_name);
                offset += recordLength;
                if (recordLength == 0) {
                    break;
                }
                if (name[0] < '0' || name[0] > '9') {
                    continue;
                }
                const auto length =
                    ::readlinkat(descriptors.get(), name, shared.link.data(), shared.link.size());
                // A descriptor closed meanwhile is simply not used any more.
                if (length <= 0 || shared.link[0] != '/' ||
                    static_cast<std::size_t>(length) >= shared.link.size()) {
                    continue;
                }
                const auto target = withoutDeletedMark(
                    std::string_view(shared.link.data(), static_cast<std::size_t>(length)));
                if (isInside(target, folder)) {
                    found(ZVPC_USES_FILE, target);
                }
            }
        }
    }

    // Mapped files: the path column of each line of maps, from its sixth field on.
    const procfs::FileDescriptor maps(
        ::openat(shared.proc.get(), path.leaf("maps"), O_RDONLY | O_CLOEXEC));
    if (!maps.isOpen()) {
        failed(errno);
        return status;
    }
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
            const auto mapped = withoutDeletedMark(line);
            // The executable's own mappings are not a module of it.
            if (mapped != executable && isInside(mapped, folder)) {
                found(ZVPC_USES_MODULE, mapped);
            }
        }
    }
    return status;
}

} // namespace zv::processcontrol
