// Windows keeps a loaded module's file from being written or deleted: an updater renames it aside
// and puts the new file at its path. The loader's list keeps the path the module was loaded from,
// while the system names a mapped view by its file's present name, which follows the rename. A
// module is outdated when its path now holds another file (another volume serial and file index)
// than the one its view names, or nothing. Wine names a view by the path it was mapped from, even
// after a rename; there the image's headers as mapped (its build's time stamp, sizes, entry point
// and sections) tell another file at the path, which cannot happen to the same file, since one
// mapped as an image cannot be written.

#include "uses/Outdated.h"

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
#include <psapi.h>

// They need <windows.h> first.
#include "helper/Helper64.windows.h"
#include "system/WindowsHandle.h"
#include "system/WindowsPath.h"
#include "uses/Uses.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zv::processcontrol {
namespace {

// What of an image's headers one build has and another almost never: the file header, the
// optional header's sizes, entry point and check sum (not its image base, which a relocating
// loader may rewrite in the mapped copy) and the section table.
constexpr std::size_t headerPage = 4096;

struct ImageKind {
    bool pe32 = false;    // a 32-bit image
    bool program = false; // not a DLL: the process's executable, its only such image
};

bool headersOf(const std::array<std::uint8_t, headerPage>& page, std::string& digest,
               ImageKind* kind = nullptr) {
    const auto read32 = [&](std::size_t at) {
        std::uint32_t value = 0;
        std::memcpy(&value, page.data() + at, sizeof value);
        return value;
    };
    const auto read16 = [&](std::size_t at) {
        std::uint16_t value = 0;
        std::memcpy(&value, page.data() + at, sizeof value);
        return value;
    };
    if (page[0] != 'M' || page[1] != 'Z') {
        return false;
    }
    const std::size_t pe = read32(0x3C);
    constexpr std::size_t fileHeaderSize = 20;
    if (pe > headerPage - 4 - fileHeaderSize || read32(pe) != 0x00004550U) {
        return false;
    }
    const std::size_t fileHeader = pe + 4;
    const std::size_t sections = read16(fileHeader + 2);
    const std::size_t optionalSize = read16(fileHeader + 16);
    const std::size_t optional = fileHeader + fileHeaderSize;
    constexpr std::size_t sectionSize = 40;
    const std::size_t table = optional + optionalSize;
    // Up to the image base (24 bytes in PE32, which has BaseOfData there too), then past it.
    constexpr std::size_t beforeBase = 24;
    constexpr std::size_t afterBase = 32; // SectionAlignment onwards, past either base's size
    const std::size_t baseSize = read16(optional) == 0x20BU ? 8 : 4;
    if (kind != nullptr) {
        constexpr std::uint16_t dll = 0x2000; // IMAGE_FILE_DLL
        kind->pe32 = baseSize == 4;
        kind->program = (read16(fileHeader + 18) & dll) == 0;
    }
    if (optionalSize < beforeBase + baseSize + 40 || table + sections * sectionSize > headerPage) {
        return false;
    }
    digest.assign(
        reinterpret_cast<const char*>(page.data() + fileHeader), // NOLINT(*-reinterpret-cast)
        fileHeaderSize + beforeBase);
    digest.append(reinterpret_cast<const char*>(page.data() + optional +
                                                beforeBase + // NOLINT(*-reinterpret-cast)
                                                baseSize),
                  afterBase);
    digest.append(reinterpret_cast<const char*>(page.data() + table), // NOLINT(*-reinterpret-cast)
                  sections * sectionSize);
    return true;
}

struct FileId {
    std::uint32_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileId& other) const noexcept {
        return volume == other.volume && index == other.index;
    }
};

// What stands at a path now.
struct AtPath {
    enum class Kind { nothing, file, unreadable } kind = Kind::unreadable;
    FileId id;
    std::string headers; // empty when they could not be read
};

// How long the 64-bit helper may take for one walk before it counts as failed.
constexpr std::uint32_t helperTimeoutMs = 60000;

struct HelperAnswer {
    std::uint64_t startTime = 0;
    std::uint32_t uses = 0;
    std::uint32_t count = 0;
    bool uninspected = false;
    std::vector<std::wstring> paths;
};

