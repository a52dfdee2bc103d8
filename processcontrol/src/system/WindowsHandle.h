#pragma once

// Owns one Windows handle; finds ntdll's functions; reads and compares tokens' users and
// processes' start times; widens text. Included after <windows.h>.

#include "text/Text.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace zv::processcontrol {

class Handle {
public:
    explicit Handle(HANDLE owned = nullptr) noexcept : handle(owned) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&&) = delete;
    Handle& operator=(Handle&&) = delete;
    ~Handle() { reset(); }

    // Closes the handle now.
    void reset() noexcept {
        if (isValid()) {
            CloseHandle(handle);
        }
        handle = nullptr;
    }
    // Closes the handle and owns another.
    void reset(HANDLE owned) noexcept {
        reset();
        handle = owned;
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

// The token's TOKEN_USER, as the bytes GetTokenInformation fills; false when it cannot be read.
inline bool readTokenUser(HANDLE token, std::vector<std::uint8_t>& out) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) {
        return false;
    }
    out.resize(size);
    return GetTokenInformation(token, TokenUser, out.data(), size, &size) != 0;
}

// Whether two TOKEN_USERs that readTokenUser read name the same user.
inline bool sameUser(const std::vector<std::uint8_t>& left,
                     const std::vector<std::uint8_t>& right) noexcept {
    TOKEN_USER first{};
    TOKEN_USER second{};
    std::memcpy(&first, left.data(), sizeof first);
    std::memcpy(&second, right.data(), sizeof second);
    return EqualSid(first.User.Sid, second.User.Sid) != 0;
}

// When the process started, in 100 ns units since 1601; 0 when it cannot be read.
inline std::uint64_t creationTime(HANDLE process) noexcept {
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (GetProcessTimes(process, &created, &exited, &kernel, &user) == 0) {
        return 0;
    }
    return (std::uint64_t{created.dwHighDateTime} << 32U) | created.dwLowDateTime;
}

// UTF-8 as the system's wide text.
inline std::wstring wide(std::string_view utf8) {
    std::u16string units;
    appendUtf16(utf8, units);
    return {units.begin(), units.end()};
}

} // namespace zv::processcontrol
