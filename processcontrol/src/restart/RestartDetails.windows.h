#pragma once

// The Windows parts of a restart record, which the close fills, the restart reads and the
// records' text form carries, and how the command line and working folder are read.

#include <cstdint>
#include <string>
#include <vector>

namespace zv::processcontrol {

struct LaunchDetails {
    std::wstring commandLine;
    std::wstring workingFolder;
    std::vector<std::uint8_t> user; // the token's TOKEN_USER, its SID inside the same buffer
    bool elevated = false;
};

struct ServiceDetails {
    // The order to start them in: the process's services, then the dependents stopped with them,
    // the last stopped first.
    std::vector<std::wstring> startOrder;
};

// The command line and working folder of the running process pid, from its parameters: those of
// a process of this code's architecture, or from 64-bit code a WOW64 process's. False when either
// cannot be read or is empty. zvpc-inspect64.exe answers with it for the 32-bit library.
bool readStartParameters(std::uint32_t pid, std::wstring& commandLine, std::wstring& workingFolder);

} // namespace zv::processcontrol
