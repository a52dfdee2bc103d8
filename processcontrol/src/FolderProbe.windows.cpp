#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// They need <windows.h> first.
#include "FolderProbe.windows.h"
#include "WindowsHandle.h"
#include "WindowsPath.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zv::processcontrol {
namespace {

// As many as a folder test reads of a tree on Linux: past them it vouches for nothing.
constexpr std::size_t entryLimit = std::size_t{1} << 18U;
constexpr std::size_t depthLimit = 128;

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

enum class Answer : std::uint8_t { free, held };

// A file opens for writing and deletion unless a process runs it, has it loaded or holds it
// without sharing those; a folder opens for deletion unless a process works in it or holds it
// so. Gone meanwhile is free; any other failure cannot say.
Answer ask(const std::wstring& path, bool folder) {
    const DWORD access = folder ? DELETE : DELETE | GENERIC_WRITE;
    const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | (folder ? FILE_FLAG_BACKUP_SEMANTICS : 0U);
    const Handle opened(CreateFileW(extendedForm(path).c_str(), access, shareAll, nullptr,
                                    OPEN_EXISTING, flags, nullptr));
    if (opened.isValid()) {
        return Answer::free;
    }
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Answer::free
                                                                          : Answer::held;
}

bool isDotEntry(const wchar_t* name) noexcept {
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

} // namespace

FolderProbe probeFolder(const std::wstring& folder) {
    FolderProbe probe;
    if (ask(folder, true) == Answer::held) {
        probe.held.push_back(folder);
    }
    std::vector<std::pair<std::wstring, std::size_t>> pending{{folder, 1}};
    std::size_t entries = 0;
    WIN32_FIND_DATAW found{};
    while (!pending.empty()) {
        auto [current, depth] = std::move(pending.back());
        pending.pop_back();
        const auto pattern = extendedForm(current + L"\\*");
        const HANDLE search =
            FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                             nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (search == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
                probe.complete = false;
                probe.held.push_back(current);
            }
            continue;
        }
        const std::unique_ptr<void, decltype(&FindClose)> closer(search, &FindClose);
        do {
            if (isDotEntry(found.cFileName)) {
                continue;
            }
            if (++entries > entryLimit) {
                probe.complete = false;
                return probe;
            }
            auto path = current + L'\\' + found.cFileName;
            const bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            if (ask(path, isFolder) == Answer::held) {
                probe.held.push_back(path);
            }
            // A link to a folder leads out of the tree, or back into it.
            if (isFolder && (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                if (depth >= depthLimit) {
                    probe.complete = false;
                    return probe;
                }
                pending.emplace_back(std::move(path), depth + 1);
            }
        } while (FindNextFileW(search, &found) != 0);
        if (GetLastError() != ERROR_NO_MORE_FILES) {
            probe.complete = false;
        }
    }
    return probe;
}

} // namespace zv::processcontrol
