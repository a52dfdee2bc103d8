/*
 * Maps the Windows process-walk calls onto a procfs snapshot object. The handle is the pointer to
 * that object, so the walk position lives there and this layer keeps no state. A caller opens a
 * snapshot, walks it and closes it exactly once.
 */
#include "toolhelp.h"

#include "procfs.h"

#include <memory>

namespace install::platformutil {
namespace {

constexpr BOOL success = 1;
constexpr BOOL failure = 0;

// The caller must set dwSize before each walk call; a larger value also passes.
bool isUsableRecord(const PROCESSENTRY32W* entry) noexcept {
    return entry != nullptr && entry->dwSize >= sizeof(PROCESSENTRY32W);
}

} // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD /*processId*/) noexcept {
    // An exact match, so the process flag combined with others is refused too.
    if (flags != TH32CS_SNAPPROCESS) {
        return INVALID_HANDLE_VALUE;
    }
    return procfs::openSnapshot("/proc");
}

BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) noexcept {
    if (snapshot == INVALID_HANDLE_VALUE || !isUsableRecord(entry)) {
        return failure;
    }
    return snapshot->first(*entry) ? success : failure;
}

BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) noexcept {
    if (snapshot == INVALID_HANDLE_VALUE || !isUsableRecord(entry)) {
        return failure;
    }
    return snapshot->next(*entry) ? success : failure;
}

BOOL CloseHandle(HANDLE handle) noexcept {
    if (handle == INVALID_HANDLE_VALUE) {
        return failure;
    }
    // Takes back the ownership that openSnapshot handed out.
    const std::unique_ptr<procfs::ProcessSnapshot> snapshot(handle);
    return success;
}

int _wcsicmp(const wchar_t* left, const wchar_t* right) noexcept { // NOLINT(*-reserved-identifier)
    const auto fold = [](wchar_t character) -> wchar_t {
        return character >= L'A' && character <= L'Z' ? character + (L'a' - L'A') : character;
    };
    for (;; ++left, ++right) {
        const auto l = fold(*left);
        const auto r = fold(*right);
        // A terminator takes part like any character: "ab" against "ABC" compares 0 with 'c' and
        // gives -1.
        if (l != r) {
            return l < r ? -1 : 1;
        }
        if (l == 0) {
            return 0;
        }
    }
}

} // namespace install::platformutil
