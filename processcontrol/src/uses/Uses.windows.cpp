#include "uses/Uses.h"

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
#include "helper/Helper64.windows.h"
#include "system/WindowsHandle.h"
#include "system/WindowsPath.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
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

using QueryInformationProcess = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);

// PROCESS_BASIC_INFORMATION, and the start of the PEB up to its loader data.
struct BasicInformation {
    LONG exitStatus;
    void* peb;
    ULONG_PTR affinityMask;
    LONG basePriority;
    ULONG_PTR processId;
    ULONG_PTR parentProcessId;
};
struct PebStart {
    std::array<BYTE, 4> flags;
    std::array<void*, 2> reserved;
    void* loaderData;
};

// Whether a process of this code's own architecture has not yet started its loader: created, not
// yet run. Its modules cannot be listed, but it has loaded nothing beside its executable either.
bool loaderNotStarted(HANDLE process) noexcept {
    const auto query = ntdllFunction<QueryInformationProcess>("NtQueryInformationProcess");
    BasicInformation basic{};
    ULONG length = 0;
    PebStart peb{};
    SIZE_T read = 0;
    return query != nullptr && query(process, 0, &basic, sizeof basic, &length) >= 0 &&
           basic.peb != nullptr &&
           ReadProcessMemory(process, basic.peb, &peb, sizeof peb, &read) != 0 &&
           read == sizeof peb && peb.loaderData == nullptr;
}

// An elevated caller opens other users' processes only with SeDebugPrivilege, which its token
// holds disabled. Enabled on the first inspection and left on for the process's life: the token
// is the whole process's, so turning it off again would pull it from under another thread's call
// (or the installer's own use), and programs that need it (debuggers, Process Explorer) keep it
// on likewise. A token without it is left as it is.
void enableDebugPrivilege() noexcept {
    static const bool enabled = [] {
        HANDLE token = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token) ==
            0) {
            return false;
        }
        const Handle owned(token);
        TOKEN_PRIVILEGES privileges{};
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        return LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege",
                                     &privileges.Privileges[0].Luid) != 0 &&
               AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr,
                                     nullptr) != 0 &&
               GetLastError() == ERROR_SUCCESS;
    }();
    static_cast<void>(enabled);
}

// How long the 64-bit helper may take for one walk before it counts as failed.
constexpr std::uint32_t helperTimeoutMs = 60000;

// What the helper said of one 64-bit process.
struct HelperAnswer {
    std::uint64_t startTime = 0;
    std::uint32_t uses = 0;
    bool uninspected = false;
    std::wstring path;
};

// The helper's answer by process ID; false unless every line is whole and the last says the
// walk succeeded.
bool parseHelperAnswer(std::string_view text,
                       std::unordered_map<std::uint32_t, HelperAnswer>& answers) {
    bool ended = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos || ended) {
            return false;
        }
        auto line = text.substr(0, end);
        text.remove_prefix(end + 1);
        std::array<std::string_view, 5> fields;
        std::size_t count = 0;
        for (; count < fields.size() && !line.empty(); ++count) {
            const auto tab = count + 1 < fields.size() ? line.find('\t') : std::string_view::npos;
            fields[count] = line.substr(0, tab);
            line.remove_prefix(tab == std::string_view::npos ? line.size() : tab + 1);
        }
        const auto number = [](std::string_view field, auto& value) {
            const auto parsed = std::from_chars(field.data(), field.data() + field.size(), value);
            return parsed.ec == std::errc() && parsed.ptr == field.data() + field.size();
        };
        if (count == 2 && fields[0] == "end") {
            int status = -1;
            ended = number(fields[1], status) && status == ZVPC_OK;
            if (!ended) {
                return false;
            }
            continue;
        }
        std::uint32_t pid = 0;
        HelperAnswer answer;
        std::uint32_t flags = 0;
        if (count < 4 || !number(fields[0], pid) || !number(fields[1], answer.startTime) ||
            !number(fields[2], answer.uses) || !number(fields[3], flags)) {
            return false;
        }
        answer.uninspected = (flags & ZVPC_PROCESS_UNINSPECTED) != 0;
        answer.path = wide(count == 5 ? fields[4] : std::string_view());
        answers[pid] = std::move(answer);
    }
    return ended;
}

} // namespace

