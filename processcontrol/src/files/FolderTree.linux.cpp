#include "files/FolderTree.linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <procfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <string_view>

namespace zv::processcontrol {
namespace {

namespace procfs = install::platformutil::procfs;

struct DirectoryCloser {
    void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

class Directory {
public:
    explicit Directory(procfs::FileDescriptor&& descriptor) : stream(nullptr, DirectoryCloser()) {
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

// Opens the folder one component at a time when its path is too long to open at once.
procfs::FileDescriptor openFolder(const std::string& folder) {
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

} // namespace

FileKey FolderTree::keyOf(const struct stat& information) noexcept {
    return {static_cast<std::uint64_t>(information.st_dev),
            static_cast<std::uint64_t>(information.st_ino)};
}

zvpc_status FolderTree::read() {
    if (wasRead) {
        return ZVPC_OK;
    }
    wasRead = true;
    auto top = openFolder(folderPath);
    if (!top.isOpen()) {
        if (errno == EMFILE || errno == ENFILE) {
            wasRead = false;
            return ZVPC_ERROR_OUT_OF_DESCRIPTORS;
        }
        if (errno == ENOMEM) {
            wasRead = false;
            return ZVPC_ERROR_OUT_OF_MEMORY;
        }
        complete = false; // unreadable to the caller: judged by paths alone
        unlistedPaths.push_back(folderPath);
        return ZVPC_OK;
    }
    struct stat information {};
    if (::fstat(top.get(), &information) != 0) {
        complete = false;
        unlistedPaths.push_back(folderPath);
        return ZVPC_OK;
    }
    add(keyOf(information), none, {});
    struct Level {
        Directory directory;
        std::uint32_t node;
    };
    std::vector<Level> levels;
    levels.push_back({Directory(std::move(top)), 0});
    while (!levels.empty()) {
        auto& level = levels.back();
        const dirent* entry = level.directory.isOpen() ? ::readdir(level.directory.get()) : nullptr;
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
            pastLimits = true;
            break;
        }
        const int parent = ::dirfd(level.directory.get());
        if (::fstatat(parent, entry->d_name, &information, AT_SYMLINK_NOFOLLOW) != 0) {
            complete = complete && errno == ENOENT; // removed meanwhile: nothing to hold
            continue;
        }
        const auto file = keyOf(information);
        // Seen before: a hard link, or a folder that a bind mount shows twice.
        if (!add(file, level.node, name)) {
            continue;
        }
        const auto node = static_cast<std::uint32_t>(nodes.size() - 1);
        if (S_ISREG(information.st_mode)) {
            regular.push_back({file, node});
        }
        if (!S_ISDIR(information.st_mode)) {
            continue;
        }
        if (levels.size() >= depthLimit) {
            complete = false;
            pastLimits = true;
            continue;
        }
        procfs::FileDescriptor below(
            ::openat(parent, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!below.isOpen()) {
            complete = false;
            unlistedPaths.push_back(pathOf(node));
            continue;
        }
        levels.push_back({Directory(std::move(below)), node});
    }
    return ZVPC_OK;
}

const std::string* FolderTree::find(FileKey file) {
    const auto known = byKey.find(file);
    return known == byKey.end() ? nullptr : &pathOf(known->second);
}

const std::string& FolderTree::pathOf(std::uint32_t at) {
    auto& node = nodes[at];
    if (!node.pathMade) {
        node.pathMade = true;
        std::vector<std::uint32_t> chain;
        for (auto link = at; link != none; link = nodes[link].parent) {
            chain.push_back(link);
        }
        node.path = folderPath;
        for (auto link = chain.rbegin() + 1; link < chain.rend(); ++link) {
            if (node.path != "/") {
                node.path.push_back('/');
            }
            node.path.append(names, nodes[*link].nameOffset, nodes[*link].nameLength);
        }
    }
    return node.path;
}

bool FolderTree::add(FileKey file, std::uint32_t parent, std::string_view name) {
    if (!byKey.emplace(file, static_cast<std::uint32_t>(nodes.size())).second) {
        return false;
    }
    nodes.push_back({parent, static_cast<std::uint32_t>(name.size()), names.size(), false, {}});
    names.append(name);
    return true;
}

} // namespace zv::processcontrol
