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
#include "system/WindowsHandle.h"

#include <userenv.h>
#include <winternl.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace zv::processcontrol {

namespace {

// The head of RTL_USER_PROCESS_PARAMETERS, which <winternl.h> leaves opaque, in the caller's
// own layout: only a process of the caller's architecture is read.
struct ProcessParameters {
    ULONG maximumLength;
    ULONG length;
    ULONG flags;
    ULONG debugFlags;
    HANDLE consoleHandle;
    ULONG consoleFlags;
    HANDLE standardInput;
    HANDLE standardOutput;
    HANDLE standardError;
    UNICODE_STRING currentDirectory;
    HANDLE currentDirectoryHandle;
    UNICODE_STRING dllPath;
    UNICODE_STRING imagePathName;
    UNICODE_STRING commandLine;
};

using QueryInformationProcess = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
constexpr ULONG processBasicInformation = 0;

bool readMemory(HANDLE process, const void* address, void* out, std::size_t size) noexcept {
    SIZE_T read = 0;
    return ReadProcessMemory(process, address, out, size, &read) != 0 && read == size;
}

bool readText(HANDLE process, const UNICODE_STRING& text, std::wstring& out) {
    out.assign(text.Length / sizeof(wchar_t), L'\0');
    return out.empty() || readMemory(process, text.Buffer, out.data(), text.Length);
}

bool sameArchitecture(HANDLE process) noexcept {
    BOOL ownIsWow64 = FALSE;
    BOOL otherIsWow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &ownIsWow64) != 0 &&
           IsWow64Process(process, &otherIsWow64) != 0 && ownIsWow64 == otherIsWow64;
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

void readLaunchDetails(std::uint32_t pid, RestartRecord& record) {
    record.details.reset();
    const auto query = ntdllFunction<QueryInformationProcess>("NtQueryInformationProcess");
    const Handle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    if (query == nullptr || !process.isValid() || record.path.empty() ||
        !sameArchitecture(process.get())) {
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
    PROCESS_BASIC_INFORMATION basic{};
    ULONG length = 0;
    const void* parametersAddress = nullptr;
    ProcessParameters parameters{};
    if (query(process.get(), processBasicInformation, &basic, sizeof basic, &length) < 0 ||
        basic.PebBaseAddress == nullptr ||
        !readMemory(
            process.get(),
            reinterpret_cast<const char*>(basic.PebBaseAddress) + // NOLINT(*-reinterpret-cast)
                offsetof(PEB, ProcessParameters),
            &parametersAddress, sizeof parametersAddress) ||
        parametersAddress == nullptr ||
        !readMemory(process.get(), parametersAddress, &parameters, sizeof parameters) ||
        !readText(process.get(), parameters.commandLine, details->commandLine) ||
        !readText(process.get(), parameters.currentDirectory, details->workingFolder) ||
        details->commandLine.empty() || details->workingFolder.empty()) {
        return;
    }
    record.details = std::move(details);
}

RestartOutcome startAgain(const RestartRecord& record) {
    const auto& details = *record.details;
    const auto path = wide(record.path);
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
        return startAsShellUser(path, details);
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
