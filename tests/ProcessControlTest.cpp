// The process-control library against real processes: finding by name and by folder, sparing
// the caller, waiting, and refusing bad input, the same on every platform.

#include "support/ProcessControl.h"

#include "support/ChildProcess.h"
#include "support/OwnProgram.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <zv/processcontrol.h>

namespace {

using zvrpf::test::ChildProcess;
using zvrpf::test::closeProcesses;
using zvrpf::test::findProcesses;
using zvrpf::test::TemporaryDirectory;

// Compiles as long as u8string() returns std::string, as in C++17; from C++20 on it returns
// std::u8string, which does not convert.
std::string utf8(const std::filesystem::path& path) {
    return path.u8string();
}

// Keeps the order in which the processes were reported, so comparing the result with a list of
// several pids depends on that order; the folder test below expects at most one.
std::vector<std::uint32_t> pids(const zvrpf::test::FindResult& result) {
    std::vector<std::uint32_t> found;
    for (const auto& process : result.processes) {
        found.push_back(process.pid);
    }
    return found;
}

// Holds the user as a std::string, so a record does not depend on the library's text after the
// callback has returned.
struct SeenUser {
    std::uint32_t pid = 0;
    std::uint32_t flags = 0;
    std::string user;
};

// The context must point to a std::vector<SeenUser>, since the cast checks nothing. The user text
// must not be null, because a std::string cannot be built from a null pointer.
void remember(void* context, const zvpc_process* process) {
    static_cast<std::vector<SeenUser>*>(context)->push_back(
        {process->pid, process->flags, process->user});
}

// The user of each process with the name, as a find and then a dry-run close report it: a close
// reports them after it took hold of all of them.
std::vector<SeenUser> usersOf(const std::string& name, std::uint32_t flags) {
    const zvpc_selector selector{sizeof selector, flags, name.c_str(), nullptr,
                                 nullptr,         0,     nullptr,      0};
    std::vector<SeenUser> seen;
    EXPECT_EQ(zvpc_find(
                  &selector,
                  [](void* context, const zvpc_process* process) -> int32_t {
                      remember(context, process);
                      return 0;
                  },
                  &seen, nullptr),
              ZVPC_OK);
    const zvpc_close_options options{sizeof options, ZVPC_CLOSE_DRY_RUN, 0, nullptr, 0};
    EXPECT_EQ(zvpc_close(
                  &selector, &options,
                  [](void* context, const zvpc_process* process, std::uint32_t /*outcome*/) {
                      remember(context, process);
                  },
                  &seen, nullptr),
              ZVPC_OK);
    return seen;
}

// Every name starts with "zvpc-t" so that no other test program runs it at the same time.
TEST(ProcessControl, FindsByNameWithIdentityAndPath) {
    const TemporaryDirectory directory;
    const std::string fileName = "zvpc-t-Find Me \xC3\xBC.exe";
    ChildProcess child(directory.copyFixture(fileName));

    // ASCII letters in any case, as Windows always compares names and Linux when asked.
    const auto result = findProcesses("ZVPC-T-find me \xC3\xBC.EXE", nullptr, ZVPC_IGNORE_CASE);
    ASSERT_EQ(result.status, ZVPC_OK);
    ASSERT_EQ(result.processes.size(), 1U);
    const auto& found = result.processes.front();
    EXPECT_EQ(found.pid, child.pid());
    EXPECT_EQ(found.name, fileName);
    EXPECT_NE(found.flags & ZVPC_PROCESS_PATH_KNOWN, 0U);
    EXPECT_EQ(std::filesystem::u8path(found.path).filename().u8string(), fileName);
    EXPECT_NE(found.startTime, 0U);
    // On the wall clock, where the boot time the system gives is to the second.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_LE(static_cast<std::int64_t>(found.startedUnixMs), now + 2000);
    EXPECT_GE(static_cast<std::int64_t>(found.startedUnixMs), now - 60000);
    EXPECT_EQ(result.summary.found, 1U);

    // Run by the user who runs this test, and named alike.
    const auto tests =
        usersOf(zvrpf::test::ownProgramPath().filename().u8string(), ZVPC_INCLUDE_CALLER);
    const auto self = std::find_if(tests.begin(), tests.end(), [](const SeenUser& seen) {
        return (seen.flags & ZVPC_PROCESS_CALLER) != 0;
    });
    ASSERT_NE(self, tests.end());
    EXPECT_FALSE(self->user.empty());
#ifndef _WIN32
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(self->user, entry->pw_name);
#endif
    const auto children = usersOf(fileName, 0);
    ASSERT_EQ(children.size(), 2U);
    for (const auto& seen : children) {
        EXPECT_EQ(seen.pid, child.pid());
        EXPECT_EQ(seen.user, self->user);
    }

    // The same through UTF-16, and by count.
    const std::u16string wide = u"zvpc-t-FIND ME \u00FC.exe";
    const std::basic_string<zvpc_char16> units(wide.begin(), wide.end());
    const zvpc_selector_w selector{
        sizeof selector, ZVPC_IGNORE_CASE, units.c_str(), nullptr, nullptr, 0, nullptr, 0};
    std::uint32_t count = 0;
    EXPECT_EQ(zvpc_count_w(&selector, &count), ZVPC_OK);
    EXPECT_EQ(count, 1U);

    // Only ASCII letters fold, and the whole name must match.
    for (const char* other :
         {"zvpc-t-find me \xC3\x9C.exe", "zvpc-t-Find Me", "Find Me \xC3\xBC.exe"}) {
        EXPECT_TRUE(findProcesses(other, nullptr, ZVPC_IGNORE_CASE).processes.empty()) << other;
    }

    child.stop();
    EXPECT_TRUE(findProcesses(fileName.c_str(), nullptr).processes.empty());
}

TEST(ProcessControl, FolderHoldsWhatLiesInsideItComponentByComponent) {
    const TemporaryDirectory directory;
    // C3 B1 is ñ. A hex escape takes in every hex digit after it, so a letter from a to f directly
    // behind B1 would become part of the escape; the "o" ends it.
    const auto root = directory.path() / std::filesystem::u8path("Se\xC3\xB1or dir");
    std::filesystem::create_directories(root / "app" / "bin");
    std::filesystem::create_directories(root / "app2");
    const std::string fileName = "zvpc-t-folder.exe";
    // copyFixture also leaves its copy at the top of the temporary directory. The next line copies
    // from there and the process named outside runs it, so this line has to come first.
    std::filesystem::copy_file(directory.copyFixture(fileName), root / "app" / "bin" / fileName);
    std::filesystem::copy_file(directory.path() / fileName, root / "app2" / fileName);
    ChildProcess inApp(root / "app" / "bin" / fileName);
    ChildProcess inSibling(root / "app2" / fileName);
    ChildProcess outside(directory.path() / fileName);

    const auto app = utf8(root / "app");
    struct FolderCase {
        std::string folder;
        std::vector<std::uint32_t> expected;
    };
    // "app" is a textual prefix of "app2", and "ap" of both, so comparing plain text would return
    // too many processes. A trailing separator changes nothing, and "app2/../app" has to resolve
    // to "app" and not count as lying in "app2".
    const std::vector<FolderCase> cases{
        {app, {inApp.pid()}},
        {app + "/", {inApp.pid()}},
        {utf8(root / "app" / "bin"), {inApp.pid()}},
        {utf8(root / "app2"), {inSibling.pid()}},
        {utf8(root / "app2" / ".." / "app"), {inApp.pid()}},
        {utf8(root / "ap"), {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.folder);
        // By name and folder, and by folder alone: the fixture is the only program there.
        EXPECT_EQ(pids(findProcesses(fileName.c_str(), testCase.folder.c_str())),
                  testCase.expected);
        EXPECT_EQ(pids(findProcesses(nullptr, testCase.folder.c_str())), testCase.expected);
    }

    // The root holds the copies in "app" and "app2". The third process runs from the directory
    // above it, so only the search without a folder reaches 3.
    const auto both = findProcesses(fileName.c_str(), utf8(root).c_str());
    EXPECT_EQ(both.processes.size(), 2U);
    EXPECT_EQ(findProcesses(fileName.c_str(), nullptr).processes.size(), 3U);
}

TEST(ProcessControl, SparesTheCallerUnlessAsked) {
    const auto ownName = zvrpf::test::ownProgramPath().filename().u8string();

    // Holds only while no other process of this test program runs: a second one would be found
    // here, and the forced close below would reach it.
    const auto spared = findProcesses(ownName.c_str(), nullptr);
    EXPECT_EQ(spared.status, ZVPC_OK);
    EXPECT_TRUE(spared.processes.empty());
    // A spared process is left out of the list but still counted, so a caller can tell "only
    // myself" from "nothing runs".
    EXPECT_EQ(spared.summary.spared, 1U);

    const auto included = findProcesses(ownName.c_str(), nullptr, ZVPC_INCLUDE_CALLER);
    ASSERT_EQ(included.processes.size(), 1U);
    EXPECT_NE(included.processes.front().flags & ZVPC_PROCESS_CALLER, 0U);

    // Closing spares it too, and says so.
    const auto closed = closeProcesses(ownName.c_str(), nullptr, ZVPC_CLOSE_FORCE, 0);
    ASSERT_EQ(closed.status, ZVPC_OK);
    ASSERT_EQ(closed.processes.size(), 1U);
    EXPECT_EQ(closed.processes.front().outcome, static_cast<std::uint32_t>(ZVPC_OUTCOME_SPARED));
    // The summary does not count a spared process as running, although it plainly still runs.
    EXPECT_EQ(closed.summary.running, 0U);
}

// A process the caller acts for is spared as the caller is, with its ancestors: here a parent
// in the same folder. A third program there is closed.
TEST(ProcessControl, SparesAGivenProcessWithItsAncestors) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto child = directory.copyFixture("app/zvpc-t-spared-child.exe");
    // The parent starts the child itself, so no ChildProcess object stands for the child. Its pid
    // has to be looked up by name, and its survival is checked by name at the end.
    ChildProcess parent(directory.copyFixture("app/zvpc-t-spared-parent.exe"),
                        {"--spawn", child.string()});
    ChildProcess other(directory.copyFixture("app/zvpc-t-spared-other.exe"));
    const auto children = findProcesses("zvpc-t-spared-child.exe", nullptr);
    ASSERT_EQ(children.processes.size(), 1U);
    const auto childPid = children.processes.front().pid;

    const auto folder = utf8(directory.path() / "app");
    // The folder alone selects all three programs. Only the child's pid is given as spared; the
    // parent must be spared because it is the child's ancestor.
    const auto result =
        closeProcesses(nullptr, folder.c_str(), ZVPC_CLOSE_FORCE, 2000, 0, nullptr, {childPid});
    ASSERT_EQ(result.status, ZVPC_OK);
    std::vector<std::uint32_t> spared;
    for (const auto& process : result.processes) {
        SCOPED_TRACE(process.process.name);
        if (process.process.pid == other.pid()) {
            // Leaves open how the third program ended; hasExited() below shows that it did.
            EXPECT_NE(process.outcome, static_cast<std::uint32_t>(ZVPC_OUTCOME_SPARED));
        } else {
            EXPECT_EQ(process.outcome, static_cast<std::uint32_t>(ZVPC_OUTCOME_SPARED));
            // Processes spared for a given pid carry the same flag as the caller and its
            // ancestors, so the flag alone does not mean "this very process".
            EXPECT_NE(process.process.flags & ZVPC_PROCESS_CALLER, 0U);
            spared.push_back(process.process.pid);
        }
    }
    // Neither the order of the reports nor the order of the pids is fixed, so both lists are
    // sorted before they are compared.
    std::sort(spared.begin(), spared.end());
    std::vector<std::uint32_t> expected{childPid, parent.pid()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(spared, expected);
    EXPECT_EQ(result.summary.spared, 2U);
    EXPECT_EQ(result.summary.running, 0U);
    EXPECT_TRUE(other.hasExited());
    EXPECT_FALSE(parent.hasExited());
    EXPECT_EQ(findProcesses("zvpc-t-spared-child.exe", nullptr).processes.size(), 1U);
}

TEST(ProcessControl, DryRunSignalsNothing) {
    const TemporaryDirectory directory;
    ChildProcess child(directory.copyFixture("zvpc-t-dry.exe"));
    // With both flags set the dry run wins over force. The child then counts as running in the
    // summary, because nothing was done to it.
    const auto result =
        closeProcesses("zvpc-t-dry.exe", nullptr, ZVPC_CLOSE_DRY_RUN | ZVPC_CLOSE_FORCE, 0);
    ASSERT_EQ(result.status, ZVPC_OK);
    ASSERT_EQ(result.processes.size(), 1U);
    EXPECT_FALSE(child.hasExited());
    EXPECT_EQ(result.summary.running, 1U);
}

TEST(ProcessControl, WaitsUntilNoneRuns) {
    const TemporaryDirectory directory;
    ChildProcess child(directory.copyFixture("zvpc-t-wait.exe"));
    const zvpc_selector selector{sizeof selector, 0, "zvpc-t-wait.exe", nullptr,
                                 nullptr,         0, nullptr,           0};

    std::uint32_t stillRunning = 0;
    // Running out of time is no error: the status is ZVPC_OK and only the count tells that the
    // process still runs, so a caller must read both.
    ASSERT_EQ(zvpc_wait(&selector, 100, &stillRunning), ZVPC_OK);
    EXPECT_EQ(stillRunning, 1U);

    // Holds the child by reference and must be joined before the child is destroyed. No ASSERT may
    // stand between here and the join: it would return early, and destroying a joinable thread
    // ends the whole program.
    std::thread stopper([&child] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        child.stop();
    });
    // The 60000 ms are only an upper limit; the wait should end soon after the child stops at
    // about 300 ms. stillRunning is 1 from the first wait, so the 0 below must have been written
    // by this one.
    const auto status = zvpc_wait(&selector, 60000, &stillRunning);
    stopper.join();
    EXPECT_EQ(status, ZVPC_OK);
    EXPECT_EQ(stillRunning, 0U);
}

TEST(ProcessControl, RefusesBadInputAndSignalsNothing) {
    const TemporaryDirectory directory;
    ChildProcess child(directory.copyFixture("zvpc-t-bad.exe"));
    const auto missing = utf8(directory.path() / "missing");
    const auto file = utf8(directory.path() / "zvpc-t-bad.exe");
    const std::string tooLong(ZVPC_TEXT_MAX + 1, 'x');

    struct SelectorCase {
        const char* label;
        zvpc_selector selector;
        zvpc_status expected;
    };
    const std::array<const char*, 2> withNull{"zvpc-t-bad.exe", nullptr};
    const std::array<const char*, 2> withEmpty{"zvpc-t-bad.exe", ""};
    const std::array<const char*, 2> withBadText{"zvpc-t-bad.exe", "\xFF"};
    const std::vector<SelectorCase> selectorCases{
        {"wrong size",
         {sizeof(zvpc_selector) - 1, 0, "zvpc-t-bad.exe", nullptr, nullptr, 0, nullptr, 0},
         ZVPC_ERROR_STRUCT_SIZE},
        {"unknown flag",
         {sizeof(zvpc_selector), 0x80000000, "zvpc-t-bad.exe", nullptr, nullptr, 0, nullptr, 0},
         ZVPC_ERROR_UNKNOWN_FLAGS},
        {"nothing chosen",
         {sizeof(zvpc_selector), 0, nullptr, nullptr, nullptr, 0, nullptr, 0},
         ZVPC_ERROR_NO_SELECTOR},
        {"empty name",
         {sizeof(zvpc_selector), 0, "", nullptr, nullptr, 0, nullptr, 0},
         ZVPC_ERROR_EMPTY_NAME},
        {"empty folder",
         {sizeof(zvpc_selector), 0, "zvpc-t-bad.exe", "", nullptr, 0, nullptr, 0},
         ZVPC_ERROR_EMPTY_FOLDER},
        {"missing folder",
         {sizeof(zvpc_selector), 0, nullptr, missing.c_str(), nullptr, 0, nullptr, 0},
         ZVPC_ERROR_FOLDER_NOT_FOUND},
        {"file as folder",
         {sizeof(zvpc_selector), 0, nullptr, file.c_str(), nullptr, 0, nullptr, 0},
         ZVPC_ERROR_FOLDER_NOT_FOUND},
        {"invalid UTF-8",
         {sizeof(zvpc_selector), 0, "zvpc-t-\xC3(.exe", nullptr, nullptr, 0, nullptr, 0},
         ZVPC_ERROR_INVALID_UTF8},
        {"overlong UTF-8",
         {sizeof(zvpc_selector), 0, "\xC0\xAF", nullptr, nullptr, 0, nullptr, 0},
         ZVPC_ERROR_INVALID_UTF8},
        {"too long",
         {sizeof(zvpc_selector), 0, tooLong.c_str(), nullptr, nullptr, 0, nullptr, 0},
         ZVPC_ERROR_TEXT_TOO_LONG},
        {"size between versions",
         {ZVPC_SELECTOR_SIZE_V1 + 4, 0, "zvpc-t-bad.exe", nullptr, nullptr, 0, nullptr, 0},
         ZVPC_ERROR_STRUCT_SIZE},
        {"size between 1.1 and now",
         {ZVPC_SELECTOR_SIZE_V1_1 + 4, 0, "zvpc-t-bad.exe", nullptr, nullptr, 0, nullptr, 0},
         ZVPC_ERROR_STRUCT_SIZE},
        {"spared processes missing",
         {sizeof(zvpc_selector), 0, "zvpc-t-bad.exe", nullptr, nullptr, 0, nullptr, 1},
         ZVPC_ERROR_NULL_ARGUMENT},
        {"names missing",
         {sizeof(zvpc_selector), 0, nullptr, nullptr, nullptr, 2, nullptr, 0},
         ZVPC_ERROR_NULL_ARGUMENT},
        {"null among names",
         {sizeof(zvpc_selector), 0, nullptr, nullptr, withNull.data(), 2, nullptr, 0},
         ZVPC_ERROR_NULL_ARGUMENT},
        {"empty among names",
         {sizeof(zvpc_selector), 0, nullptr, nullptr, withEmpty.data(), 2, nullptr, 0},
         ZVPC_ERROR_EMPTY_NAME},
        {"bad text among names",
         {sizeof(zvpc_selector), 0, "zvpc-t-bad.exe", nullptr, withBadText.data(), 2, nullptr, 0},
         ZVPC_ERROR_INVALID_UTF8},
        // Refused before any of them is read or room is made for them.
        {"too many names",
         {sizeof(zvpc_selector), 0, nullptr, nullptr, withNull.data(), UINT32_MAX - 1, nullptr, 0},
         ZVPC_ERROR_TOO_MANY_NAMES},
        {"one name too many",
         {sizeof(zvpc_selector), 0, nullptr, nullptr, withNull.data(), ZVPC_NAMES_MAX + 1, nullptr,
          0},
         ZVPC_ERROR_TOO_MANY_NAMES},
    };
    const zvpc_close_options options{sizeof options, ZVPC_CLOSE_FORCE, 0, nullptr, 0};
    for (const auto& testCase : selectorCases) {
        SCOPED_TRACE(testCase.label);
        std::uint32_t count = 0;
        EXPECT_EQ(zvpc_count(&testCase.selector, &count), testCase.expected);
        EXPECT_EQ(zvpc_close(&testCase.selector, &options, nullptr, nullptr, nullptr),
                  testCase.expected);
    }

    const zvpc_selector good{sizeof good, 0, "zvpc-t-bad.exe", nullptr, nullptr, 0, nullptr, 0};
    std::uint32_t count = 0;
    zvpc_find_summary badSummary{sizeof badSummary + 4, 0, 0, 0, 0, 0, 0};
    const zvpc_close_options badOptions{sizeof badOptions, ZVPC_CLOSE_FORCE, ZVPC_TIMEOUT_MAX + 1,
                                        nullptr, 0};
    const zvpc_close_options unknownFlag{sizeof unknownFlag, 0x100, 0, nullptr, 0};
    EXPECT_EQ(zvpc_count(nullptr, &count), ZVPC_ERROR_NULL_ARGUMENT);
    EXPECT_EQ(zvpc_count(&good, nullptr), ZVPC_ERROR_NULL_ARGUMENT);
    EXPECT_EQ(zvpc_find(&good, nullptr, nullptr, nullptr), ZVPC_ERROR_NULL_ARGUMENT);
    EXPECT_EQ(
        zvpc_find(
            &good, [](void*, const zvpc_process*) -> int32_t { return 0; }, nullptr, &badSummary),
        ZVPC_ERROR_STRUCT_SIZE);
    EXPECT_EQ(zvpc_wait(&good, ZVPC_TIMEOUT_MAX + 1, &count), ZVPC_ERROR_TIMEOUT_OUT_OF_RANGE);
    EXPECT_EQ(zvpc_close(&good, nullptr, nullptr, nullptr, nullptr), ZVPC_ERROR_NULL_ARGUMENT);
    EXPECT_EQ(zvpc_close(&good, &badOptions, nullptr, nullptr, nullptr),
              ZVPC_ERROR_TIMEOUT_OUT_OF_RANGE);
    EXPECT_EQ(zvpc_close(&good, &unknownFlag, nullptr, nullptr, nullptr), ZVPC_ERROR_UNKNOWN_FLAGS);

    const std::basic_string<zvpc_char16> loneSurrogate{u'z', static_cast<zvpc_char16>(0xD800)};
    const zvpc_selector_w wide{sizeof wide, 0, loneSurrogate.c_str(), nullptr, nullptr, 0,
                               nullptr,     0};
    EXPECT_EQ(zvpc_count_w(&wide, &count), ZVPC_ERROR_INVALID_UTF16);

    // Each code has its own message, and a buffer too small for it is refused.
    EXPECT_STREQ(zvpc_status_message(ZVPC_ERROR_EMPTY_NAME), "The program name is empty.");
    EXPECT_STREQ(zvpc_status_message(-42), "Unknown status code.");
    for (int status = ZVPC_ERROR_NULL_ARGUMENT; status <= ZVPC_ERROR_BUSY; ++status) {
        EXPECT_STRNE(zvpc_status_message(status), "Unknown status code.") << status;
    }
    std::string buffer(8, '\0');
    std::size_t length = 0;
    EXPECT_EQ(
        zvpc_copy_status_message(ZVPC_ERROR_EMPTY_NAME, buffer.data(), buffer.size(), &length),
        ZVPC_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, std::string("The program name is empty.").size());
    buffer.resize(length + 1);
    EXPECT_EQ(
        zvpc_copy_status_message(ZVPC_ERROR_EMPTY_NAME, buffer.data(), buffer.size(), &length),
        ZVPC_OK);
    EXPECT_STREQ(buffer.c_str(), "The program name is empty.");

    EXPECT_FALSE(child.hasExited()) << "bad input signalled a process";
}

// A name that no executable's file name can be would match nothing: "not running" would be a
// false all-clear, so it is refused, alone or among names, in either encoding.
TEST(ProcessControl, TakesOnlyNamesThatAFileCanHave) {
    const struct {
        const char* name;
        bool taken;
    } cases[] = {
        {"zvpc-t-app.exe", true},
        {"zvpc-t my app.exe", true},
        {"zvpc-t-a.b.c", true},
        {"zvpc-t-\xC3\xBC\xE4\xB8\xAD.exe", true},
        {"/opt/zvpc-t/zvpc-t-app.exe", false},
        {"zvpc-t-*.exe", false},
        {"zvpc-t-?.exe", false},
        {".", false},
        {"..", false},
#if defined(_WIN32)
        {"C:\\zvpc-t\\zvpc-t-app.exe", false},
        {"zvpc-t-app", false},
        {"zvpc-t-app.", false},
        {"zvpc-t-app.exe ", false},
        {"zvpc-t:app.exe", false},
        {"zvpc-t-\"app\".exe", false},
        {"zvpc-t-<app>.exe", false},
        {"zvpc-t-a|b.exe", false},
        {"zvpc-t-\tapp.exe", false},
#else
        // A Linux file name may hold these, and need not have an extension.
        {"zvpc-t-app", true},
        {"zvpc-t-a\\b:c\"d<e>f|g", true},
#endif
    };
    const zvpc_close_options options{sizeof options, ZVPC_CLOSE_DRY_RUN, 0, nullptr, 0};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto expected = testCase.taken ? ZVPC_OK : ZVPC_ERROR_NOT_A_FILE_NAME;
        const std::array<const char*, 2> names{"zvpc-t-first.exe", testCase.name};
        const auto units = std::filesystem::u8path(testCase.name).u16string();
        const std::basic_string<zvpc_char16> wide(units.begin(), units.end());
        const std::array<const zvpc_char16*, 1> wideNames{wide.c_str()};
        const zvpc_selector alone{sizeof alone, 0, testCase.name, nullptr, nullptr, 0, nullptr, 0};
        const zvpc_selector among{sizeof among, 0, nullptr, nullptr, names.data(), 2, nullptr, 0};
        const zvpc_selector_w wideAlone{sizeof wideAlone, 0, wide.c_str(), nullptr,
                                        nullptr,          0, nullptr,      0};
        const zvpc_selector_w wideAmong{sizeof wideAmong, 0, nullptr, nullptr,
                                        wideNames.data(), 1, nullptr, 0};
        std::uint32_t count = 0;
        EXPECT_EQ(zvpc_count(&alone, &count), expected);
        EXPECT_EQ(zvpc_count(&among, &count), expected);
        EXPECT_EQ(zvpc_count_w(&wideAlone, &count), expected);
        EXPECT_EQ(zvpc_close(&among, &options, nullptr, nullptr, nullptr), expected);
        EXPECT_EQ(zvpc_close_w(&wideAmong, &options, nullptr, nullptr, nullptr), expected);
    }
    EXPECT_NE(std::string(zvpc_status_message(ZVPC_ERROR_NOT_A_FILE_NAME)).find("file name"),
              std::string::npos);
}

