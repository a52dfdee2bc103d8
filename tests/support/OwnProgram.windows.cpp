/*
 * Asks Windows for the running executable's path and takes its name from that.
 */
#include "OwnProgram.h"

#include <windows.h>

#include <vector>

namespace zvrpf::test {

std::filesystem::path ownProgramPath() {
    // Room for the longest path Windows allows, so none is cut.
    std::vector<wchar_t> buffer(32768);
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    return std::wstring(buffer.data(), length);
}

std::u16string ownProgramFileName() {
    const auto name = ownProgramPath().filename().wstring();
    return {name.begin(), name.end()};
}

} // namespace zvrpf::test
