#include "OwnProgram.h"

#include <filesystem>

namespace zvrpf::test {

std::string ownProgramName() {
    return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

std::u16string widen(const std::string& ascii) {
    return {ascii.begin(), ascii.end()};
}

} // namespace zvrpf::test
