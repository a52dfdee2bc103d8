#pragma once

#include "TemporaryDirectory.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zvrpf::test {

// A running copy of the fixture program. The constructor returns once the child runs as the
// program it was started from; the destructor stops and reaps it. argumentZero, when not empty,
// is what the child sees as its first argument in place of the program's path; workingFolder,
// when not empty, is the child's working folder.
class ChildProcess {
public:
    explicit ChildProcess(const std::filesystem::path& program,
                          const std::vector<std::string>& arguments = {},
                          const std::string& argumentZero = {},
                          const std::filesystem::path& workingFolder = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Ends the child and reaps it.
    void stop();

    [[nodiscard]] std::uint32_t pid() const;

    // Whether it has ended (on POSIX, whether it is a zombie or gone), without reaping it.
    [[nodiscard]] bool hasExited() const;

    // Kills the child and returns once it has ended, without reaping it: on POSIX a zombie, on
    // Windows a process object kept alive by its handle.
    void killWithoutReaping();

private:
    struct Platform;
    std::unique_ptr<Platform> platform;
};

struct ProgramResult {
    int exitCode = -1;
    std::string output;
    std::string errors;
};

// Runs a program to its end with no input, collecting what it writes. Arguments are UTF-8.
ProgramResult runProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments);

} // namespace zvrpf::test
