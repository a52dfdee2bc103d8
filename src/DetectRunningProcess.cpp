#include <install/platformutil/DetectRunningProcess.h>

#include <utility>

namespace install::platformutil {

DetectRunningProcess::DetectRunningProcess() = default;

// The exported signature takes a reference, so it is not changed to pass by value.
DetectRunningProcess::DetectRunningProcess(const std::u16string& name) // NOLINT(*-pass-by-value)
    : processName(name) {}

DetectRunningProcess::DetectRunningProcess(const DetectRunningProcess& other) = default;

// A moved-from std::u16string is only "valid but unspecified"; callers are promised empty.
DetectRunningProcess::DetectRunningProcess(DetectRunningProcess&& other) noexcept
    : processName(std::move(other.processName)) {
    other.processName.clear();
}

DetectRunningProcess& DetectRunningProcess::operator=(const DetectRunningProcess& other) {
    if (this != &other) {
        processName = other.processName;
    }
    return *this;
}

DetectRunningProcess& DetectRunningProcess::operator=(DetectRunningProcess&& other) noexcept {
    if (this != &other) {
        processName = std::move(other.processName);
        other.processName.clear();
    }
    return *this;
}

DetectRunningProcess::~DetectRunningProcess() = default;

const std::u16string& DetectRunningProcess::getProcessName() const {
    return processName;
}

} // namespace install::platformutil
