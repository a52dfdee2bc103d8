#pragma once

// Runs the update command of close-process --restart-after, as the caller, on the caller's
// terminal, and waits for it.

#include "Program.h"

#include <string>
#include <vector>

namespace zvrpf::cli {

struct CommandResult {
    int exitStatus = 0;  // the command's own; 128 + the signal that ended it (POSIX)
    bool started = true; // false: it could not be started, see error
    std::string error;
};

CommandResult runCommand(const std::vector<const Argument*>& command);

} // namespace zvrpf::cli
