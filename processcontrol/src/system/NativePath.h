#pragma once

// A path as the system's own calls take it.

#include <string>

namespace zv::processcontrol {

#if defined(_WIN32)
using NativePath = std::wstring;
#else
using NativePath = std::string;
#endif

} // namespace zv::processcontrol
