#pragma once

#include <string>

namespace zvrpf::test {

// The file name of the running test program, as the process list shows it.
std::string ownProgramName();

// ASCII text as UTF-16; enough for the test programs' own names.
std::u16string widen(const std::string& ascii);

} // namespace zvrpf::test
