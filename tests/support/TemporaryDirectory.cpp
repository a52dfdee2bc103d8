/*
 * Makes a randomly named folder under the system's temporary path, copies programs into it and
 * deletes it on destruction. A fixture is copied like any other program, from beside the test
 * program.
 */
#include "TemporaryDirectory.h"

#include "OwnProgram.h"

#include <random>
#include <system_error>
#include <utility>

namespace zvrpf::test {

TemporaryDirectory::TemporaryDirectory() {
    std::random_device random;
    for (;;) {
        root = std::filesystem::temp_directory_path() / ("zvrpf-test-" + std::to_string(random()));
        // False means the folder already exists, so another number is drawn; other errors throw
        // and end the loop.
        if (std::filesystem::create_directory(root)) {
            return;
        }
    }
}

TemporaryDirectory::~TemporaryDirectory() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

std::filesystem::path TemporaryDirectory::copyFixture(const std::string& fileName) const {
    return copyProgram(programBesideThisOne(ZVRPF_PROCESS_FIXTURE_NAME), fileName);
}

std::filesystem::path TemporaryDirectory::copyProgram(const std::filesystem::path& program,
                                                      const std::string& fileName) const {
    const auto target = root / std::filesystem::u8path(fileName);
    // Throws when the target exists, so a name serves once per folder.
    std::filesystem::copy_file(program, target);
    return target;
}

RemovedAtTheEnd::RemovedAtTheEnd(std::filesystem::path removed) : file(std::move(removed)) {}

RemovedAtTheEnd::~RemovedAtTheEnd() {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

} // namespace zvrpf::test