bool isInside(NativeView path, NativeView folder) noexcept {
    return path.size() > folder.size() + 1 && isSeparator(path[folder.size()]) &&
           equalsIgnoringCase(path.substr(0, folder.size()), folder);
}

struct UseInspector::State {
    FinalPaths finalPaths;
    // From 32-bit code: what the 64-bit helper saw of 64-bit processes, asked once per call.
    bool helperAsked = false;
    bool helperAnswered = false;
    std::unordered_map<std::uint32_t, HelperAnswer> helperAnswers;
    bool handlesRead = false;
    bool handlesKnown = false;
    // The File handles of every process, by process ID.
    std::vector<std::pair<ULONG_PTR, ULONG_PTR>> files;
    std::wstring buffer;
    DevicePaths devices;
    std::vector<std::uint8_t> names;

    // The path of an open file in path, empty for a file without a name; when the file system
    // gives none (Wine's GetFinalPathNameByHandleW fails past MAX_PATH), the name it was opened
    // by. False when neither can be had.
    bool pathOf(HANDLE file, std::wstring& path) {
        path = finalPathOf(file);
        std::wstring name;
        if (!path.empty() || !objectNameOf(file, names, name)) {
            return !path.empty();
        }
        path = devices.pathOf(name);
        return name.empty() || !path.empty();
    }