// The helper's answer by process ID: PID, START_TIME, USES, FLAGS, COUNT, then a path per field;
// false unless every line is whole and the last says the walk succeeded.
bool parseHelperAnswer(std::string_view text,
                       std::unordered_map<std::uint32_t, HelperAnswer>& answers) {
    const auto number = [](std::string_view field, auto& value) {
        const auto parsed = std::from_chars(field.data(), field.data() + field.size(), value);
        return parsed.ec == std::errc() && parsed.ptr == field.data() + field.size();
    };
    bool ended = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos || ended) {
            return false;
        }
        auto line = text.substr(0, end);
        text.remove_prefix(end + 1);
        std::vector<std::string_view> fields;
        for (;;) {
            const auto tab = line.find('\t');
            fields.push_back(line.substr(0, tab));
            if (tab == std::string_view::npos) {
                break;
            }
            line.remove_prefix(tab + 1);
        }
        if (fields.size() == 2 && fields[0] == "end") {
            int status = -1;
            ended = number(fields[1], status) && status == ZVPC_OK;
            if (!ended) {
                return false;
            }
            continue;
        }
        std::uint32_t pid = 0;
        std::uint32_t flags = 0;
        HelperAnswer answer;
        if (fields.size() < 5 || !number(fields[0], pid) || !number(fields[1], answer.startTime) ||
            !number(fields[2], answer.uses) || !number(fields[3], flags) ||
            !number(fields[4], answer.count)) {
            return false;
        }
        answer.uninspected = (flags & ZVPC_PROCESS_UNINSPECTED) != 0;
        for (std::size_t i = 5; i < fields.size(); ++i) {
            answer.paths.push_back(wide(fields[i]));
        }
        answers[pid] = std::move(answer);
    }
    return ended;
}

} // namespace

struct OutdatedInspector::State {
    // What stands at each path the call met, once: most processes load the same libraries.
    std::unordered_map<std::wstring, AtPath> atPaths;
    std::wstring key;
    DevicePaths devices;
    FinalPaths finalPaths;
    std::vector<std::uint8_t> names;
    std::wstring buffer;
    // 64-bit code only: the system folder and the one that holds its 32-bit files.
    std::wstring systemFolder;
    std::wstring wow64Folder;
    bool helperAsked = false;
    bool helperAnswered = false;

    State() {
        if constexpr (sizeof(void*) == 8) {
            std::array<wchar_t, MAX_PATH> system{};
            std::array<wchar_t, MAX_PATH> wow64{};
            const UINT systemLength = GetSystemDirectoryW(system.data(), MAX_PATH);
            const UINT wow64Length = GetSystemWow64DirectoryW(wow64.data(), MAX_PATH);
            if (systemLength > 0 && systemLength < MAX_PATH && wow64Length > 0 &&
                wow64Length < MAX_PATH) {
                systemFolder.assign(system.data(), systemLength);
                wow64Folder.assign(wow64.data(), wow64Length);
            }
        }
    }
    std::unordered_map<std::uint32_t, HelperAnswer> helperAnswers;

