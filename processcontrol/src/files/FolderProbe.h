#pragma once

// The folder's own files as a witness beside the process walk: a file that some process holds,
// and that no process the walk inspected explains, stands for a process the walk could not see
// (an io_uring registration, a program reached through an overlay, one that cannot be opened).
// Asked once per platform; weighed the same on every platform.

#include "system/NativePath.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>
#include <zv/processcontrol.h>

namespace zv::processcontrol {

// What tells the folder's files apart, and a file that a process uses from one of the folder's.
#if defined(_WIN32)
// Its full path as the file system compares names (assignCaseKey).
using FileKey = std::wstring;
using FileKeyHash = std::hash<std::wstring>;
#else
// Its device and inode, whatever name reached it.
struct FileKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileKey& other) const noexcept {
        return device == other.device && inode == other.inode;
    }
};
struct FileKeyHash {
    std::size_t operator()(const FileKey& file) const noexcept {
        return std::hash<std::uint64_t>()(file.inode * 1000003U + file.device);
    }
};
#endif

using FileKeys = std::unordered_set<FileKey, FileKeyHash>;

struct HeldFile {
    NativePath path;
    FileKey key;
};

// What the folder's files said.
struct FolderFiles {
    // Held by some process. Linux: a regular file with an open file description anywhere (a
    // descriptor, a mapping, a running executable), which a write lease is refused for. Windows:
    // a file or folder that cannot be opened for what replacing it needs.
    std::vector<HeldFile> held;
    // Could not say. Linux: a file that is not the caller's to lease (without CAP_LEASE), on a
    // file system without leases, or that could not be opened; Windows: one that may not be
    // opened so; both: a folder that could not be listed.
    std::vector<NativePath> mute;
    // Not asked, for the deadline came first.
    std::vector<NativePath> unasked;
    // False when the tree is past the limits of one look: what was not asked vouches for nothing.
    bool complete = true;
};

// What a look makes of the files, given what the processes it inspected use.
struct FolderVerdict {
    // The processes that could not be inspected use nothing of the folder: every file testified,
    // and each held one is used by a process that the call reports, which a close ends.
    bool vouched = false;
    // Held and explained by no process seen, or not asked by the deadline; and, while some
    // process could not be inspected, those that could not say: each stands for a process the
    // walk could not see.
    std::uint32_t heldCount = 0;
    // What to name: those counted, and while some process stays uninspected, the held files that
    // only processes the call does not report explain.
    std::vector<NativePath> named;
};

// reported: what the processes that the call reports use; seen: what every process it inspected
// uses (the caller's and those it leaves out as well). strict: vouch for nothing.
FolderVerdict weighFolderFiles(const FolderFiles& files, const FileKeys& reported,
                               const FileKeys& seen, bool someUninspected, bool strict);

// Whether some held file is used by no process seen: then the processes the walk left out are
// worth inspecting, to learn whose it is.
bool hasUnexplained(const FolderFiles& files, const FileKeys& seen);

// Asks again the held files that no process seen explains, and forgets those that are free now:
// their holder ended between the two looks.
void askUnexplainedAgain(FolderFiles& files, const FileKeys& seen);

#if defined(_WIN32)
// Opens every file of the tree for writing and deletion and every folder for deletion, sharing
// everything, and lets go at once: a sharing violation means a running program, a loaded library,
// a working folder or a handle that shares neither writing nor deletion. It writes nothing, and
// holds each file for an instant only. Links are asked of themselves and not followed. A tree past
// the limits is not asked at all. The opens are spread over a few threads. Fails when the caller
// has no handle or memory left to ask one. threads: how many ask at once, 0 for the default.
zvpc_status askFolderFiles(const NativePath& folder, std::chrono::steady_clock::time_point deadline,
                           FolderFiles& files, std::size_t threads = 0);
#else
class FolderTree;
// Asks for a write lease on every regular file of the tree, and lets go of it at once: the kernel
// refuses one while any other open file description of the file exists. It opens each without
// following links, without blocking and without touching its access time. The leases are spread
// over a few threads. Fails when the caller has no descriptor or memory left to ask one.
// threads: how many ask at once at the most, 0 for the default.
zvpc_status askFolderFiles(FolderTree& tree, std::chrono::steady_clock::time_point deadline,
                           FolderFiles& files, std::size_t threads = 0);
#endif

} // namespace zv::processcontrol
