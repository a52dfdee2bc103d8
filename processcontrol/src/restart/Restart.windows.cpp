#include "restart/Restart.h"

#include "restart/RestartDetails.windows.h"
#include "text/Text.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// These need the types of <windows.h> first.
#include "helper/Helper64.windows.h"
#include "system/WindowsHandle.h"
#include "system/WindowsPath.h"

#include <userenv.h>
#include <winternl.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace zv::processcontrol {

namespace {

// The start of the PEB and of its RTL_USER_PROCESS_PARAMETERS, which <winternl.h> leaves opaque,
// as a process lays them out whose pointers are Pointer wide: 64-bit code reads a WOW64 process's
// own 32-bit copy, whose working folder is the one its code changes.
template <typename Pointer>
struct CountedText {
    USHORT length;
    USHORT maximumLength;
    Pointer buffer;
};

template <typename Pointer>
struct PebStart {
    std::array<BYTE, 4> flags;
    Pointer mutant;
    Pointer imageBase;
    Pointer loaderData;
    Pointer processParameters;
};

template <typename Pointer>
struct ProcessParameters {
    ULONG maximumLength;
    ULONG length;
    ULONG flags;
    ULONG debugFlags;
    Pointer consoleHandle;
    ULONG consoleFlags;
    Pointer standardInput;
    Pointer standardOutput;
    Pointer standardError;
    CountedText<Pointer> currentDirectory;
    Pointer currentDirectoryHandle;
    CountedText<Pointer> dllPath;
    CountedText<Pointer> imagePathName;
    CountedText<Pointer> commandLine;
};

using QueryInformationProcess = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
constexpr ULONG processBasicInformation = 0;
constexpr ULONG processWow64Information = 26;

// How long the 64-bit helper may take to read one process before its record counts as unreadable.
constexpr std::uint32_t helperTimeoutMs = 10000;

bool readMemory(HANDLE process, std::uintptr_t address, void* out, std::size_t size) noexcept {
    SIZE_T read = 0;
    // NOLINTNEXTLINE(*-reinterpret-cast, performance-no-int-to-ptr): an address in the process
    return ReadProcessMemory(process, reinterpret_cast<const void*>(address), out, size, &read) !=
               0 &&
           read == size;
}

template <typename Pointer>
bool readText(HANDLE process, const CountedText<Pointer>& text, std::wstring& out) {
    out.assign(text.length / sizeof(wchar_t), L'\0');
    return out.empty() || readMemory(process, text.buffer, out.data(), text.length);
}

template <typename Pointer>
bool readParameters(HANDLE process, Pointer pebAddress, std::wstring& commandLine,
                    std::wstring& workingFolder) {
    PebStart<Pointer> peb{};
    ProcessParameters<Pointer> parameters{};
    return pebAddress != 0 && readMemory(process, pebAddress, &peb, sizeof peb) &&
           peb.processParameters != 0 &&
           readMemory(process, peb.processParameters, &parameters, sizeof parameters) &&
           readText(process, parameters.commandLine, commandLine) &&
           readText(process, parameters.currentDirectory, workingFolder) && !commandLine.empty() &&
           !workingFolder.empty();
}

// The process's parameters when this code can read them itself: those of a process of its own
// architecture, or from 64-bit code a WOW64 one's.
bool readOwnParameters(HANDLE process, std::wstring& commandLine, std::wstring& workingFolder) {
    const auto query = ntdllFunction<QueryInformationProcess>("NtQueryInformationProcess");
    BOOL ownIsWow64 = FALSE;
    BOOL otherIsWow64 = FALSE;
    if (query == nullptr || IsWow64Process(GetCurrentProcess(), &ownIsWow64) == 0 ||
        IsWow64Process(process, &otherIsWow64) == 0) {
        return false;
    }
    ULONG length = 0;
    const auto readNative = [&] {
        PROCESS_BASIC_INFORMATION basic{};
        return query(process, processBasicInformation, &basic, sizeof basic, &length) >= 0 &&
               readParameters(process,
                              // NOLINTNEXTLINE(*-reinterpret-cast): the address as a number
                              reinterpret_cast<std::uintptr_t>(basic.PebBaseAddress), commandLine,
                              workingFolder);
    };
    if (ownIsWow64 == otherIsWow64) {
        return readNative();
    }
    // A WOW64 process's 32-bit PEB, below 4 GiB, whose working folder its own code changes. Wine
    // answers with a flag, not the address: there the 64-bit parameters that every WOW64 process
    // has too, with the working folder it started in.
    constexpr ULONG_PTR lowestAddress = 0x10000;
    ULONG_PTR wow64Peb = 0;
    if (sizeof(void*) != 8 || otherIsWow64 == FALSE ||
        query(process, processWow64Information, &wow64Peb, sizeof wow64Peb, &length) < 0) {
        return false;
    }
    if (wow64Peb < lowestAddress) {
        return readNative();
    }
    return static_cast<std::uint64_t>(wow64Peb) >> 32U == 0 &&
           readParameters(process, static_cast<std::uint32_t>(wow64Peb), commandLine,
                          workingFolder);
}

// One text of the helper's answer: its UTF-16 units, four hex digits each.
bool fromUnits(std::string_view digits, std::wstring& out) {
    constexpr std::size_t perUnit = 4;
    if (digits.empty() || digits.size() % perUnit != 0) {
        return false;
    }
    out.clear();
    for (std::size_t at = 0; at < digits.size(); at += perUnit) {
        unsigned int unit = 0;
        const char* const end = digits.data() + at + perUnit;
        const auto parsed = std::from_chars(digits.data() + at, end, unit, 16);
        if (parsed.ec != std::errc() || parsed.ptr != end) {
            return false;
        }
        out.push_back(static_cast<wchar_t>(unit));
    }
    return true;
}

// The helper's answer to --launch, whole and ending in success, or false.
bool parseLaunchAnswer(std::string_view text, std::wstring& commandLine,
                       std::wstring& workingFolder) {
    const auto field = [&text](std::string_view name, std::string_view& value) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos || end <= name.size() ||
            text.substr(0, name.size()) != name || text[name.size()] != '\t') {
            return false;
        }
        value = text.substr(name.size() + 1, end - name.size() - 1);
        text.remove_prefix(end + 1);
        return true;
    };
    std::string_view command;
    std::string_view folder;
    std::string_view status;
    return field("command", command) && field("folder", folder) && field("end", status) &&
           text.empty() && status == "0" && fromUnits(command, commandLine) &&
           fromUnits(folder, workingFolder);
}

