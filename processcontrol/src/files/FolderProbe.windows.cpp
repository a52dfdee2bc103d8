#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// <winternl.h> needs the types of <windows.h> first.
#include <winternl.h>

// They need <windows.h> first.
#include "files/FolderProbe.h"
#include "system/Parallel.windows.h"
#include "system/WindowsHandle.h"
#include "system/WindowsPath.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zv::processcontrol {
namespace {

// As many as a folder test reads of a tree on Linux: past them it vouches for nothing.
constexpr std::size_t entryLimit = std::size_t{1} << 18U;
constexpr std::size_t depthLimit = 128;

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How many threads ask a tree's files at once, the one that listed it included: measured under
// Wine, whose server answers each open in turn, more than four gain nothing.
constexpr std::size_t probeThreads = 4;

enum class Answer : std::uint8_t { unasked, free, held, mute, noHandle };

// The native calls, which open a name below a folder's handle rather than resolve a whole path
// for each file, and list a folder a buffer at a time.
using NtCreateFileFunction = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES,
                                          PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG, ULONG, ULONG,
                                          ULONG, PVOID, ULONG);
using NtQueryDirectoryFileFunction = LONG(NTAPI*)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK,
                                                  PVOID, ULONG, FILE_INFORMATION_CLASS, BOOLEAN,
                                                  PUNICODE_STRING, BOOLEAN);

// FILE_DIRECTORY_INFORMATION, up to its name.
struct DirectoryEntry {
    ULONG nextEntryOffset;
    ULONG fileIndex;
    LARGE_INTEGER creationTime;
    LARGE_INTEGER lastAccessTime;
    LARGE_INTEGER lastWriteTime;
    LARGE_INTEGER changeTime;
    LARGE_INTEGER endOfFile;
    LARGE_INTEGER allocationSize;
    ULONG fileAttributes;
    ULONG fileNameLength; // bytes
};

constexpr auto statusNoMoreFiles = static_cast<LONG>(0x80000006L);
constexpr auto statusSharingViolation = static_cast<LONG>(0xC0000043L);
constexpr auto statusLockNotGranted = static_cast<LONG>(0xC0000055L);
constexpr auto statusUserMappedFile = static_cast<LONG>(0xC0000243L);
constexpr auto statusCannotDelete = static_cast<LONG>(0xC0000121L);
constexpr auto statusNameNotFound = static_cast<LONG>(0xC0000034L);
constexpr auto statusPathNotFound = static_cast<LONG>(0xC000003AL);
constexpr auto statusNoMemory = static_cast<LONG>(0xC0000017L);
constexpr auto statusNoResources = static_cast<LONG>(0xC000009AL);
constexpr auto statusTooManyFiles = static_cast<LONG>(0xC000011FL);

// A name below a folder's handle, as InitializeObjectAttributes makes it: its padding differs
// between the builds.
OBJECT_ATTRIBUTES attributesOf(HANDLE folder, UNICODE_STRING& name) noexcept {
    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    attributes.RootDirectory = folder;
    attributes.ObjectName = &name;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    return attributes;
}

// What opening a name for what its replacement needs says of it.
Answer answerOf(LONG status) noexcept {
    if (status >= 0) {
        return Answer::free;
    }
    switch (status) {
    case statusNameNotFound:
    case statusPathNotFound:
        return Answer::free; // removed meanwhile
    case statusSharingViolation:
    case statusLockNotGranted:
    case statusUserMappedFile:
    case statusCannotDelete: // a running program's image
        return Answer::held;
    case statusNoMemory:
    case statusNoResources:
    case statusTooManyFiles:
        return Answer::noHandle;
    default:
        return Answer::mute; // not the caller's to open so, among others
    }
}

