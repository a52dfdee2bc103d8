// The programs' entry point on POSIX systems: arguments arrive as bytes and are taken as UTF-8.

#include "Common.h"
#include "Program.h"

#include <vector>

int main(int argc, char** argv) {
    std::vector<zvrpf::cli::Argument> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.push_back({argv[i], zvrpf::cli::utf16FromUtf8(argv[i])});
    }
    return zvrpf::cli::run(arguments);
}
