// Uses the libraries as an outside program does: a detector from the factory, a detector of its
// own derived from the exported base class, and the process-control library's C interface.

#include <install/platformutil/DetectRunningProcess.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <zv/processcontrol.h>

namespace {

namespace platformutil = install::platformutil;

class OwnDetector final : public platformutil::DetectRunningProcess {
public:
    using DetectRunningProcess::DetectRunningProcess;
    bool isProcessRunning() override { return getProcessName() == u"always.exe"; }
    [[nodiscard]] std::u16string name() const { return getProcessName(); }
};

int failures = 0;

void check(bool passed, const char* what) {
    if (!passed) {
        std::cerr << "consumer: failed: " << what << "\n";
        ++failures;
    }
}

} // namespace

int main(int /*argc*/, char** argv) {
    const auto ownName = std::filesystem::path(argv[0]).filename().u16string();
    check(platformutil::createDetectRunningProcessStrategy(ownName)->isProcessRunning(),
          "finds its own program");
    check(!platformutil::createDetectRunningProcessStrategy(u"zvrpf-consumer-missing.exe")
               ->isProcessRunning(),
          "does not find a missing program");

    OwnDetector original(u"always.exe");
    OwnDetector copied(original);
    OwnDetector moved(std::move(copied));
    check(moved.name() == u"always.exe" && copied.name().empty(), "copy and move construction");
    OwnDetector assigned;
    assigned = moved;
    OwnDetector moveAssigned(u"other.exe");
    moveAssigned = std::move(assigned);
    check(moveAssigned.name() == u"always.exe" && assigned.name().empty(), "assignment");
    check(moveAssigned.isProcessRunning(), "its own query");

    std::unique_ptr<platformutil::DetectRunningProcess> owned =
        std::make_unique<OwnDetector>(u"destroyed.exe");
    owned.reset(); // through the exported virtual destructor

    // It finds itself only when it asks not to be spared; another test's copy of this program
    // may run at the same time, and is no caller.
    const auto ownUtf8 = std::filesystem::path(argv[0]).filename().u8string();
    const auto callersFound = [&](std::uint32_t flags, zvpc_find_summary& summary) {
        const zvpc_selector selector{sizeof selector, flags, ownUtf8.c_str(), nullptr,
                                     nullptr,         0,     nullptr,         0};
        std::uint32_t callers = 0;
        summary = zvpc_find_summary{sizeof summary, 0, 0, 0, 0, 0};
        const auto status = zvpc_find(
            &selector,
            [](void* context, const zvpc_process* process) -> int32_t {
                *static_cast<std::uint32_t*>(context) +=
                    (process->flags & ZVPC_PROCESS_CALLER) != 0 ? 1 : 0;
                return 0;
            },
            &callers, &summary);
        return status == ZVPC_OK ? callers : UINT32_MAX;
    };
    zvpc_find_summary summary{};
    check(callersFound(ZVPC_INCLUDE_CALLER, summary) == 1, "process control finds it");
    check(callersFound(0, summary) == 0 && summary.spared == 1, "process control spares it");

    if (failures == 0) {
        std::cout << "consumer: every check passed\n";
    }
    return failures == 0 ? 0 : 1;
}
