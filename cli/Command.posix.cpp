/*
 * Starts the command through posix_spawnp, waits for it to end and folds its wait status into one
 * exit number.
 */
#include "Command.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zvrpf::cli {

CommandResult runCommand(const std::vector<const Argument*>& command) {
    std::vector<char*> arguments;
    arguments.reserve(command.size() + 1);
    for (const auto* argument : command) {
        // NOLINTNEXTLINE(*-const-cast): posix_spawnp's array is const in all but its declaration
        arguments.push_back(const_cast<char*>(argument->text.c_str()));
    }
    // The array has no count, so posix_spawnp finds its end by this null.
    arguments.push_back(nullptr);
    CommandResult result;
    pid_t child = 0;
    const int error =
        // The caller's environment, which the command inherits.
        ::posix_spawnp(&child, arguments[0], nullptr, nullptr, arguments.data(), environ);
    if (error != 0) {
        result.started = false;
        result.exitStatus = 127;
        result.error = std::strerror(error);
        return result;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        // A signal handler can interrupt the wait while the child still runs, so EINTR waits
        // again.
        if (errno != EINTR) {
            result.exitStatus = 1;
            return result;
        }
    }
    // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

} // namespace zvrpf::cli
