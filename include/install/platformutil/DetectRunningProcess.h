#pragma once

#include <install/platformutil/export.h>

#include <memory>
#include <string>

namespace install::platformutil {

// Answers whether a process with a given executable file name is running now.
//
// Holds the name by value and nothing else; each platform's strategy supplies the query.
// Code outside the library may derive its own detectors from this class. The data member and
// the order of the virtual functions are part of the binary interface.
class LIBZVRUNNINGPROCESSFINDER_EXPORT DetectRunningProcess {
public:
    // An empty name.
    DetectRunningProcess();

    // Copies processName as it stands: no trimming, case folding or validation. The argument
    // need not outlive the call.
    explicit DetectRunningProcess(const std::u16string& processName);

    DetectRunningProcess(const DetectRunningProcess& other);

    // Leaves other holding an empty name.
    DetectRunningProcess(DetectRunningProcess&& other) noexcept;

    // Assignment changes only the name, never the strategy of this object.
    DetectRunningProcess& operator=(const DetectRunningProcess& other);

    // Leaves other holding an empty name, unless other is this object.
    DetectRunningProcess& operator=(DetectRunningProcess&& other) noexcept;

    virtual ~DetectRunningProcess();

    // True when at least one process whose executable file name matches the stored name is
    // running at the moment of the call. Nothing is cached: every call looks afresh.
    virtual bool isProcessRunning() = 0;

protected:
    // The stored name itself, valid for the object's whole life; assignment changes its text.
    [[nodiscard]] const std::u16string& getProcessName() const;

private:
    std::u16string processName;
};

// Returns a detector for processName on this platform; never empty. The name is copied, so
// later changes to the argument do not reach the detector. Destroying the pointer releases the
// whole detector inside the library. Throws std::bad_alloc when memory runs out.
LIBZVRUNNINGPROCESSFINDER_EXPORT std::unique_ptr<DetectRunningProcess>
createDetectRunningProcessStrategy(const std::u16string& processName);

} // namespace install::platformutil
