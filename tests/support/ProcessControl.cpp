#include "ProcessControl.h"

#include <new>

namespace zvrpf::test {
namespace {

FoundProcess copy(const zvpc_process& process) {
    FoundProcess found{process.pid,
                       process.parent_pid,
                       process.flags,
                       process.start_time,
                       process.name,
                       process.path,
                       process.uses,
                       process.use_path,
                       process.started_unix_ms,
                       {},
                       process.parent_name,
                       process.parent_path,
                       process.outdated_count};
    for (std::uint32_t i = 0; i < process.use_path_count; ++i) {
        found.usePaths.emplace_back(process.use_paths[i]);
    }
    return found;
}

} // namespace

FindResult findProcesses(const char* name, const char* folder, std::uint32_t flags) {
    FindResult result;
    const zvpc_selector selector{sizeof selector, flags, name, folder, nullptr, 0, nullptr, 0};
    result.summary.size = sizeof result.summary;
    result.status = zvpc_find(
        &selector,
        [](void* context, const zvpc_process* process) -> int32_t {
            // The context is the address of result.processes. The void pointer hides its type from
            // the compiler, so this cast must change whenever the vector's element type does.
            static_cast<std::vector<FoundProcess>*>(context)->push_back(copy(*process));
            return 0;
        },
        &result.processes, &result.summary);
    return result;
}

CloseResult closeProcesses(const char* name, const char* folder, std::uint32_t closeFlags,
                           std::uint32_t timeoutMs, std::uint32_t selectorFlags,
                           zvpc_restart_list* restart, const std::vector<std::uint32_t>& spared,
                           std::uint32_t settleMs) {
    CloseResult result;
    const zvpc_selector selector{sizeof selector,
                                 selectorFlags,
                                 name,
                                 folder,
                                 nullptr,
                                 0,
                                 spared.empty() ? nullptr : spared.data(),
                                 static_cast<std::uint32_t>(spared.size())};
    const zvpc_close_options options{sizeof options, closeFlags, timeoutMs, restart, settleMs};
    result.summary.size = sizeof result.summary;
    result.status = zvpc_close(
        &selector, &options,
        [](void* context, const zvpc_process* process, uint32_t outcome) {
            static_cast<std::vector<ClosedProcess>*>(context)->push_back({copy(*process), outcome});
        },
        &result.processes, &result.summary);
    return result;
}

RestartList::RestartList() {
    // Any status but ZVPC_OK throws, so a constructed RestartList has had its list created.
    if (zvpc_restart_list_create(&list) != ZVPC_OK) {
        throw std::bad_alloc();
    }
}

RestartList::~RestartList() {
    zvpc_restart_list_free(list);
}

RestartResult restartProcesses(const RestartList& list) {
    RestartResult result;
    result.status = zvpc_restart(
        list.get(),
        [](void* context, const zvpc_restart_result* restarted) {
            static_cast<std::vector<RestartedProcess>*>(context)->push_back(
                {restarted->pid, restarted->new_pid, restarted->outcome, restarted->reason,
                 restarted->name});
        },
        &result.processes, &result.failed);
    return result;
}

} // namespace zvrpf::test
