#pragma once

// A path as the system's own calls take it.

#include <string>
#include <string_view>

namespace zv::processcontrol {

#if defined(_WIN32)
using NativePath = std::wstring;
#else
using NativePath = std::string;
#endif
using NativeView = std::basic_string_view<NativePath::value_type>;

} // namespace zv::processcontrol
