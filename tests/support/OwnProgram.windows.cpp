#include "OwnProgram.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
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

bool replaceByAnotherBuild(const std::filesystem::path& library) {
    const auto aside = std::filesystem::path(library).concat(".old");
    if (MoveFileExW(library.c_str(), aside.c_str(), 0) == 0) {
        return false;
    }
    std::ifstream in(aside, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::uint32_t header = 0;
    if (image.size() < 0x40) {
        return false;
    }
    std::memcpy(&header, image.data() + 0x3C, sizeof header);
    if (header + 12 > image.size()) {
        return false;
    }
    image[header + 8] = static_cast<char>(image[header + 8] ^ 0x5A); // TimeDateStamp
    std::ofstream out(library, std::ios::binary);
    out << image;
    return static_cast<bool>(out.flush());
}

} // namespace zvrpf::test
