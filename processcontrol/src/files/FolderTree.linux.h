#pragma once

// The folder's tree by the identity of each file and folder in it, so that a process is judged
// by what it holds, whatever name it reached it by: a hard link from outside, a bind mount in
// another mount namespace, a path too long for the kernel to write out. Read once per look and
// shared by everything that asks it: the folder tests and the folder's own files.

#include "files/FolderProbe.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>
#include <zv/processcontrol.h>

struct stat;

namespace zv::processcontrol {

class FolderTree {
public:
    // Past this many entries the tree is not read on (a broad folder taken all the same): then
    // what is not found by identity is judged by its path.
    static constexpr std::size_t entryLimit = 1U << 18U;
    // Each level below the folder holds one open directory while it is read.
    static constexpr std::size_t depthLimit = 128;

    explicit FolderTree(std::string resolvedFolder) : folderPath(std::move(resolvedFolder)) {}

    // Reads the tree once; later calls return at once. ZVPC_OK, or why the folder itself could not
    // be opened for want of descriptors or memory. Throws std::bad_alloc when memory runs out.
    zvpc_status read();

    [[nodiscard]] const std::string& folder() const noexcept { return folderPath; }

    // Whether the tree holds every file and folder of the folder.
    [[nodiscard]] bool isComplete() const noexcept { return complete; }
    // Whether it stopped at the limits of one look, rather than at a folder it could not list.
    [[nodiscard]] bool isPastLimits() const noexcept { return pastLimits; }

    // The path of the file inside the folder, or null when it is none of the folder's files.
    const std::string* find(FileKey file);

    static FileKey keyOf(const struct stat& information) noexcept;

    // Every regular file of the tree, each once however many names it has.
    struct RegularFile {
        FileKey key;
        std::uint32_t node = 0;
    };
    [[nodiscard]] const std::vector<RegularFile>& regularFiles() const noexcept { return regular; }
    // The path of a node, made once.
    const std::string& pathOf(std::uint32_t at);
    // The folders that could not be listed, whose files the tree does not hold.
    [[nodiscard]] const std::vector<std::string>& unlisted() const noexcept {
        return unlistedPaths;
    }

private:
    static constexpr std::uint32_t none = UINT32_MAX;

    struct Node {
        std::uint32_t parent;
        std::uint32_t nameLength;
        std::size_t nameOffset;
        bool pathMade = false;
        std::string path; // made when it is asked for
    };

    bool add(FileKey file, std::uint32_t parent, std::string_view name);

    std::string folderPath;
    std::vector<Node> nodes;
    std::string names;
    std::unordered_map<FileKey, std::uint32_t, FileKeyHash> byKey;
    std::vector<RegularFile> regular;
    std::vector<std::string> unlistedPaths;
    bool wasRead = false;
    bool complete = true;
    bool pastLimits = false;
};

} // namespace zv::processcontrol
