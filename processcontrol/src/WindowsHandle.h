#pragma once

// Owns one Windows handle, and finds ntdll's functions. Included after <windows.h>.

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

// A function of ntdll.dll, which every process has loaded, by its name; null when it lacks it.
template <typename Function>
Function ntdllFunction(const char* name) noexcept {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) {
        return nullptr;
    }
    // Through the generic function type, which any function pointer converts to.
    // NOLINTNEXTLINE(*-reinterpret-cast)
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, name)));
}

} // namespace zv::processcontrol