// The token's user and whether it is elevated.
bool readToken(HANDLE token, std::vector<std::uint8_t>& user, bool& elevated) {
    TOKEN_ELEVATION elevation{};
    DWORD size = sizeof elevation;
    if (!readTokenUser(token, user) ||
        GetTokenInformation(token, TokenElevation, &elevation, size, &size) == 0) {
        return false;
    }
    elevated = elevation.TokenIsElevated != 0;
    return true;
}

RestartOutcome failure(zvpc_status reason) {
    RestartOutcome outcome;
    outcome.reason = reason;
    return outcome;
}

RestartOutcome started(const PROCESS_INFORMATION& information) {
    CloseHandle(information.hThread);
    CloseHandle(information.hProcess);
    RestartOutcome outcome;
    outcome.outcome = ZVPC_RESTART_RESTARTED;
    outcome.reason = ZVPC_OK;
    outcome.newPid = information.dwProcessId;
    return outcome;
}

// Why a start failed: a missing working folder gives the same errors as a missing executable.
zvpc_status startFailure(const std::wstring& path) noexcept {
    const bool missing =
        GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
        (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND);
    return missing ? ZVPC_ERROR_EXECUTABLE_MISSING : ZVPC_ERROR_START_FAILED;
}

// The path by which this code reaches the recorded one. A record's path is the file's own, but
// 32-bit code on 64-bit Windows sees the 32-bit SysWOW64 in the place of System32, whose 64-bit
// programs it reaches as Sysnative.
std::wstring ownView(std::wstring path) {
    BOOL emulated = FALSE;
    std::array<wchar_t, MAX_PATH> system{};
    const UINT length = sizeof(void*) == 8 ? 0U : GetSystemDirectoryW(system.data(), MAX_PATH);
    const std::wstring_view systemFolder(system.data(), length < MAX_PATH ? length : 0U);
    const auto windows = systemFolder.find_last_of(L'\\');
    if (systemFolder.empty() || windows == std::wstring_view::npos ||
        path.size() <= systemFolder.size() || path[systemFolder.size()] != L'\\' ||
        !equalsIgnoringCase(std::wstring_view(path).substr(0, systemFolder.size()), systemFolder) ||
        IsWow64Process(GetCurrentProcess(), &emulated) == 0 || emulated == FALSE) {
        return path;
    }
    return std::wstring(systemFolder.substr(0, windows + 1)) + L"Sysnative" +
           path.substr(systemFolder.size());
}

// The environment a user's fresh logon has, not the caller's; null when it cannot be built.
class EnvironmentBlock {
public:
    explicit EnvironmentBlock(HANDLE token) noexcept {
        if (CreateEnvironmentBlock(&block, token, FALSE) == 0) {
            block = nullptr;
        }
    }
    EnvironmentBlock(const EnvironmentBlock&) = delete;
    EnvironmentBlock& operator=(const EnvironmentBlock&) = delete;
    EnvironmentBlock(EnvironmentBlock&&) = delete;
    EnvironmentBlock& operator=(EnvironmentBlock&&) = delete;
    ~EnvironmentBlock() {
        if (block != nullptr) {
            DestroyEnvironmentBlock(block);
        }
    }
    [[nodiscard]] void* get() const noexcept { return block; }

private:
    void* block = nullptr;
};

