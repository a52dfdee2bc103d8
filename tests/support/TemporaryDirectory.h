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

} // namespace zvrpf::test