// A watchdog that waits a while before it starts the program again, as most do: a close that
// goes on looking for the settle time (a second, by default) closes each copy it finds within
// the deadline and says that the last runs, naming the watchdog; one that looks once, as before,
// answers that none runs.
TEST(ProcessControl, ACloseThatSettlesFindsTheCopyOfAWatchdogThatWaits) {
    struct Case {
        int pauseMs;
        std::uint32_t settleMs;
        bool copyFound;
    };
    for (const auto& test :
         {Case{150, 0, true}, Case{1000, 0, true}, Case{150, ZVPC_SETTLE_NONE, false},
          Case{1000, ZVPC_SETTLE_NONE, false}}) {
        SCOPED_TRACE(std::to_string(test.pauseMs) + " ms, settle " + std::to_string(test.settleMs));
        const TemporaryDirectory directory;
        std::filesystem::create_directory(directory.path() / "app");
        const auto folder = utf8(directory.path() / "app");
#ifdef _WIN32
        // Closed through its window, as a console program cannot be.
        const auto program = directory.copyProgram(
            zvrpf::test::programBesideThisOne("window_fixture.exe"), "app\\zvpc-t-late.exe");
        const std::vector<std::string> visible{"--visible"};
        const std::string watchdogName = "zvpc-t-late-watchdog.exe";
#else
        const auto program = directory.copyFixture("app/zvpc-t-late");
        const std::vector<std::string> visible;
        const std::string watchdogName = "zvpc-t-late-watchdog";
#endif
        std::vector<std::string> arguments{"--watch-after", std::to_string(test.pauseMs),
                                           utf8(program)};
        arguments.insert(arguments.end(), visible.begin(), visible.end());
        ChildProcess watchdog(directory.copyFixture(watchdogName), arguments);

        const auto result =
            closeProcesses(nullptr, folder.c_str(), 0, 2000, 0, nullptr, {}, test.settleMs);
        ASSERT_EQ(result.status, ZVPC_OK);
        EXPECT_GE(result.summary.closed, 1U);
        if (!test.copyFound) {
            EXPECT_EQ(result.summary.closed, 1U);
        }
        EXPECT_EQ(result.summary.respawned, test.copyFound ? 1U : 0U);
        EXPECT_EQ(result.summary.running, test.copyFound ? 1U : 0U);
        for (const auto& closed : result.processes) {
            if (closed.outcome == ZVPC_OUTCOME_RESPAWNED) {
                EXPECT_EQ(closed.process.parentPid, watchdog.pid());
                EXPECT_EQ(closed.process.parentName, watchdogName);
            } else {
                EXPECT_TRUE(closed.process.parentName.empty());
            }
        }
        watchdog.killWithoutReaping();
    }
}

