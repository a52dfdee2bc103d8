#pragma once

// The process-control library's C interface as the tests call it.

#include <cstdint>
#include <string>
#include <vector>
#include <zv/processcontrol.h>

namespace zvrpf::test {

struct FoundProcess {
    std::uint32_t pid = 0;
    std::uint32_t parentPid = 0;
    std::uint32_t flags = 0;
    std::uint64_t startTime = 0;
    std::string name; // UTF-8
    std::string path;
    std::uint32_t uses = 0;
    std::string usePath;
    std::uint64_t startedUnixMs = 0;
    std::vector<std::string> usePaths;
    std::string parentName;
    std::string parentPath;
    std::uint32_t outdatedCount = 0;
};

struct FindResult {
    zvpc_status status = ZVPC_OK;
    std::vector<FoundProcess> processes;
    zvpc_find_summary summary{};
};

// zvpc_find with UTF-8 text; a null name or folder leaves that test out.
FindResult findProcesses(const char* name, const char* folder, std::uint32_t flags = 0);

struct ClosedProcess {
    FoundProcess process;
    std::uint32_t outcome = 0;
};

struct CloseResult {
    zvpc_status status = ZVPC_OK;
    std::vector<ClosedProcess> processes;
    zvpc_close_summary summary{};
};

// restart, when not null, receives what the close ended; spared are spared as the caller is;
// settleMs as zvpc_close_options has it (0: the default).
CloseResult closeProcesses(const char* name, const char* folder, std::uint32_t closeFlags,
                           std::uint32_t timeoutMs, std::uint32_t selectorFlags = 0,
                           zvpc_restart_list* restart = nullptr,
                           const std::vector<std::uint32_t>& spared = {},
                           std::uint32_t settleMs = 0);

// A restart list, freed with the object.
class RestartList {
public:
    RestartList();
    RestartList(const RestartList&) = delete;
    RestartList& operator=(const RestartList&) = delete;
    ~RestartList();
    [[nodiscard]] zvpc_restart_list* get() const { return list; }

private:
    zvpc_restart_list* list = nullptr;
};

struct RestartedProcess {
    std::uint32_t pid = 0;
    std::uint32_t newPid = 0;
    std::uint32_t outcome = 0;
    zvpc_status reason = ZVPC_OK;
    std::string name;
};

struct RestartResult {
    zvpc_status status = ZVPC_OK;
    std::vector<RestartedProcess> processes;
    std::uint32_t failed = 0;
};

RestartResult restartProcesses(const RestartList& list);

} // namespace zvrpf::test
