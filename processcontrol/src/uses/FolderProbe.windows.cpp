#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// They need <windows.h> first.
#include "system/Parallel.windows.h"
#include "system/WindowsHandle.h"
#include "system/WindowsPath.h"
#include "uses/FolderProbe.h"

#include <algorithm>
#include <chrono>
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

enum class Answer : std::uint8_t { unasked, free, held, mute, noHandle };

// How many threads ask a tree's files at once; a few pay where the file system answers each open
// slowly, as Wine's server does.
constexpr std::size_t probeThreads = 4;

// A file opens for writing and deletion unless a process runs it, has it loaded or holds it
// without sharing those; a folder opens for deletion unless a process works in it or holds it
// so. Gone meanwhile is free; one the caller may not open so cannot say.
Answer ask(const std::wstring& path, bool folder) {
    const DWORD access = folder ? DELETE : DELETE | GENERIC_WRITE;
    const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | (folder ? FILE_FLAG_BACKUP_SEMANTICS : 0U);
    const Handle opened(CreateFileW(verbatimForm(path).c_str(), access, shareAll, nullptr,
                                    OPEN_EXISTING, flags, nullptr));
    if (opened.isValid()) {
        return Answer::free;
    }
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return Answer::free;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
        return Answer::held;
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return Answer::noHandle;
    default:
        return Answer::mute;
    }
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
// was why) or visit asked to stop. visit may take the path.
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
            // A link to a folder leads out of the tree, or back into it.
            const bool enters =
                isFolder && (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
            if (enters && depth >= depthLimit) {
                return false;
            }
            if (enters) {
                pending.emplace_back(path, depth + 1);
            }
            if (!visit(path, isFolder)) {
                return false;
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

zvpc_status askFolderFiles(const NativePath& folder, std::chrono::steady_clock::time_point deadline,
                           FolderFiles& files, std::size_t threads) {
    files = FolderFiles();
    struct Entry {
        std::wstring path;
        bool isFolder;
    };
    std::vector<Entry> entries{{folder, true}};
    // Listed whole before any is opened, so that a tree too big to vouch for costs no opens.
    std::wstring unlisted;
    files.complete = walkTree(
        folder,
        [&](std::wstring& path, bool isFolder) {
            entries.push_back({std::move(path), isFolder});
            return true;
        },
        unlisted);
    if (!unlisted.empty()) {
        files.mute.push_back(std::move(unlisted));
    }
    if (!files.complete) {
        return ZVPC_OK;
    }
    std::vector<Answer> answers(entries.size(), Answer::unasked);
    inParallel(
        entries.size(),
        [&](std::size_t i) {
            if (std::chrono::steady_clock::now() < deadline) {
                answers[i] = ask(entries[i].path, entries[i].isFolder);
            }
        },
        threads == 0 ? probeThreads : threads);
    std::wstring key;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        switch (answers[i]) {
        case Answer::noHandle:
            return ZVPC_ERROR_OUT_OF_DESCRIPTORS;
        case Answer::held:
            assignCaseKey(entries[i].path, key);
            files.held.push_back({std::move(entries[i].path), key});
            break;
        case Answer::mute:
            files.mute.push_back(std::move(entries[i].path));
            break;
        case Answer::unasked:
            files.unasked.push_back(std::move(entries[i].path));
            break;
        case Answer::free:
            break;
        }
    }
    return ZVPC_OK;
}

void askUnexplainedAgain(FolderFiles& files, const FileKeys& seen) {
    files.held.erase(std::remove_if(files.held.begin(), files.held.end(),
                                    [&](const HeldFile& held) {
                                        if (seen.count(held.key) != 0) {
                                            return false;
                                        }
                                        const DWORD attributes =
                                            GetFileAttributesW(verbatimForm(held.path).c_str());
                                        const bool isFolder =
                                            attributes != INVALID_FILE_ATTRIBUTES &&
                                            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
                                        return ask(held.path, isFolder) == Answer::free;
                                    }),
                     files.held.end());
}

} // namespace zv::processcontrol
