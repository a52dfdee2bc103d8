// Closing on Linux, where every process can be asked with SIGTERM: what each kind of process
// comes to, a replaced executable, names the kernel cuts, and the hold that keeps a signal
// from reaching a process that took a found one's ID.

#include "support/ChildProcess.h"
#include "support/ProcessControl.h"

#include <gtest/gtest.h>

#include <Platform.h>

#include <filesystem>
#include <string>
#include <zv/processcontrol.h>

namespace {

using zvrpf::test::ChildProcess;
using zvrpf::test::closeProcesses;
using zvrpf::test::findProcesses;
using zvrpf::test::TemporaryDirectory;

constexpr auto closed = static_cast<std::uint32_t>(ZVPC_OUTCOME_CLOSED);
constexpr auto forced = static_cast<std::uint32_t>(ZVPC_OUTCOME_FORCED);
constexpr auto stillRunning = static_cast<std::uint32_t>(ZVPC_OUTCOME_STILL_RUNNING);

// Every name starts with "zvpc-l" so that no other test program runs it at the same time.
TEST(ProcessControlLinux, ClosesWhatHearsSigtermAndForcesWhatDoesNot) {
    const TemporaryDirectory directory;
    ChildProcess polite(directory.copyFixture("zvpc-l-polite"));
    const auto result = closeProcesses("zvpc-l-polite", nullptr, 0, 10000);
    ASSERT_EQ(result.status, ZVPC_OK);
    ASSERT_EQ(result.processes.size(), 1U);
    EXPECT_EQ(result.processes.front().outcome, closed);
    EXPECT_EQ(result.processes.front().process.pid, polite.pid());
    EXPECT_EQ(result.summary.closed, 1U);
    EXPECT_EQ(result.summary.running, 0U);
    EXPECT_TRUE(polite.hasExited());

    ChildProcess deaf(directory.copyFixture("zvpc-l-deaf"), {"--ignore-term"});
    const auto unforced = closeProcesses("zvpc-l-deaf", nullptr, 0, 300);
    ASSERT_EQ(unforced.processes.size(), 1U);
    EXPECT_EQ(unforced.processes.front().outcome, stillRunning);
    EXPECT_EQ(unforced.summary.running, 1U);
    EXPECT_FALSE(deaf.hasExited());

    const auto withForce = closeProcesses("zvpc-l-deaf", nullptr, ZVPC_CLOSE_FORCE, 300);
    ASSERT_EQ(withForce.processes.size(), 1U);
    EXPECT_EQ(withForce.processes.front().outcome, forced);
    EXPECT_EQ(withForce.summary.running, 0U);
    EXPECT_TRUE(deaf.hasExited());
}

TEST(ProcessControlLinux, FindsAndClosesAReplacedExecutableInsideItsFolder) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto program = directory.path() / "app" / "zvpc-l-deleted";
    std::filesystem::copy_file(directory.copyFixture("zvpc-l-deleted"), program);
    ChildProcess child(program);
    std::filesystem::remove(program);

    const auto folder = (directory.path() / "app").string();
    const auto found = findProcesses("zvpc-l-deleted", folder.c_str());
    ASSERT_EQ(found.processes.size(), 1U);
    EXPECT_EQ(found.processes.front().path, program.string());

    const auto result = closeProcesses(nullptr, folder.c_str(), 0, 10000);
    ASSERT_EQ(result.processes.size(), 1U);
    EXPECT_EQ(result.processes.front().outcome, closed);
}

TEST(ProcessControlLinux, NamesLongerThanTheKernelKeepsMatchWhole) {
    const TemporaryDirectory directory;
    ChildProcess child(directory.copyFixture("zvpc-l-a-name-the-kernel-cuts"));
    EXPECT_EQ(findProcesses("ZVPC-L-a-name-the-kernel-cuts", nullptr).processes.size(), 1U);
    EXPECT_TRUE(findProcesses("zvpc-l-a-name-", nullptr).processes.empty());
    EXPECT_TRUE(findProcesses("zvpc-l-a-name-the-kernel", nullptr).processes.empty());
}

TEST(ProcessControlLinux, AHoldChecksTheStartTimeAndSignalsNothing) {
    const TemporaryDirectory directory;
    ChildProcess child(directory.copyFixture("zvpc-l-identity"));
    const auto found = findProcesses("zvpc-l-identity", nullptr);
    ASSERT_EQ(found.processes.size(), 1U);
    const auto& process = found.processes.front();

    // The same ID with another start time is another process: never held, never signalled.
    using zv::processcontrol::HeldProcess;
    HeldProcess stale;
    EXPECT_EQ(stale.take(process.pid, process.startTime + 1), HeldProcess::Result::gone);
    HeldProcess earlier;
    EXPECT_EQ(earlier.take(process.pid, process.startTime - 1), HeldProcess::Result::gone);
    EXPECT_FALSE(child.hasExited());

    HeldProcess held;
    ASSERT_EQ(held.take(process.pid, process.startTime), HeldProcess::Result::done);
    EXPECT_FALSE(held.hasEnded());
    child.stop();
    // Reaped, and its ID free for another process: the hold still speaks of this one only.
    EXPECT_TRUE(held.hasEnded());
    EXPECT_EQ(held.askToClose(), HeldProcess::Result::gone);
}

} // namespace
