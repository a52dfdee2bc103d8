#pragma once

// Owns one Windows handle. Included after <windows.h>.

namespace zv::processcontrol {

class Handle {
public:
    explicit Handle(HANDLE owned = nullptr) noexcept : handle(owned) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&&) = delete;
    Handle& operator=(Handle&&) = delete;
    ~Handle() {
        if (isValid()) {
            CloseHandle(handle);
        }
    }

    [[nodiscard]] bool isValid() const noexcept {
        return handle != nullptr && handle != INVALID_HANDLE_VALUE;
    }
    [[nodiscard]] HANDLE get() const noexcept { return handle; }

private:
    HANDLE handle;
};

} // namespace zv::processcontrol