// Opens name below the folder's handle (or a full native path with none) for what replacing it
// needs: a file for writing and deletion, a folder for deletion, sharing everything; a link is
// opened itself. Lets go at once.
Answer askNative(NtCreateFileFunction create, HANDLE folder, std::wstring_view name, bool isFolder,
                 ACCESS_MASK extra = 0) {
    UNICODE_STRING text{static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                        static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                        const_cast<PWSTR>(name.data())}; // NOLINT(*-const-cast): read only
    OBJECT_ATTRIBUTES attributes = attributesOf(folder, text);
    IO_STATUS_BLOCK io{};
    HANDLE opened = nullptr;
    const ACCESS_MASK access = (isFolder ? DELETE : DELETE | FILE_GENERIC_WRITE) | extra;
    const ULONG options = FILE_OPEN_REPARSE_POINT |
                          (isFolder ? FILE_OPEN_FOR_BACKUP_INTENT : FILE_NON_DIRECTORY_FILE);
    const LONG status = create(&opened, access, &attributes, &io, nullptr, 0, shareAll, FILE_OPEN,
                               options, nullptr, 0);
    if (status >= 0) {
        CloseHandle(opened);
    }
    // A folder taken for a file, or a file for a folder, changed meanwhile: asked as it is now.
    if (status == static_cast<LONG>(0xC00000BAL) || status == static_cast<LONG>(0xC0000103L)) {
        return askNative(create, folder, name, !isFolder, extra);
    }
    return answerOf(status);
}

// The tree as listed: its folders, open for listing (which shares everything, so that asking
// them stays a question of others' holds), and its entries below them.
struct Tree {
    struct Folder {
        Folder(HANDLE listing, std::uint32_t above, std::wstring below)
            : handle(listing), parent(above), name(std::move(below)) {}
        Handle handle;
        std::uint32_t parent;
        std::wstring name; // below its parent; the root's full path
    };
    struct Entry {
        std::uint32_t folder; // where it lies
        std::wstring name;
        bool isFolder;
    };
    std::vector<std::unique_ptr<Folder>> folders;
    std::vector<Entry> entries;

    [[nodiscard]] std::wstring pathOf(std::uint32_t folder) const {
        std::vector<std::uint32_t> chain;
        for (auto at = folder; at != 0; at = folders[at]->parent) {
            chain.push_back(at);
        }
        std::wstring path = folders[0]->name;
        for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
            path += L'\\';
            path += folders[*link]->name;
        }
        return path;
    }
    [[nodiscard]] std::wstring pathOf(const Entry& entry) const {
        return pathOf(entry.folder) + L'\\' + entry.name;
    }
};

HANDLE openForListing(NtCreateFileFunction create, HANDLE parent, std::wstring_view name) {
    UNICODE_STRING text{static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                        static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                        const_cast<PWSTR>(name.data())}; // NOLINT(*-const-cast): read only
    OBJECT_ATTRIBUTES attributes = attributesOf(parent, text);
    IO_STATUS_BLOCK io{};
    HANDLE opened = nullptr;
    const LONG status = create(&opened, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &io,
                               nullptr, 0, shareAll, FILE_OPEN,
                               FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                                   FILE_OPEN_FOR_BACKUP_INTENT | FILE_OPEN_REPARSE_POINT,
                               nullptr, 0);
    return status >= 0 ? opened : nullptr;
}

// Lists the tree below the open root, not into links; false when it could not be read whole
// (unlisted: the folder that could not be listed, if that was why).
bool listTree(NtCreateFileFunction create, NtQueryDirectoryFileFunction query, Tree& tree,
              std::wstring& unlisted) {
    std::vector<std::pair<std::uint32_t, std::size_t>> pending{{0, 1}};
    // Aligned as the entries are.
    std::vector<std::uint64_t> buffer(8192);
    while (!pending.empty()) {
        const auto [at, depth] = pending.back();
        pending.pop_back();
        const HANDLE folder = tree.folders[at]->handle.get();
        for (BOOLEAN restart = TRUE;; restart = FALSE) {
            IO_STATUS_BLOCK io{};
            const LONG status = query(folder, nullptr, nullptr, nullptr, &io, buffer.data(),
                                      static_cast<ULONG>(buffer.size() * sizeof buffer[0]),
                                      FileDirectoryInformation, FALSE, nullptr, restart);
            if (status == statusNoMoreFiles) {
                break;
            }
            if (status < 0) {
                unlisted = tree.pathOf(at);
                return false;
            }
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data()); // NOLINT
            for (std::size_t offset = 0;;) {
                DirectoryEntry entry{};
                std::memcpy(&entry, bytes + offset, sizeof entry);
                const auto* nameStart = bytes + offset + offsetof(DirectoryEntry, fileNameLength) +
                                        sizeof entry.fileNameLength;
                std::wstring name(entry.fileNameLength / sizeof(wchar_t), L'\0');
                std::memcpy(name.data(), nameStart, entry.fileNameLength);
                if (name != L"." && name != L"..") {
                    if (tree.entries.size() >= entryLimit) {
                        return false;
                    }
                    const bool isFolder = (entry.fileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
                    // A link to a folder leads out of the tree, or back into it.
                    if (isFolder && (entry.fileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                        if (depth >= depthLimit) {
                            return false;
                        }
                        const HANDLE below = openForListing(create, folder, name);
                        if (below == nullptr) {
                            unlisted = tree.pathOf(at) + L'\\' + name;
                            return false;
                        }
                        tree.folders.push_back(std::make_unique<Tree::Folder>(below, at, name));
                        pending.emplace_back(static_cast<std::uint32_t>(tree.folders.size() - 1),
                                             depth + 1);
                    }
                    tree.entries.push_back({at, std::move(name), isFolder});
                }
                if (entry.nextEntryOffset == 0) {
                    break;
                }
                offset += entry.nextEntryOffset;
            }
        }
    }
    return true;
}

} // namespace