    const AtPath& at(NativeView path) {
        assignCaseKey(path, key);
        auto known = atPaths.find(key);
        if (known != atPaths.end()) {
            return known->second;
        }
        AtPath now;
        const std::wstring text(path);
        Handle file(CreateFileW(text.c_str(), FILE_READ_ATTRIBUTES | FILE_READ_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
        if (!file.isValid() && GetLastError() == ERROR_ACCESS_DENIED) {
            file.reset(CreateFileW(text.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
        }
        const DWORD error = file.isValid() ? ERROR_SUCCESS : GetLastError();
        BY_HANDLE_FILE_INFORMATION information{};
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            now.kind = AtPath::Kind::nothing;
        } else if (file.isValid() && GetFileInformationByHandle(file.get(), &information) != 0) {
            now.kind = AtPath::Kind::file;
            now.id.volume = information.dwVolumeSerialNumber;
            now.id.index =
                (std::uint64_t{information.nFileIndexHigh} << 32U) | information.nFileIndexLow;
            std::array<std::uint8_t, headerPage> page{};
            DWORD read = 0;
            if (ReadFile(file.get(), page.data(), headerPage, &read, nullptr) != 0) {
                std::fill(page.begin() + read, page.end(), std::uint8_t{0});
                headersOf(page, now.headers);
            }
        }
        return atPaths.emplace(key, std::move(now)).first->second;
    }

    // The present name of the file mapped at base, as a path; empty when the system gives none.
    std::wstring viewName(HANDLE process, const void* base) {
        using QueryVirtualMemory = LONG(WINAPI*)(HANDLE, const void*, int, void*, SIZE_T, SIZE_T*);
        constexpr int mappedFilenameInformation = 2;
        const auto query = ntdllFunction<QueryVirtualMemory>("NtQueryVirtualMemory");
        names.resize(nameInformationSize);
        SIZE_T length = 0;
        if (query == nullptr || query(process, base, mappedFilenameInformation, names.data(),
                                      names.size(), &length) < 0) {
            return {};
        }
        return devices.pathOf(nameInformation(names));
    }
};

OutdatedInspector::OutdatedInspector(NativePath resolvedFolder)
    : folder(std::move(resolvedFolder)), state(std::make_unique<State>()) {}

OutdatedInspector::~OutdatedInspector() = default;

zvpc_status OutdatedInspector::inspect(std::uint32_t pid, NativeView executable,
                                       std::uint64_t /*startTime*/, OutdatedFiles& files) {
    files = OutdatedFiles();
    auto& shared = *state;
    const auto add = [&](std::uint32_t kind, NativeView path) {
        files.kinds |= kind;
        ++files.count;
        if (kind == ZVPC_USES_EXECUTABLE) {
            files.paths.emplace(files.paths.begin(), path);
            files.paths.resize(std::min<std::size_t>(files.paths.size(), ZVPC_OUTDATED_PATHS_MAX));
        } else if (files.paths.size() < ZVPC_OUTDATED_PATHS_MAX) {
            files.paths.emplace_back(path);
        }
    };
    const Handle process(
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, pid));
    if (!process.isValid()) {
        files.gone = GetLastError() == ERROR_INVALID_PARAMETER;
        files.complete = false;
        return ZVPC_OK;
    }
    // 32-bit code lists no module of a 64-bit process: the helper reads them, once per call.
    if (onlyTheHelperReads(process.get())) {
        if (!shared.helperAsked) {
            shared.helperAsked = true;
            std::string answer;
            // "\." keeps a drive root from meaning the helper's current folder on that drive.
            const std::wstring arguments =
                folder.empty() ? L"--outdated" : L"--outdated \"" + folder + L"\\.\"";
            shared.helperAnswered = askHelper(arguments, answer, helperTimeoutMs) &&
                                    parseHelperAnswer(answer, shared.helperAnswers);
        }
        const auto answer = shared.helperAnswers.find(pid);
        if (!shared.helperAnswered) {
            files.complete = false;
        } else if (answer != shared.helperAnswers.end()) {
            // Another process that took the ID after the helper looked is not the one it saw.
            if (answer->second.uninspected ||
                answer->second.startTime != creationTime(process.get())) {
                files.complete = false;
            } else {
                files.kinds = answer->second.uses;
                files.count = answer->second.count;
                files.paths = answer->second.paths;
            }
        }
        return ZVPC_OK;
    }
    std::vector<HMODULE> modules(256);
    bool listed = false;
    // A process that is still starting has no list of modules yet: asked again a little later.
    constexpr int attempts = 5;
    for (int attempt = 0; attempt < attempts && !listed; ++attempt) {
        if (attempt > 0) {
            Sleep(20);
        }
        DWORD needed = 0;
        while (EnumProcessModulesEx(process.get(), modules.data(),
                                    static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &needed,
                                    LIST_MODULES_ALL) != 0) {
            if (needed <= modules.size() * sizeof(HMODULE)) {
                modules.resize(needed / sizeof(HMODULE));
                listed = true;
                break;
            }
            modules.resize(needed / sizeof(HMODULE) + 16);
        }
        if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
            files.gone = true;
            files.complete = false;
            return ZVPC_OK;
        }
    }
    if (!listed) {
        files.complete = false;
        return ZVPC_OK;
    }
    shared.buffer.resize(longestPath);
    for (const HMODULE module : modules) {
        const DWORD length =
            GetModuleFileNameExW(process.get(), module, shared.buffer.data(), longestPath);
        if (length == 0) {
            files.complete = false;
            continue;
        }
        std::wstring path(shared.buffer.data(), length);
        // A module loaded through another spelling of a path inside (a short name, say).
        if (!folder.empty() && !isInside(path, folder) &&
            !isInside(shared.finalPaths.of(path), folder)) {
            continue;
        }
        std::array<std::uint8_t, headerPage> page{};
        SIZE_T read = 0;
        std::string headers;
        ImageKind image;
        if (ReadProcessMemory(process.get(), module, page.data(), page.size(), &read) == 0 ||
            !headersOf(page, headers, &image)) {
            headers.clear();
        }
        // Whatever the system calls the executable's path (Windows may give its present name).
        const bool program = headers.empty()
                                 ? !executable.empty() && equalsIgnoringCase(path, executable)
                                 : image.program;
        const auto kind = program ? ZVPC_USES_EXECUTABLE : ZVPC_USES_MODULE;
        // A 32-bit process's loader (and Wine's name of its view) may give the system folder,
        // whose 32-bit files are in SysWOW64.
        const auto wow64Form = [&](std::wstring& name) {
            if (image.pe32 && !shared.systemFolder.empty() && isInside(name, shared.systemFolder)) {
                name = shared.wow64Folder + name.substr(shared.systemFolder.size());
            }
        };
        wow64Form(path);
        const auto& now = shared.at(path);
        if (now.kind == AtPath::Kind::nothing) {
            add(kind, path);
            continue;
        }
        if (now.kind == AtPath::Kind::unreadable) {
            files.complete = false;
            continue;
        }
        // The view's present name: another file's there is a file renamed aside.
        auto view = shared.viewName(process.get(), module);
        wow64Form(view);
        if (view.empty()) {
            files.complete = false;
            continue;
        }
        if (!equalsIgnoringCase(view, path)) {
            const auto& mapped = shared.at(view);
            if (mapped.kind != AtPath::Kind::file) {
                files.complete = false;
            } else if (!(mapped.id == now.id)) {
                add(kind, path);
            }
        } else if (!headers.empty() && !now.headers.empty() && headers != now.headers) {
            add(kind, path);
        }
    }
    // What could not be read of a process that ended meanwhile no longer matters: it is gone.
    files.gone = !files.complete && WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
    return ZVPC_OK;
}

} // namespace zv::processcontrol
