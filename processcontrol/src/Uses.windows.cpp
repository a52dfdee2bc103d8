#include "Uses.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// The K32 forms in kernel32, so that nothing is imported from psapi.dll.
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2
#endif
// <psapi.h> and <tlhelp32.h> need the types of <windows.h> first.
#include <psapi.h>
#include <tlhelp32.h>

// They need <windows.h> first.
#include "WindowsHandle.h"
#include "WindowsPath.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace zv::processcontrol {
namespace {

// One entry of the system's handle table (SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX).
struct HandleEntry {
    void* object;
    ULONG_PTR processId;
    ULONG_PTR handleValue;
    ULONG grantedAccess;
    USHORT creatorBackTraceIndex;
    USHORT objectTypeIndex;
    ULONG handleAttributes;
    ULONG reserved;
};

struct HandleTableHeader {
    ULONG_PTR count;
    ULONG_PTR reserved;
};

constexpr ULONG systemExtendedHandleInformation = 64;
constexpr LONG statusInfoLengthMismatch = static_cast<LONG>(0xC0000004L);
// The table of a busy machine is tens of megabytes; past this it is not read.
constexpr std::size_t handleTableLimit = std::size_t{512} << 20U;

using QuerySystemInformation = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);

} // namespace

bool isInside(NativeView path, NativeView folder) noexcept {
    return path.size() > folder.size() + 1 && isSeparator(path[folder.size()]) &&
           equalsIgnoringCase(path.substr(0, folder.size()), folder);
}

struct UseInspector::State {
    FinalPaths finalPaths;
    bool handlesRead = false;
    bool handlesKnown = false;
    // The File handles of every process, by process ID.
    std::vector<std::pair<ULONG_PTR, ULONG_PTR>> files;
    std::wstring buffer;

    // One walk of the system's handle table for the whole call. The File type's index is
    // learned from a handle of this process's own.
    void readHandles() {
        handlesRead = true;
        const auto query = ntdllFunction<QuerySystemInformation>("NtQuerySystemInformation");
        std::wstring self(longestPath, L'\0');
        const DWORD selfLength = GetModuleFileNameW(nullptr, self.data(), longestPath);
        if (query == nullptr || selfLength == 0 || selfLength >= longestPath) {
            return;
        }
        const Handle own(CreateFileW(self.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr));
        if (!own.isValid()) {
            return;
        }
        std::vector<std::uint8_t> table(std::size_t{1} << 20U);
        for (;;) {
            ULONG needed = 0;
            const LONG status = query(systemExtendedHandleInformation, table.data(),
                                      static_cast<ULONG>(table.size()), &needed);
            if (status == statusInfoLengthMismatch && table.size() < handleTableLimit) {
                table.resize(std::max<std::size_t>(table.size() * 2, needed + 65536));
                continue;
            }
            if (status < 0) {
                return;
            }
            break;
        }
        HandleTableHeader header{};
        std::memcpy(&header, table.data(), sizeof header);
        const std::size_t room = (table.size() - sizeof header) / sizeof(HandleEntry);
        const std::size_t count = std::min<std::size_t>(header.count, room);
        const auto entryAt = [&](std::size_t i) {
            HandleEntry entry{};
            std::memcpy(&entry, table.data() + sizeof header + i * sizeof entry, sizeof entry);
            return entry;
        };
        const auto selfId = static_cast<ULONG_PTR>(GetCurrentProcessId());
        const auto ownValue = reinterpret_cast<ULONG_PTR>(own.get()); // NOLINT(*-reinterpret-cast)
        USHORT fileType = 0;
        bool typeKnown = false;
        for (std::size_t i = 0; i < count && !typeKnown; ++i) {
            const auto entry = entryAt(i);
            if (entry.processId == selfId && entry.handleValue == ownValue) {
                fileType = entry.objectTypeIndex;
                typeKnown = true;
            }
        }
        if (!typeKnown) {
            return;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const auto entry = entryAt(i);
            if (entry.objectTypeIndex == fileType) {
                files.emplace_back(entry.processId, entry.handleValue);
            }
        }
        std::sort(files.begin(), files.end());
        handlesKnown = true;
    }
};

UseInspector::UseInspector(NativePath resolvedFolder)
    : folder(std::move(resolvedFolder)), state(std::make_unique<State>()) {}

UseInspector::~UseInspector() = default;

