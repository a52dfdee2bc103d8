#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// They need <windows.h> first.
#include "system/WindowsHandle.h"
#include "system/WindowsPath.h"
#include "uses/FolderProbe.windows.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zv::processcontrol {
namespace {

// As many as a folder test reads of a tree on Linux: past them it vouches for nothing.
constexpr std::size_t entryLimit = std::size_t{1} << 18U;
constexpr std::size_t depthLimit = 128;

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A file opens for writing and deletion unless a process runs it, has it loaded or holds it
// without sharing those; a folder opens for deletion unless a process works in it or holds it
// so. Gone meanwhile is free; any other failure cannot say.
bool isHeld(const std::wstring& path, bool folder) {
    const DWORD access = folder ? DELETE : DELETE | GENERIC_WRITE;
    const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | (folder ? FILE_FLAG_BACKUP_SEMANTICS : 0U);
    const Handle opened(CreateFileW(verbatimForm(path).c_str(), access, shareAll, nullptr,
                                    OPEN_EXISTING, flags, nullptr));
    if (opened.isValid()) {
        return false;
    }
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

bool isDotEntry(const wchar_t* name) noexcept {
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

class Search {
public:
    explicit Search(const std::wstring& folder, WIN32_FIND_DATAW& found)
        : handle(FindFirstFileExW(verbatimForm(folder + L"\\*").c_str(), FindExInfoBasic, &found,
                                  FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH)),
          error(handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS) {}
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;
    Search(Search&&) = delete;
    Search& operator=(Search&&) = delete;
    ~Search() {
        if (handle != INVALID_HANDLE_VALUE) {
            FindClose(handle);
        }
    }

    // Whether the folder could be listed: gone meanwhile lists as empty.
    [[nodiscard]] bool listed() const noexcept {
        return handle != INVALID_HANDLE_VALUE || error == ERROR_FILE_NOT_FOUND ||
               error == ERROR_PATH_NOT_FOUND;
    }
    [[nodiscard]] bool isOpen() const noexcept { return handle != INVALID_HANDLE_VALUE; }
    // The next entry; false at the end, and with the failure in error.
    bool next(WIN32_FIND_DATAW& found) {
        if (FindNextFileW(handle, &found) != 0) {
            return true;
        }
        error = GetLastError();
        return false;
    }
    [[nodiscard]] bool endedWell() const noexcept { return error == ERROR_NO_MORE_FILES; }

private:
    HANDLE handle;
    DWORD error;
};

// Visits every entry of the tree with its path and whether it is a folder, not into links; false
// when the tree could not be read whole (unlisted: the folder that could not be listed, if that
// was why) or visit asked to stop.
template <typename Visit>
bool walkTree(const std::wstring& folder, Visit&& visit, std::wstring& unlisted) {
    std::vector<std::pair<std::wstring, std::size_t>> pending{{folder, 1}};
    std::size_t entries = 0;
    WIN32_FIND_DATAW found{};
    while (!pending.empty()) {
        auto [current, depth] = std::move(pending.back());
        pending.pop_back();
        Search search(current, found);
        if (!search.listed()) {
            unlisted = std::move(current);
            return false;
        }
        for (bool more = search.isOpen(); more; more = search.next(found)) {
            if (isDotEntry(found.cFileName)) {
                continue;
            }
            if (++entries > entryLimit) {
                return false;
            }
            auto path = current + L'\\' + found.cFileName;
            const bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            if (!visit(path, isFolder)) {
                return false;
            }
            // A link to a folder leads out of the tree, or back into it.
            if (isFolder && (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                if (depth >= depthLimit) {
                    return false;
                }
                pending.emplace_back(std::move(path), depth + 1);
            }
        }
        if (search.isOpen() && !search.endedWell()) {
            unlisted = std::move(current);
            return false;
        }
    }
    return true;
}

} // namespace

FolderProbe probeFolder(const std::wstring& folder, const std::vector<std::wstring>& explaining,
                        bool firstOnly) {
    FolderProbe probe;
    // Counted first, so that a tree too big to vouch for costs no opens.
    std::wstring unlisted;
    if (!walkTree(
            folder, [](const std::wstring& /*path*/, bool /*isFolder*/) { return true; },
            unlisted)) {
        probe.complete = false;
        if (!unlisted.empty()) {
            probe.held.push_back(std::move(unlisted));
        }
        return probe;
    }
    std::unordered_set<std::wstring> explained;
    std::wstring key;
    for (const auto& path : explaining) {
        assignCaseKey(path, key);
        explained.insert(key);
    }
    const auto ask = [&](const std::wstring& path, bool isFolder) {
        if (!isHeld(path, isFolder)) {
            return true;
        }
        assignCaseKey(path, key);
        if (explained.count(key) != 0) {
            return true;
        }
        probe.held.push_back(path);
        return !firstOnly;
    };
    if (!ask(folder, true)) {
        return probe;
    }
    // A tree that changed since it was counted is asked as it is now.
    probe.complete = walkTree(folder, ask, unlisted) || (firstOnly && !probe.held.empty());
    if (!unlisted.empty()) {
        probe.held.push_back(std::move(unlisted));
    }
    return probe;
}

} // namespace zv::processcontrol
