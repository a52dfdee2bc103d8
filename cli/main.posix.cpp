// The programs' entry point on POSIX systems: arguments arrive as bytes and are taken as UTF-8.

#include "Common.h"
#include "Program.h"

#include <csignal>
#include <vector>

namespace {

void ignoreSignal(int /*signal*/) {}

} // namespace

int main(int argc, char** argv) {
    // A reader that went away must not end a close or a restart halfway: writes then fail, and
    // the program says so at the end. Caught rather than ignored, so that the programs it starts
    // get the default again.
    struct sigaction onBrokenPipe {};
    onBrokenPipe.sa_handler = ignoreSignal; // NOLINT(*-union-access)
    sigemptyset(&onBrokenPipe.sa_mask);
    sigaction(SIGPIPE, &onBrokenPipe, nullptr);
    std::vector<zvrpf::cli::Argument> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.push_back({argv[i], zvrpf::cli::utf16FromUtf8(argv[i])});
    }
    return zvrpf::cli::run(arguments);
}
