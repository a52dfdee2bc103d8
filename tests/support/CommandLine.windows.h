#pragma once

// Runs a command line as written, for the programs that read some switches only unquoted (NSIS's
// /S, /D= and _?=), which runProgram's quoting would hide from them.

#include <windows.h>

#include <string>

namespace zvrpf::test {

// Waits for its end and gives its exit code, or -1 when it could not start.
inline int runCommandLine(std::wstring commandLine) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &started) == 0) {
        return -1;
    }
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(started.hProcess, &exitCode);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return static_cast<int>(exitCode);
}

} // namespace zvrpf::test
