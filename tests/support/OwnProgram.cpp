/*
 * Locates a sibling program from the running executable's own folder.
 */
#include "OwnProgram.h"

namespace zvrpf::test {

std::filesystem::path programBesideThisOne(const std::string& fileName) {
    return ownProgramPath().parent_path() / fileName;
}

} // namespace zvrpf::test
