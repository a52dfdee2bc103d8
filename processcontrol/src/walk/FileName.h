#pragma once

// Which names a process's executable file name can take. Names are compared whole, so a path,
// a pattern or a name that no process has would match none, and "not running" would be a
// false all-clear: such a name is refused instead. Implemented once per platform.

#include <string_view>

namespace zv::processcontrol {

// Whether the name, UTF-8 and not empty, is one that a process's executable file name can
// take here (ZVPC_ERROR_NOT_A_FILE_NAME otherwise).
bool isProcessName(std::string_view name) noexcept;

} // namespace zv::processcontrol
