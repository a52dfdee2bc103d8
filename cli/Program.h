#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zvrpf::cli {

// One command-line argument, as the platform's entry point received it.
struct Argument {
    std::string text;                   // UTF-8, for options, messages and output
    std::optional<std::u16string> name; // empty when the argument is not valid text
};

// Why the NAMEs or the folder (either may be missing) cannot be taken, if they cannot: text that
// is not valid, an empty NAME, or one that is a path or holds a wildcard rather than a file name.
std::optional<std::string> invalidText(const std::vector<const Argument*>& names,
                                       const Argument* folder);

// The program's body, which each program defines: runs on the arguments after the program
// name and returns the exit status.
int run(const std::vector<Argument>& arguments);

} // namespace zvrpf::cli