    // Each file mapped into the process, by the name of its mapping, once per allocation: views
    // of data files, whose handles may be closed, libraries loaded as data files or image
    // resources, which no loader list holds, and the modules again. False when the regions or a
    // file's name could not all be read.
    template <typename Visit>
    bool readViews(HANDLE process, Visit&& visit) {
        using QueryVirtualMemory = LONG(WINAPI*)(HANDLE, const void*, int, void*, SIZE_T, SIZE_T*);
        constexpr int mappedFilenameInformation = 2;
        constexpr auto notAFile = static_cast<LONG>(0xC0000098L); // STATUS_FILE_INVALID
        constexpr auto unmapped = static_cast<LONG>(0xC0000141L); // STATUS_INVALID_ADDRESS
        const auto query = ntdllFunction<QueryVirtualMemory>("NtQueryVirtualMemory");
        if (query == nullptr) {
            return false;
        }
        names.resize(nameInformationSize);
        MEMORY_BASIC_INFORMATION region{};
        const void* named = nullptr;
        for (std::uintptr_t at = 0;;) {
            // NOLINTNEXTLINE(*-reinterpret-cast, performance-no-int-to-ptr): another process's
            if (VirtualQueryEx(process, reinterpret_cast<const void*>(at), &region,
                               sizeof region) != sizeof region) {
                // Past the last region the address is refused.
                return at != 0 && GetLastError() == ERROR_INVALID_PARAMETER;
            }
            if ((region.Type == MEM_MAPPED || region.Type == MEM_IMAGE) &&
                region.AllocationBase != named) {
                named = region.AllocationBase;
                SIZE_T length = 0;
                const LONG status = query(process, named, mappedFilenameInformation, names.data(),
                                          names.size(), &length);
                if (status >= 0) {
                    const auto path = devices.pathOf(nameInformation(names));
                    if (path.empty()) {
                        return false;
                    }
                    visit(NativeView(path));
                } else if (status != notAFile && status != unmapped) {
                    return false;
                }
            }
            // NOLINTNEXTLINE(*-reinterpret-cast)
            const auto next =
                reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
            if (next <= at) {
                return true; // the top of the address space
            }
            at = next;
        }
    }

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
    : folder(std::move(resolvedFolder)), state(std::make_unique<State>()) {
    enableDebugPrivilege();
}

UseInspector::~UseInspector() = default;

zvpc_status UseInspector::inspect(std::uint32_t pid, NativeView executable, FolderUse& use) {
    use = FolderUse();
    auto& shared = *state;
    const auto found = [&](std::uint32_t kind, NativeView path) {
        if (use.path.empty()) {
            use.path.assign(path);
        }
        use.uses |= kind;
        if (std::find(use.paths.begin(), use.paths.end(), path) != use.paths.end()) {
            return;
        }
        use.paths.emplace_back(path);
        assignCaseKey(path, use.keys.emplace_back());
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
    // An executable whose path could not be read is among the modules, listed below.
    std::wstring executableInside;
    if (!executable.empty()) {
        if (const auto inside = inFolder(executable); !inside.empty()) {
            executableInside.assign(inside);
            found(ZVPC_USES_EXECUTABLE, inside);
        }
    }

    // Loaded modules: from a 32-bit caller a 64-bit process's cannot be listed.
    bool modulesRead = false;
    const Handle process(
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, pid));
    if (!process.isValid() && GetLastError() == ERROR_INVALID_PARAMETER) {
        use.gone = true; // no process has the ID any more
        return ZVPC_OK;
    }
    // What could not be read of a process that ended meanwhile no longer matters: it is gone.
    const auto settled = [&] {
        if (!use.complete && process.isValid() &&
            WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
            use.gone = true;
        }
        return ZVPC_OK;
    };
    // 32-bit code cannot list a 64-bit process's modules at all: the helper's answer below.
    const bool helperSees = process.isValid() && onlyTheHelperReads(process.get());
    // A process that is still starting has no list of modules yet: asked again a little later.
    constexpr int moduleAttempts = 5;
    for (int attempt = 0;
         process.isValid() && !helperSees && !modulesRead && attempt < moduleAttempts; ++attempt) {
        if (attempt > 0) {
            Sleep(20); // not a timed wait on the process, as with the helper
            if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
                use.gone = true;
                return ZVPC_OK;
            }
        }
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
        if (!modulesRead && loaderNotStarted(process.get())) {
            modulesRead = true; // nothing loaded yet but the executable
            break;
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
    // A 64-bit process's modules and views, as the 64-bit helper saw them; its failure leaves
    // them unread.
    if (!modulesRead && helperSees) {
        if (!shared.helperAsked) {
            shared.helperAsked = true;
            std::string answer;
            // "\." keeps a drive root ("C:", as the folder is held) from meaning the helper's
            // current folder on that drive, and puts no backslash before the closing quote.
            shared.helperAnswered = askHelper(L"\"" + folder + L"\\.\"", answer, helperTimeoutMs) &&
                                    parseHelperAnswer(answer, shared.helperAnswers);
        }
        if (shared.helperAnswered) {
            const auto answer = shared.helperAnswers.find(pid);
            if (answer == shared.helperAnswers.end()) {
                modulesRead = true; // seen, and using nothing inside the folder
            } else if (answer->second.startTime == creationTime(process.get()) &&
                       !answer->second.uninspected) {
                modulesRead = true;
                if ((answer->second.uses & ZVPC_USES_MODULE) != 0) {
                    found(ZVPC_USES_MODULE, answer->second.path);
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
    // Mapped views, which hold their files as a module does; the helper has read a 64-bit
    // process's.
    if (process.isValid() && !helperSees) {
        const bool viewsRead = shared.readViews(process.get(), [&](NativeView path) {
            const auto inside = inFolder(path);
            if (!inside.empty() && !equalsIgnoringCase(inside, executableInside)) {
                found(ZVPC_USES_MODULE, inside);
            }
        });
        use.complete = use.complete && viewsRead;
    } else if (!helperSees) {
        use.complete = false;
    }

    // Open files and folders, from the handle table. Only disk files are asked their name: a
    // pipe may never answer.
    if (!shared.handlesRead) {
        shared.readHandles();
    }
    if (!shared.handlesKnown) {
        use.complete = false;
        return settled();
    }
    const auto range = std::equal_range(
        shared.files.begin(), shared.files.end(), std::make_pair(ULONG_PTR{pid}, ULONG_PTR{0}),
        [](const auto& left, const auto& right) { return left.first < right.first; });
    if (range.first == range.second) {
        return settled();
    }
    const Handle owner(OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid));
    if (!owner.isValid()) {
        use.complete = false;
        return settled();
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
        // A file whose name cannot be had may be inside: never taken for one outside.
        std::wstring path;
        if (!shared.pathOf(file.get(), path)) {
            use.complete = false;
            continue;
        }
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
    return settled();
}

} // namespace zv::processcontrol