zvpc_status askFolderFiles(const NativePath& folder, std::chrono::steady_clock::time_point deadline,
                           FolderFiles& files, std::size_t threads) {
    files = FolderFiles();
    const auto create = ntdllFunction<NtCreateFileFunction>("NtCreateFile");
    const auto query = ntdllFunction<NtQueryDirectoryFileFunction>("NtQueryDirectoryFile");
    Tree tree;
    tree.folders.push_back(std::make_unique<Tree::Folder>(
        CreateFileW(verbatimForm(folder).c_str(), FILE_LIST_DIRECTORY, shareAll, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                    nullptr),
        0, folder));
    if (create == nullptr || query == nullptr || !tree.folders[0]->handle.isValid()) {
        files.complete = false;
        files.mute.push_back(folder);
        return ZVPC_OK;
    }
    // Listed whole before any is opened, so that a tree too big to vouch for costs no opens.
    std::wstring unlisted;
    files.complete = listTree(create, query, tree, unlisted);
    if (!unlisted.empty()) {
        files.mute.push_back(std::move(unlisted));
    }
    if (!files.complete) {
        return ZVPC_OK;
    }
    // The folder itself, asked by its own path, then every entry below its folder's handle.
    std::vector<Answer> answers(tree.entries.size() + 1, Answer::unasked);
    inParallel(
        answers.size(),
        [&](std::size_t i) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return;
            }
            if (i == 0) {
                const auto native = L"\\??\\" + verbatimForm(folder).substr(4);
                answers[0] = askNative(create, nullptr, native, true);
                return;
            }
            const auto& entry = tree.entries[i - 1];
            answers[i] = askNative(create, tree.folders[entry.folder]->handle.get(), entry.name,
                                   entry.isFolder);
        },
        threads == 0 ? probeThreads : threads);
    std::wstring key;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (answers[i] == Answer::free) {
            continue;
        }
        if (answers[i] == Answer::noHandle) {
            return ZVPC_ERROR_OUT_OF_DESCRIPTORS;
        }
        auto path = i == 0 ? folder : tree.pathOf(tree.entries[i - 1]);
        if (answers[i] == Answer::held) {
            assignCaseKey(path, key);
            files.held.push_back({std::move(path), key});
        } else if (answers[i] == Answer::mute) {
            files.mute.push_back(std::move(path));
        } else {
            files.unasked.push_back(std::move(path));
        }
    }
    return ZVPC_OK;
}

void askUnexplainedAgain(FolderFiles& files, const FileKeys& seen) {
    const auto create = ntdllFunction<NtCreateFileFunction>("NtCreateFile");
    if (create == nullptr) {
        return;
    }
    files.held.erase(
        std::remove_if(files.held.begin(), files.held.end(),
                       [&](const HeldFile& held) {
                           if (seen.count(held.key) != 0) {
                               return false;
                           }
                           const auto native = L"\\??\\" + verbatimForm(held.path).substr(4);
                           const DWORD attributes =
                               GetFileAttributesW(verbatimForm(held.path).c_str());
                           const bool isFolder = attributes != INVALID_FILE_ATTRIBUTES &&
                                                 (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
                           return askNative(create, nullptr, native, isFolder) == Answer::free;
                       }),
        files.held.end());
}

} // namespace zv::processcontrol
