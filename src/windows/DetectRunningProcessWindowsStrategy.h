#pragma once

#include <install/platformutil/DetectRunningProcess.h>

#include <string>

namespace install::platformutil {

// Walks a fresh snapshot of the system's process list on every query and reports whether any
// entry's executable file name equals the stored name, ignoring the case of ASCII letters.
// Internal: callers reach it only through the factory and the base class.
class DetectRunningProcessWindowsStrategy final : public DetectRunningProcess {
public:
    explicit DetectRunningProcessWindowsStrategy(const std::u16string& processName);

    bool isProcessRunning() override;
};

} // namespace install::platformutil
