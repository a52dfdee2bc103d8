#pragma once

// The system's and the users' top folders, which a folder selector may neither be nor hold:
// closing what runs inside one would reach far beyond one program.

#include <string>
#include <vector>

namespace zv::processcontrol {

#if defined(_WIN32)
using NativePath = std::wstring;
#else
using NativePath = std::string;
#endif

// As the system names them, not yet resolved; a folder the system cannot name is left out.
// Throws std::bad_alloc when memory runs out.
std::vector<NativePath> topFolders();

} // namespace zv::processcontrol