// Starts the program with the token of the desktop shell, which runs unelevated as the user
// who is logged on, when that is the program's user.
RestartOutcome startAsShellUser(const std::wstring& path, const LaunchDetails& details) {
    const HWND shellWindow = GetShellWindow();
    DWORD shellPid = 0;
    if (shellWindow == nullptr || GetWindowThreadProcessId(shellWindow, &shellPid) == 0) {
        return failure(ZVPC_ERROR_USER_SWITCH);
    }
    const Handle shell(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, shellPid));
    HANDLE shellToken = nullptr;
    if (!shell.isValid() ||
        OpenProcessToken(shell.get(), TOKEN_DUPLICATE | TOKEN_QUERY, &shellToken) == 0) {
        return failure(ZVPC_ERROR_USER_SWITCH);
    }
    const Handle ownedShellToken(shellToken);
    std::vector<std::uint8_t> shellUser;
    bool shellElevated = true;
    if (!readToken(shellToken, shellUser, shellElevated) || shellElevated ||
        !sameUser(shellUser, details.user)) {
        return failure(ZVPC_ERROR_USER_SWITCH);
    }
    HANDLE primary = nullptr;
    if (DuplicateTokenEx(shellToken,
                         TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY |
                             TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID,
                         nullptr, SecurityImpersonation, TokenPrimary, &primary) == 0) {
        return failure(ZVPC_ERROR_USER_SWITCH);
    }
    const Handle ownedPrimary(primary);
    const EnvironmentBlock environment(primary);
    std::wstring commandLine = details.commandLine;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION information{};
    if (CreateProcessWithTokenW(
            primary, 0, path.c_str(), commandLine.data(),
            CREATE_NEW_PROCESS_GROUP | CREATE_DEFAULT_ERROR_MODE | CREATE_UNICODE_ENVIRONMENT,
            environment.get(), details.workingFolder.c_str(), &startup, &information) == 0) {
        return failure(startFailure(path));
    }
    return started(information);
}

} // namespace

bool readStartParameters(std::uint32_t pid, std::wstring& commandLine,
                         std::wstring& workingFolder) {
    const Handle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    return process.isValid() && readOwnParameters(process.get(), commandLine, workingFolder);
}

void readLaunchDetails(std::uint32_t pid, RestartRecord& record) {
    record.details.reset();
    const Handle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    if (!process.isValid() || record.path.empty()) {
        return;
    }
    auto details = std::make_shared<LaunchDetails>();
    HANDLE token = nullptr;
    if (OpenProcessToken(process.get(), TOKEN_QUERY, &token) == 0) {
        return;
    }
    const Handle ownedToken(token);
    if (!readToken(token, details->user, details->elevated)) {
        return;
    }
    // The helper opens the process by its ID, which the caller's hold keeps from being reused.
    std::string answer;
    const bool read =
        onlyTheHelperReads(process.get())
            ? askHelper(L"--launch " + std::to_wstring(pid), answer, helperTimeoutMs) &&
                  parseLaunchAnswer(answer, details->commandLine, details->workingFolder)
            : readOwnParameters(process.get(), details->commandLine, details->workingFolder);
    if (read) {
        record.details = std::move(details);
    }
}

RestartOutcome startAgain(const RestartRecord& record) {
    const auto& details = *record.details;
    const auto recorded = wide(record.path);
    const auto path = ownView(recorded);
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return failure(startFailure(path));
    }
    HANDLE ownToken = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &ownToken) == 0) {
        return failure(ZVPC_ERROR_USER_SWITCH);
    }
    const Handle ownedToken(ownToken);
    std::vector<std::uint8_t> caller;
    bool callerElevated = false;
    if (!readToken(ownToken, caller, callerElevated)) {
        return failure(ZVPC_ERROR_USER_SWITCH);
    }
    // Never more rights than it had: an elevated caller hands an unelevated program on to the
    // shell's token, and no caller starts another user's program with its own.
    if (callerElevated && !details.elevated) {
        // The secondary logon service starts it, which sees the file by its own path.
        return startAsShellUser(recorded, details);
    }
    if (!sameUser(caller, details.user)) {
        return failure(ZVPC_ERROR_USER_SWITCH);
    }
    const EnvironmentBlock environment(ownToken);
    std::wstring commandLine = details.commandLine;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION information{};
    // No handle of the caller's and no console of its own: nothing ties it to the caller.
    if (CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                       DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_DEFAULT_ERROR_MODE |
                           CREATE_UNICODE_ENVIRONMENT,
                       environment.get(), details.workingFolder.c_str(), &startup,
                       &information) == 0) {
        return failure(startFailure(path));
    }
    return started(information);
}

} // namespace zv::processcontrol
