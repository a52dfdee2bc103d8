#pragma once

#include <filesystem>
#include <string>

namespace zvrpf::test {

// The running test program's executable file.
std::filesystem::path ownProgramPath();

// Its file name as the process list shows it.
std::u16string ownProgramFileName();

// A program that the build put in the same folder as the test programs.
std::filesystem::path programBesideThisOne(const std::string& fileName);

// Windows: renames a loaded library aside and puts another build of it (another time stamp in its
// header) at its path, as an updater that cannot close its program does; false when either fails.
bool replaceByAnotherBuild(const std::filesystem::path& library);

} // namespace zvrpf::test
