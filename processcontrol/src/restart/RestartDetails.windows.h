#pragma once

// The Windows parts of a restart record, which the close fills, the restart reads and the
// records' text form carries.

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

} // namespace zv::processcontrol
