#pragma once

// The zvpc-inspect64.exe that a 32-bit plugin carries inside as its ZVPC_INSPECT64 resource.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace zv::processcontrol {

// The module that holds this code: the plugin.
HMODULE ownModule() noexcept;

// Writes the helper that module carries to path, aside first and then renamed, so that it is
// never run half written. False when the module carries none or it cannot be written.
bool writeEmbeddedHelper(HMODULE module, const std::wstring& path);

} // namespace zv::processcontrol
