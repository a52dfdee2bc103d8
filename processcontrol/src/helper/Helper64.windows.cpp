#include "helper/HelperFolder.windows.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// They need <windows.h> first.
#include "helper/Helper64.windows.h"
#include "system/WindowsHandle.h"
#include "system/WindowsPath.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace zv::processcontrol {
namespace {

// A lock the system initialises statically: nothing runs when the library loads.
SRWLOCK helperFolderLock = SRWLOCK_INIT;

// Holds helperFolderLock for its lifetime.
class HelperFolderHold {
public:
    HelperFolderHold() noexcept { AcquireSRWLockExclusive(&helperFolderLock); }
    HelperFolderHold(const HelperFolderHold&) = delete;
    HelperFolderHold& operator=(const HelperFolderHold&) = delete;
    HelperFolderHold(HelperFolderHold&&) = delete;
    HelperFolderHold& operator=(HelperFolderHold&&) = delete;
    ~HelperFolderHold() { ReleaseSRWLockExclusive(&helperFolderLock); }
};

std::wstring& chosenHelperFolder() {
    static std::wstring folder;
    return folder;
}

// zvpc-inspect64.exe in the folder a caller chose, else beside the module that holds this code:
// the library's DLL, or the NSIS plugin, which puts it there.
std::wstring helperPath() {
    {
        const HelperFolderHold hold;
        const auto& chosen = chosenHelperFolder();
        if (!chosen.empty()) {
            return chosen + L"\\zvpc-inspect64.exe";
        }
    }
    HMODULE self = nullptr;
    // NOLINTNEXTLINE(*-reinterpret-cast): the module is found by an address inside it
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&helperPath), &self) == 0) {
        return {};
    }
    std::wstring path(longestPath, L'\0');
    const DWORD length = GetModuleFileNameW(self, path.data(), longestPath);
    if (length == 0 || length >= longestPath) {
        return {};
    }
    path.resize(length);
    const auto separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? std::wstring()
                                           : path.substr(0, separator + 1) + L"zvpc-inspect64.exe";
}

} // namespace

bool onlyTheHelperReads(HANDLE process) noexcept {
    if constexpr (sizeof(void*) == 8) {
        return false;
    }
    BOOL selfEmulated = FALSE;
    BOOL targetEmulated = FALSE;
    return IsWow64Process(GetCurrentProcess(), &selfEmulated) != 0 && selfEmulated != FALSE &&
           IsWow64Process(process, &targetEmulated) != 0 && targetEmulated == FALSE;
}

bool askHelper(const std::wstring& arguments, std::string& answer, std::uint32_t timeoutMs) {
    const auto helper = helperPath();
    if (helper.empty() || GetFileAttributesW(helper.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE readHandle = nullptr;
    HANDLE writeHandle = nullptr;
    if (CreatePipe(&readHandle, &writeHandle, &inheritable, 0) == 0) {
        return false;
    }
    const Handle readEnd(readHandle);
    Handle writeEnd(writeHandle);
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
    SIZE_T attributesSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributesSize);
    std::vector<std::uint8_t> attributes(attributesSize);
    // NOLINTNEXTLINE(*-reinterpret-cast): an opaque buffer of the size the system asked for
    auto* const list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    HANDLE inherited = writeEnd.get();
    if (attributesSize == 0 ||
        InitializeProcThreadAttributeList(list, 1, 0, &attributesSize) == 0) {
        return false;
    }
    const bool listed =
        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
                                  sizeof inherited, nullptr, nullptr) != 0;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = writeEnd.get();
    startup.lpAttributeList = list;
    std::wstring commandLine = L"\"" + helper + L"\" " + arguments;
    PROCESS_INFORMATION started{};
    const bool ran =
        listed && CreateProcessW(helper.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                 &startup.StartupInfo, &started) != 0;
    DeleteProcThreadAttributeList(list);
    if (!ran) {
        return false;
    }
    const Handle process(started.hProcess);
    const Handle thread(started.hThread);
    // Only the helper holds the write end now: the pipe ends when it does.
    writeEnd.reset();
    const auto deadline = GetTickCount64() + timeoutMs;
    std::array<char, 65536> chunk{};
    for (;;) {
        DWORD available = 0;
        if (PeekNamedPipe(readEnd.get(), nullptr, 0, nullptr, &available, nullptr) == 0) {
            break; // its end closed: all is read
        }
        if (available > 0) {
            DWORD read = 0;
            if (ReadFile(readEnd.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &read,
                         nullptr) == 0) {
                break;
            }
            answer.append(chunk.data(), read);
            continue;
        }
        if (GetTickCount64() >= deadline) {
            TerminateProcess(process.get(), 1);
            return false;
        }
        // Not a wait on the helper: under Wine, with programs starting and ending around it, a
        // wait on a process's end was seen never to return, its timeout or not.
        Sleep(20);
    }
    // Its pipe ends as it exits, yet a helper stuck in its exit is waited for no longer.
    DWORD exitCode = STILL_ACTIVE;
    while (GetExitCodeProcess(process.get(), &exitCode) != 0 && exitCode == STILL_ACTIVE &&
           GetTickCount64() < deadline) {
        Sleep(20);
    }
    if (exitCode == STILL_ACTIVE) {
        TerminateProcess(process.get(), 1);
        return false;
    }
    return exitCode == 0;
}

void useHelperFolder(std::wstring folder) {
    const HelperFolderHold hold;
    chosenHelperFolder() = std::move(folder);
}

} // namespace zv::processcontrol
