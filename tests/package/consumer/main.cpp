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

    // It finds itself only when it asks not to be spared.
    const auto ownUtf8 = std::filesystem::path(argv[0]).filename().u8string();
    zvpc_selector selector{sizeof selector, ZVPC_INCLUDE_CALLER, ownUtf8.c_str(), nullptr};
    std::uint32_t count = 0;
    check(zvpc_count(&selector, &count) == ZVPC_OK && count == 1, "process control finds it");
    selector.flags = 0;
    check(zvpc_count(&selector, &count) == ZVPC_OK && count == 0, "process control spares it");

    if (failures == 0) {
        std::cout << "consumer: every check passed\n";
    }
    return failures == 0 ? 0 : 1;
}
