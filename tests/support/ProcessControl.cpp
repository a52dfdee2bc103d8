#include "ProcessControl.h"

namespace zvrpf::test {
namespace {

FoundProcess copy(const zvpc_process& process) {
    return {process.pid,  process.parent_pid, process.flags, process.start_time,
            process.name, process.path,       process.uses,  process.use_path};
}

} // namespace

FindResult findProcesses(const char* name, const char* folder, std::uint32_t flags) {
    FindResult result;
    const zvpc_selector selector{sizeof selector, flags, name, folder, nullptr, 0};
    result.summary.size = sizeof result.summary;
    result.status = zvpc_find(
        &selector,
        [](void* context, const zvpc_process* process) -> int32_t {
            static_cast<std::vector<FoundProcess>*>(context)->push_back(copy(*process));
            return 0;
        },
        &result.processes, &result.summary);
    return result;
}

CloseResult closeProcesses(const char* name, const char* folder, std::uint32_t closeFlags,
                           std::uint32_t timeoutMs, std::uint32_t selectorFlags) {
    CloseResult result;
    const zvpc_selector selector{sizeof selector, selectorFlags, name, folder, nullptr, 0};
    const zvpc_close_options options{sizeof options, closeFlags, timeoutMs, nullptr};
    result.summary.size = sizeof result.summary;
    result.status = zvpc_close(
        &selector, &options,
        [](void* context, const zvpc_process* process, uint32_t outcome) {
            static_cast<std::vector<ClosedProcess>*>(context)->push_back({copy(*process), outcome});
        },
        &result.processes, &result.summary);
    return result;
}

} // namespace zvrpf::test
