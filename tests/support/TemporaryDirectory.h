#pragma once

#include <filesystem>
#include <string>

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

    // Copies program into this folder under fileName.
    [[nodiscard]] std::filesystem::path copyProgram(const std::filesystem::path& program,
                                                    const std::string& fileName) const;

private:
    std::filesystem::path root;
};

// Removes a file when the test ends, which ends the fixtures that live while it exists: declared
// after them, it goes before they are waited for.
class RemovedAtTheEnd {
public:
    explicit RemovedAtTheEnd(std::filesystem::path removed);
    RemovedAtTheEnd(const RemovedAtTheEnd&) = delete;
    RemovedAtTheEnd& operator=(const RemovedAtTheEnd&) = delete;
    ~RemovedAtTheEnd();

private:
    std::filesystem::path file;
};

} // namespace zvrpf::test
