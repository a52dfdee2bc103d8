#pragma once

// Which names a process's executable file name can take. Names are compared whole, so a path,
// a pattern or a name that no process has would match none, and "not running" would be a
// false all-clear: such a name is refused instead. Implemented once per platform.

#include <string_view>

namespace zv::processcontrol {

// Whether the name, UTF-8 and not empty, is one that a process's executable file name can
// take here (ZVPC_ERROR_NOT_A_FILE_NAME otherwise).
bool isProcessName(std::string_view name) noexcept;

// Whether the process, by its executable's file name and path (UTF-8), is the system's console
// host (Windows' conhost.exe of the system folder), which the system starts beside a console
// program and ends with the programs it serves: ending it first would end them without a word,
// so no tree of theirs takes it. Never on Linux. Throws std::bad_alloc when memory runs out.
bool isConsoleHost(std::string_view name, std::string_view path);

} // namespace zv::processcontrol
