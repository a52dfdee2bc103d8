#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zvrpf::test {

// A fresh folder that is removed with everything in it.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory();

    [[nodiscard]] const std::filesystem::path& path() const { return root; }

    // Copies the test fixture program into this folder under fileName.
    [[nodiscard]] std::filesystem::path copyFixture(const std::string& fileName) const;

private:
    std::filesystem::path root;
};

// A running copy of the fixture program. The constructor returns once the child runs as the
// program it was started from; the destructor stops and reaps it.
class ChildProcess {
public:
    explicit ChildProcess(const std::filesystem::path& program,
                          const std::vector<std::string>& arguments = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    [[nodiscard]] pid_t pid() const { return child; }

    // Ends the child and reaps it.
    void stop();

    // Kills the child and returns once it is a zombie, not yet reaped.
    void killLeavingZombie();

private:
    pid_t child = -1;
    int input = -1; // closing it tells the child to exit
};

struct ProgramResult {
    int exitCode = -1;
    std::string output;
    std::string errors;
};

// Runs a program to its end with no input, collecting what it writes.
ProgramResult runProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments);

// The fixture program that CMake built for the tests.
std::filesystem::path fixtureProgram();

} // namespace zvrpf::test