// A restart list keeps the folder from other updaters until its programs start again; closes of
// that folder in the same process, with another list or none, are the same update and go ahead.
TEST(ProcessControl, AFolderThatThisProcessKeepsForARestartIsClosedAgainAtOnce) {
    const TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto folder = utf8(directory.path() / "app");
    zvpc_restart_list* first = nullptr;
    zvpc_restart_list* second = nullptr;
    ASSERT_EQ(zvpc_restart_list_create(&first), ZVPC_OK);
    ASSERT_EQ(zvpc_restart_list_create(&second), ZVPC_OK);
    EXPECT_EQ(closeProcesses(nullptr, folder.c_str(), 0, 1000, 0, first).status, ZVPC_OK);
    for (auto* const list : {first, second, static_cast<zvpc_restart_list*>(nullptr)}) {
        EXPECT_EQ(closeProcesses(nullptr, folder.c_str(), 0, 500, 0, list).status, ZVPC_OK);
    }
    std::uint32_t failed = 0;
    EXPECT_EQ(zvpc_restart(first, nullptr, nullptr, &failed), ZVPC_OK);
    EXPECT_EQ(closeProcesses(nullptr, folder.c_str(), 0, 1000).status, ZVPC_OK);
    zvpc_restart_list_free(second);
    zvpc_restart_list_free(first);
}

} // namespace
