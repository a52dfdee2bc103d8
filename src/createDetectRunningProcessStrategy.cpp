/*
 * Builds the concrete strategy and returns it as its base, so callers own it without naming its
 * type.
 */
#include "windows/DetectRunningProcessWindowsStrategy.h"

#include <install/platformutil/DetectRunningProcess.h>

namespace install::platformutil {

std::unique_ptr<DetectRunningProcess>
createDetectRunningProcessStrategy(const std::u16string& processName) {
    return std::make_unique<DetectRunningProcessWindowsStrategy>(processName);
}

} // namespace install::platformutil
