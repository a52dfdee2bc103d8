#include "DetectRunningProcessWindowsStrategy.h"

#include "ToolHelp.h"

#include <fl/i18n.h>

#include <cstring>

namespace install::platformutil {
namespace {

// Owns one snapshot handle from its creation to its CloseHandle, on every path out of a
// query, including an exception from the name conversion.
class Snapshot {
public:
    explicit Snapshot(HANDLE snapshot) noexcept : handle(snapshot) {}
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    Snapshot(Snapshot&&) = delete;
    Snapshot& operator=(Snapshot&&) = delete;
    ~Snapshot() {
        if (isValid()) {
            CloseHandle(handle); // Nothing useful can be done if closing fails.
        }
    }

    [[nodiscard]] bool isValid() const noexcept { return handle != INVALID_HANDLE_VALUE; }
    [[nodiscard]] HANDLE get() const noexcept { return handle; }

private:
    HANDLE handle;
};

} // namespace

DetectRunningProcessWindowsStrategy::DetectRunningProcessWindowsStrategy(const std::u16string& name)
    : DetectRunningProcess(name) {}

bool DetectRunningProcessWindowsStrategy::isProcessRunning() {
    // The platform expects every byte zero but the size, and value-initialisation need not
    // clear padding.
    PROCESSENTRY32W entry{};
    std::memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;

    const Snapshot snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.isValid()) {
        return false;
    }

    // Converted once per query, not once per entry.
    const std::wstring wideName = fl::i18n::to_wstring(getProcessName());

    // A zero from either call means the end of the list or a failure; both end the walk.
    for (auto more = Process32FirstW(snapshot.get(), &entry); more != 0;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (_wcsicmp(entry.szExeFile, wideName.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace install::platformutil
