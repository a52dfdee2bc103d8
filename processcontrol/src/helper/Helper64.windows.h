#pragma once

// zvpc-inspect64.exe, through which 32-bit code on 64-bit Windows asks what only 64-bit code can
// read of a 64-bit process. Where it runs from is HelperFolder.windows.h's. Included after
// <windows.h>.

#include <cstdint>
#include <string>

namespace zv::processcontrol {

// Whether this is 32-bit code on 64-bit Windows and process a 64-bit one.
bool onlyTheHelperReads(HANDLE process) noexcept;

// Runs the helper with arguments after its own path and collects all it writes; false when it is
// missing, cannot start, exits with other than 0, or outlasts timeoutMs (then it is ended). Only
// the write end of its output is handed to it.
bool askHelper(const std::wstring& arguments, std::string& answer, std::uint32_t timeoutMs);

} // namespace zv::processcontrol
