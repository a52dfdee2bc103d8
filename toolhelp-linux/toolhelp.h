#pragma once

// The Windows process-snapshot functions that the strategy calls, provided over /proc with the
// meaning the strategy relies on. They live in the library's namespace and are never exported,
// so they cannot clash with a caller's own definitions of these names.

#include <cstddef>
#include <cstdint>

namespace install::platformutil {

namespace procfs {
class ProcessSnapshot;
} // namespace procfs

using BOOL = int;
using DWORD = std::uint32_t;
using WCHAR = wchar_t;
using HANDLE = procfs::ProcessSnapshot*;

inline constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): a handle, as on Windows
inline constexpr procfs::ProcessSnapshot* INVALID_HANDLE_VALUE = nullptr;
inline constexpr std::size_t MAX_PATH = 260;

// Only the fields the layer fills in. szExeFile is always NUL-terminated after a successful
// Process32FirstW or Process32NextW.
struct PROCESSENTRY32W {
    DWORD dwSize;
    DWORD th32ProcessID;
    DWORD th32ParentProcessID;
    WCHAR szExeFile[MAX_PATH]; // NOLINT(*-avoid-c-arrays): the platform record's layout
};

// A snapshot of the processes /proc lists, read lazily as the walk reaches each one. Returns
// INVALID_HANDLE_VALUE, never throws, when /proc cannot be opened, descriptors or memory run
// out, or flags is anything but TH32CS_SNAPPROCESS. processId is ignored, as on Windows.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) noexcept;

// Non-zero when an entry was stored. Zero at the end of the list, on failure, or when
// entry->dwSize is smaller than the record. First starts the walk over.
BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) noexcept;
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) noexcept;

// Releases a snapshot.
BOOL CloseHandle(HANDLE handle) noexcept;

// Compares ignoring the case of A-Z and a-z only, as the Windows runtime does in its default
// locale; every other character compares exactly. Negative, zero or positive.
int _wcsicmp(const wchar_t* left, const wchar_t* right) noexcept; // NOLINT(*-reserved-identifier)

} // namespace install::platformutil
