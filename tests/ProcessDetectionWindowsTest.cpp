// What only Windows can show: a 32-bit detector sees 64-bit programs and a 64-bit detector sees
// 32-bit ones, through WoW64, in one Wine prefix.

#include "support/ChildProcess.h"
#include "support/OwnProgram.h"

#include <install/platformutil/DetectRunningProcess.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using install::platformutil::createDetectRunningProcessStrategy;
using zvrpf::test::ChildProcess;
using zvrpf::test::TemporaryDirectory;

bool isRunning(const std::u16string& name) {
    return createDetectRunningProcessStrategy(name)->isProcessRunning();
}

// The machine field of a program's PE header.
std::uint16_t machineOf(const std::filesystem::path& program) {
    std::ifstream file(program, std::ios::binary);
    std::vector<unsigned char> header(4096);
    file.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
    const std::size_t peOffset = header[0x3C] | (std::size_t{header[0x3D]} << 8U);
    return static_cast<std::uint16_t>(header.at(peOffset + 4) | (header.at(peOffset + 5) << 8U));
}

constexpr std::uint16_t machineX86 = 0x014C;
constexpr std::uint16_t machineX64 = 0x8664;

TEST(ProcessDetectionWindows, FindsProgramsOfTheOtherArchitecture) {
    const auto otherFixture =
        zvrpf::test::programBesideThisOne("process_fixture_other_architecture.exe");
    ASSERT_EQ(machineOf(otherFixture), sizeof(void*) == 8 ? machineX86 : machineX64);

    struct NameCase {
        std::string fileName; // UTF-8
        std::u16string query;
    };
    const std::vector<NameCase> cases{
        {"zvrpf-w-Other Arch.exe", u"ZVRPF-W-other arch.EXE"},
        {"zvrpf-w-pr\xC3\xBC"
         "fung \xE4\xB8\xAD.exe",
         u"zvrpf-W-pr\u00FCfung \u4E2D.exe"},
    };
    const TemporaryDirectory directory;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.fileName);
        ChildProcess child(directory.copyProgram(otherFixture, testCase.fileName));
        EXPECT_TRUE(isRunning(testCase.query));
        child.stop();
        EXPECT_FALSE(isRunning(testCase.query)) << "still found after the process ended";
    }
}

} // namespace
