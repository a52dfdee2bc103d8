#include "OwnProgram.h"

namespace zvrpf::test {

std::filesystem::path ownProgramPath() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

std::u16string ownProgramFileName() {
    // The test programs' names are ASCII.
    const auto name = ownProgramPath().filename().string();
    return {name.begin(), name.end()};
}

} // namespace zvrpf::test