zvpc_status UseInspector::inspect(std::uint32_t pid, NativeView executable, FolderUse& use) {
    use = FolderUse();
    auto& shared = *state;
    const auto found = [&](std::uint32_t kind, NativeView path) {
        if (use.path.empty()) {
            use.path.assign(path);
        }
        use.uses |= kind;
    };
    // A path as the process names it may be another spelling of one inside the folder: a
    // library loaded through a short name, say.
    const auto inFolder = [&](NativeView path) -> NativeView {
        if (isInside(path, folder)) {
            return path;
        }
        const auto& final = shared.finalPaths.of(path);
        return isInside(final, folder) ? NativeView(final) : NativeView();
    };
    if (executable.empty()) {
        use.complete = false;
    } else if (const auto inside = inFolder(executable); !inside.empty()) {
        found(ZVPC_USES_EXECUTABLE, inside);
    }

    // Loaded modules: from a 32-bit caller a 64-bit process's cannot be listed.
    bool modulesRead = false;
    const Handle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    if (process.isValid()) {
        std::vector<HMODULE> modules(256);
        DWORD needed = 0;
        while (EnumProcessModulesEx(process.get(), modules.data(),
                                    static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &needed,
                                    LIST_MODULES_ALL) != 0) {
            if (needed <= modules.size() * sizeof(HMODULE)) {
                modules.resize(needed / sizeof(HMODULE));
                modulesRead = true;
                break;
            }
            modules.resize(needed / sizeof(HMODULE) + 16);
        }
        shared.buffer.resize(longestPath);
        for (std::size_t i = 0; modulesRead && i < modules.size(); ++i) {
            const DWORD length =
                GetModuleFileNameExW(process.get(), modules[i], shared.buffer.data(), longestPath);
            const NativeView path(shared.buffer.data(), length);
            if (length > 0 && !equalsIgnoringCase(path, executable)) {
                if (const auto inside = inFolder(path); !inside.empty()) {
                    found(ZVPC_USES_MODULE, inside);
                }
            }
        }
    }
    if (!modulesRead) {
        Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, pid));
        if (snapshot.isValid()) {
            MODULEENTRY32W module{};
            module.dwSize = sizeof module;
            modulesRead = true;
            for (BOOL more = Module32FirstW(snapshot.get(), &module); more != 0;
                 more = Module32NextW(snapshot.get(), &module)) {
                const NativeView path(module.szExePath);
                if (!equalsIgnoringCase(path, executable)) {
                    if (const auto inside = inFolder(path); !inside.empty()) {
                        found(ZVPC_USES_MODULE, inside);
                    }
                }
            }
        }
    }
    use.complete = use.complete && modulesRead;

    // Open files and folders, from the handle table. Only disk files are asked their name: a
    // pipe may never answer.
    if (!shared.handlesRead) {
        shared.readHandles();
    }
    if (!shared.handlesKnown) {
        use.complete = false;
        return ZVPC_OK;
    }
    const auto range = std::equal_range(
        shared.files.begin(), shared.files.end(), std::make_pair(ULONG_PTR{pid}, ULONG_PTR{0}),
        [](const auto& left, const auto& right) { return left.first < right.first; });
    if (range.first == range.second) {
        return ZVPC_OK;
    }
    const Handle owner(OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid));
    if (!owner.isValid()) {
        use.complete = false;
        return ZVPC_OK;
    }
    for (auto entry = range.first; entry != range.second; ++entry) {
        HANDLE copy = nullptr;
        // NOLINTNEXTLINE(*-reinterpret-cast, performance-no-int-to-ptr)
        if (DuplicateHandle(owner.get(), reinterpret_cast<HANDLE>(entry->second),
                            GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS) == 0) {
            continue; // closed meanwhile, or not ours to copy
        }
        const Handle file(copy);
        if (GetFileType(file.get()) != FILE_TYPE_DISK) {
            continue;
        }
        const auto path = finalPathOf(file.get());
        if (path.empty()) {
            continue;
        }
        const bool inside = isInside(path, folder);
        if (!inside && !equalsIgnoringCase(path, folder)) {
            continue;
        }
        BY_HANDLE_FILE_INFORMATION information{};
        const bool isFolder = GetFileInformationByHandle(file.get(), &information) != 0 &&
                              (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (isFolder) {
            found(ZVPC_USES_WORKING_FOLDER, path);
        } else if (inside) {
            found(ZVPC_USES_FILE, path);
        }
    }
    return ZVPC_OK;
}

} // namespace zv::processcontrol
