// The /proc layer's rules, each reached directly and through a made-up process directory.

#include "procfs.h"

#include "support/ChildProcess.h"
#include "toolhelp.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace platformutil = install::platformutil;
namespace procfs = install::platformutil::procfs;
using namespace std::string_literals;

int sign(int value) {
    return (value > 0) - (value < 0);
}

TEST(Wcsicmp, FoldsOnlyAsciiLetters) {
    struct Case {
        const wchar_t* left;
        const wchar_t* right;
        int expectedSign;
    };
    const std::vector<Case> cases{
        {L"setup.exe", L"SETUP.EXE", 0},
        {L"Setup.Exe", L"sEtUp.eXe", 0},
        {L"", L"", 0},
        {L"a", L"b", -1},
        {L"B", L"a", 1},
        {L"ab", L"abc", -1},
        {L"abc", L"AB", 1},
        {L"_", L"A", -1}, // letters compare as lower case, as on Windows
        {L"\u00E4", L"\u00C4", 1},
        {L"\u00C4", L"\u00E4", -1},
        {L"\u0434", L"\u0414", 1},
        {L"\U0001F600", L"\U0001F600", 0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&testCase - cases.data()));
        EXPECT_EQ(sign(platformutil::_wcsicmp(testCase.left, testCase.right)),
                  testCase.expectedSign);
    }
}

std::wstring decode(const std::string& bytes, std::size_t capacity = platformutil::MAX_PATH) {
    std::vector<wchar_t> out(capacity + 1, L'?');
    if (!procfs::decodeUtf8(bytes, out.data(), capacity)) {
        return L"<does not fit>";
    }
    return out.data();
}

