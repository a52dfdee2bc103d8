#include "EmbeddedHelper.windows.h"

namespace zv::processcontrol {

HMODULE ownModule() noexcept {
    HMODULE self = nullptr;
    // NOLINTNEXTLINE(*-reinterpret-cast): the module is found by an address inside it
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&ownModule), &self) == 0) {
        return nullptr;
    }
    return self;
}

bool writeEmbeddedHelper(HMODULE module, const std::wstring& path) {
    HRSRC resource = FindResourceW(module, L"ZVPC_INSPECT64", MAKEINTRESOURCEW(10)); // RT_RCDATA
    HGLOBAL loaded = resource != nullptr ? LoadResource(module, resource) : nullptr;
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    const DWORD size = resource != nullptr ? SizeofResource(module, resource) : 0;
    if (bytes == nullptr || size == 0) {
        return false;
    }
    const auto part = path + L".part";
    HANDLE file = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const bool whole = WriteFile(file, bytes, size, &written, nullptr) != 0 && written == size;
    CloseHandle(file);
    if (!whole || MoveFileExW(part.c_str(), path.c_str(), 0) == 0) {
        DeleteFileW(part.c_str());
        return false;
    }
    return true;
}

} // namespace zv::processcontrol