TEST(DecodeUtf8, EscapesEveryUndecodableByte) {
    struct Case {
        const char* label;
        std::string bytes;
        std::wstring expected;
    };
    const std::vector<Case> cases{
        {"ASCII", "setup.exe", L"setup.exe"},
        {"two bytes", "\xC3\xA9", L"\u00E9"},
        {"three bytes", "\xE4\xB8\xAD", L"\u4E2D"},
        {"four bytes", "\xF0\x9F\x98\x80", L"\U0001F600"},
        {"stray byte",
         "a\xFF"
         "b",
         L"a\xDCFF"
         L"b"},
        {"cut at the end", "ab\xC3", L"ab\xDCC3"},
        {"cut in the middle", "\xE4\xB8x", L"\xDCE4\xDCB8x"},
        {"overlong slash", "\xC0\xAF", L"\xDCC0\xDCAF"},
        {"overlong three bytes", "\xE0\x80\xAF", L"\xDCE0\xDC80\xDCAF"},
        {"encoded surrogate", "\xED\xA0\x80", L"\xDCED\xDCA0\xDC80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", L"\xDCF4\xDC90\xDC80\xDC80"},
        {"lone continuation", "\x80", L"\xDC80"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        EXPECT_EQ(decode(testCase.bytes), testCase.expected);
    }
}

TEST(DecodeUtf8, RefusesWhatDoesNotFitRatherThanCutting) {
    EXPECT_EQ(decode(std::string(259, 'x')), std::wstring(259, L'x'));
    EXPECT_EQ(decode(std::string(260, 'x')), L"<does not fit>");
    EXPECT_EQ(decode(std::string(259, 'x') + "\xFF"), L"<does not fit>");
}

std::string statLine(const std::string& name, char state = 'S', unsigned long flags = 4194560,
                     int threads = 1) {
    return "4242 (" + name + ") " + state + " 1 4242 4242 0 -1 " + std::to_string(flags) +
           " 100 0 0 0 5 3 0 0 20 0 " + std::to_string(threads) + " 0 1234 10000 200\n";
}

TEST(ParseStat, NameIsBetweenTheFirstOpeningAndTheLastClosingParenthesis) {
    for (const auto& name :
         {"bash"s, "a) (b"s, "with space"s, "new\nline"s, ")"s, "(("s, ""s, "x) S 1 2 3"s}) {
        SCOPED_TRACE(name);
        const auto line = statLine(name, 'R', 64, 3);
        procfs::StatFields fields;
        ASSERT_TRUE(procfs::parseStat(line, fields));
        EXPECT_EQ(fields.name, name);
        EXPECT_EQ(fields.state, 'R');
        EXPECT_EQ(fields.parentProcessId, 1U);
        EXPECT_EQ(fields.flags, 64U);
        EXPECT_EQ(fields.threadCount, 3);
        EXPECT_EQ(fields.startTime, 1234U);
    }
}

TEST(ParseStat, RefusesMalformedLines) {
    for (const auto& line : {""s, "4242 bash S 1"s, "4242 (bash S 1 2 3"s, "4242 (bash) S"s,
                             "4242 (bash) S 1 4242 4242 0 -1 x"s, "4242 (bash) SS 1 2 3 4 5 6"s,
                             statLine("bash").substr(0, 40)}) {
        SCOPED_TRACE(line);
        procfs::StatFields fields;
        EXPECT_FALSE(procfs::parseStat(line, fields));
    }
}

TEST(IsRunningProgram, SkipsKernelThreadsAndEndedProcesses) {
    struct Case {
        char state;
        unsigned long flags;
        long threads;
        bool expected;
    };
    constexpr unsigned long kernelThread = 0x00200000;
    const std::vector<Case> cases{
        {'S', 0, 1, true},
        {'R', 0, 1, true},
        {'D', 0, 1, true},
        {'T', 0, 1, true},
        {'I', 0, 1, true},
        {'Z', 0, 1, false},
        {'Z', 0, 0, false},
        {'Z', 0, 3, true}, // a leader that ended while its threads run
        {'X', 0, 1, false},
        {'x', 0, 1, false},
        {'S', kernelThread, 1, false},
        {'I', kernelThread | 0x40, 1, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testing::Message() << testCase.state << " " << testCase.flags);
        procfs::StatFields fields;
        fields.state = testCase.state;
        fields.flags = testCase.flags;
        fields.threadCount = testCase.threads;
        EXPECT_EQ(procfs::isRunningProgram(fields), testCase.expected);
    }
}

TEST(RecoverFullName, TakesTheExecutableThenTheFirstArgumentWhenEitherFits) {
    struct Case {
        const char* label;
        std::string exeTarget;
        std::string firstArgument;
        std::string expected;
    };
    const std::string cut = "abcdefghijklmno";
    const std::vector<Case> cases{
        {"executable", "/opt/abcdefghijklmnopqrs", "", "abcdefghijklmnopqrs"},
        {"replaced executable", "/opt/abcdefghijklmnopqrs (deleted)", "", "abcdefghijklmnopqrs"},
        {"executable wins", "/opt/abcdefghijklmnopq", "abcdefghijklmnopXYZ", "abcdefghijklmnopq"},
        {"interpreter, then argument", "/usr/bin/python3.11", "/srv/abcdefghijklmnopq.py",
         "abcdefghijklmnopq.py"},
        {"login shell", "", "-abcdefghijklmnopq", "abcdefghijklmnopq"},
        {"argument without directory", "", "abcdefghijklmnopq", "abcdefghijklmnopq"},
        {"neither begins with the name", "/usr/bin/other", "/bin/other", cut},
        {"nothing readable", "", "", cut},
        {"name was not cut", "/opt/abcdefghijklmno", "", cut},
        {"directory alone matches", "/abcdefghijklmnopq/x", "", cut},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        EXPECT_EQ(procfs::recoverFullName(cut, testCase.exeTarget, testCase.firstArgument),
                  testCase.expected);
    }
}

TEST(FirstArgument, NeedsTheWholeArgument) {
    EXPECT_EQ(procfs::firstArgument("/bin/app\0--flag\0"s, false), "/bin/app");
    EXPECT_EQ(procfs::firstArgument("/bin/app\0--flag"s, true), "/bin/app");
    EXPECT_EQ(procfs::firstArgument("nginx: worker process", false), "nginx: worker process");
    EXPECT_EQ(procfs::firstArgument("/a/very/long/argument", true), "");
}

// A made-up process directory, laid out as /proc is.
class FakeProc {
public:
    void process(const std::string& pid, const std::string& stat) const {
        std::filesystem::create_directories(directory.path() / pid);
        std::ofstream(directory.path() / pid / "stat", std::ios::binary) << stat;
    }
    void exe(const std::string& pid, const std::string& target) const {
        std::filesystem::create_symlink(target, directory.path() / pid / "exe");
    }
    void cmdline(const std::string& pid, const std::string& arguments) const {
        std::ofstream(directory.path() / pid / "cmdline", std::ios::binary) << arguments;
    }
    [[nodiscard]] std::filesystem::path root() const { return directory.path(); }

private:
    zvrpf::test::TemporaryDirectory directory;
};

std::map<platformutil::DWORD, std::wstring> walk(platformutil::HANDLE snapshot) {
    std::map<platformutil::DWORD, std::wstring> names;
    platformutil::PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (auto more = platformutil::Process32FirstW(snapshot, &entry); more != 0;
         more = platformutil::Process32NextW(snapshot, &entry)) {
        EXPECT_TRUE(names.emplace(entry.th32ProcessID, entry.szExeFile).second)
            << "listed twice: " << entry.th32ProcessID;
    }
    return names;
}

TEST(ProcessSnapshot, NamesEachProcessByTheLayersRules) {
    const FakeProc proc;
    const std::string cut = "abcdefghijklmno";
    proc.process("1", statLine("init"));
    proc.process("2", statLine("kworker/0:1", 'I', 0x00208040));
    proc.process("3", statLine("defunct", 'Z'));
    proc.process("4", statLine("threads-left", 'Z', 0, 4));
    proc.process("10", statLine(cut));
    proc.exe("10", "/opt/" + cut + "pqrstu (deleted)");
    proc.process("11", statLine(cut));
    proc.cmdline("11", "-" + cut + "pq\0--login\0"s);
    proc.process("12", statLine(cut));
    proc.cmdline("12", "/" + std::string(procfs::cmdlineReadLimit, 'a'));
    proc.process("13", statLine("bad\xFFname"));
    proc.process("14", statLine(cut));
    proc.exe("14", "/opt/" + cut + std::string(300, 'p'));
    proc.process("15", statLine("a) (b c"));
    proc.process("20", "nonsense");
    std::filesystem::create_directories(proc.root() / "21"); // vanished before its stat was read
    std::filesystem::create_directories(proc.root() / "sys");
    proc.process("12x", statLine("not-a-pid"));
    std::filesystem::create_directory_symlink("1", proc.root() / "self");

    const auto snapshot = procfs::openSnapshot(proc.root().c_str());
    ASSERT_NE(snapshot, platformutil::INVALID_HANDLE_VALUE);
    const std::map<platformutil::DWORD, std::wstring> expected{
        {1, L"init"},
        {4, L"threads-left"},
        {10, L"abcdefghijklmnopqrstu"},
        {11, L"abcdefghijklmnopq"},
        {12, L"abcdefghijklmno"},
        {13, L"bad\xDCFFname"},
        {14, L"abcdefghijklmno"},
        {15, L"a) (b c"},
    };
    EXPECT_EQ(walk(snapshot), expected);
    EXPECT_EQ(walk(snapshot), expected) << "Process32FirstW starts the walk over";
    EXPECT_NE(platformutil::CloseHandle(snapshot), 0);
}

TEST(ProcessSnapshot, ListsEveryProcessOnceIncludingThisOne) {
    const auto snapshot =
        platformutil::CreateToolhelp32Snapshot(platformutil::TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, platformutil::INVALID_HANDLE_VALUE);
    const auto names = walk(snapshot);
    platformutil::CloseHandle(snapshot);
    const auto own = names.find(static_cast<platformutil::DWORD>(::getpid()));
    ASSERT_NE(own, names.end());
    EXPECT_EQ(own->second, L"ProcfsTest");
}

TEST(ProcessSnapshot, FailsCleanly) {
    EXPECT_EQ(platformutil::CreateToolhelp32Snapshot(0x8, 0), platformutil::INVALID_HANDLE_VALUE);
    EXPECT_EQ(procfs::openSnapshot("/nonexistent"), platformutil::INVALID_HANDLE_VALUE);
    EXPECT_EQ(platformutil::CloseHandle(platformutil::INVALID_HANDLE_VALUE), 0);

    platformutil::PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    EXPECT_EQ(platformutil::Process32FirstW(platformutil::INVALID_HANDLE_VALUE, &entry), 0);

    const auto snapshot =
        platformutil::CreateToolhelp32Snapshot(platformutil::TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, platformutil::INVALID_HANDLE_VALUE);
    entry.dwSize = sizeof entry - 1;
    EXPECT_EQ(platformutil::Process32FirstW(snapshot, &entry), 0);
    EXPECT_EQ(platformutil::Process32NextW(snapshot, &entry), 0);
    EXPECT_EQ(platformutil::Process32FirstW(snapshot, nullptr), 0);
    entry.dwSize = sizeof entry;
    EXPECT_NE(platformutil::Process32FirstW(snapshot, &entry), 0);
    EXPECT_NE(std::wmemchr(entry.szExeFile, L'\0', platformutil::MAX_PATH), nullptr);
    platformutil::CloseHandle(snapshot);
}

TEST(ProcessSnapshot, NoneWithoutFreeDescriptors) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    const auto snapshot =
        platformutil::CreateToolhelp32Snapshot(platformutil::TH32CS_SNAPPROCESS, 0);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(snapshot, platformutil::INVALID_HANDLE_VALUE);
}

} // namespace
