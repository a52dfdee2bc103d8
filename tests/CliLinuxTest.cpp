// Arguments on Linux are bytes: the programs refuse those that are not UTF-8 rather than guess.
// And what close-process comes to where every process can be asked with SIGTERM.

#include "support/ChildProcess.h"
#include "support/FolderForAnotherUser.posix.h"
#include "support/OwnProgram.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(CliLinux, RefusesNamesThatAreNotUtf8) {
    const std::vector<std::vector<std::string>> cases{
        {"zvrpf-c-\xFF"}, {"ok", "\xC3"},       {"\xED\xA0\x80"},
        {"\xC0\xAF"},     {"\xF4\x90\x80\x80"}, {"--wait-exit", "1", "\x80"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const auto result =
            zvrpf::test::runProgram(zvrpf::test::programBesideThisOne(ZVRPF_CLI_NAME), arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.output, "");
        EXPECT_NE(result.errors.find("is not valid UTF-8"), std::string::npos);
    }
}

TEST(CliLinux, CloseProcessClosesForcesAndSaysWhatStillRuns) {
    const zvrpf::test::TemporaryDirectory directory;
    const auto closeProcess = [](const std::vector<std::string>& arguments) {
        return zvrpf::test::runProgram(zvrpf::test::programBesideThisOne(ZVRPF_CLOSE_NAME),
                                       arguments);
    };
    zvrpf::test::ChildProcess polite(directory.copyFixture("zvpc-c-polite"));
    zvrpf::test::ChildProcess deaf(directory.copyFixture("zvpc-c-deaf"), {"--ignore-term"});
    const auto politeLine = std::to_string(polite.pid()) + "\tzvpc-c-polite\t";
    const auto deafLine = std::to_string(deaf.pid()) + "\tzvpc-c-deaf\t";

    auto result = closeProcess({"--timeout", "0.3", "zvpc-c-polite", "zvpc-c-deaf"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, politeLine + "closed\n" + deafLine + "still-running\n");
    EXPECT_FALSE(deaf.hasExited());

    result = closeProcess({"--timeout=0.3", "--force", "zvpc-c-deaf"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, deafLine + "forced\n");
    EXPECT_TRUE(deaf.hasExited());
}

TEST(CliLinux, CloseProcessRefusesNamesThatAreNotUtf8) {
    const auto result = zvrpf::test::runProgram(zvrpf::test::programBesideThisOne(ZVRPF_CLOSE_NAME),
                                                {"zvpc-c-\xFF"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.errors.find("is not valid UTF-8"), std::string::npos);
}

TEST(CliLinux, BothProgramsRefuseFoldersThatHoldTheSystem) {
    const auto run = [](const char* program, const std::vector<std::string>& arguments) {
        return zvrpf::test::runProgram(zvrpf::test::programBesideThisOne(program), arguments);
    };
    for (const auto& folder : {"/", "/usr/", "/etc"}) {
        SCOPED_TRACE(folder);
        for (const auto& result :
             {run(ZVRPF_CLOSE_NAME, {"--dry-run", "--under", folder}),
              run(ZVRPF_CLI_NAME, {"--under", folder}),
              run(ZVRPF_CLI_NAME, {"--list", "--under", folder, "zvpc-c-broad"})}) {
            EXPECT_EQ(result.exitCode, 2);
            EXPECT_EQ(result.output, "");
            EXPECT_NE(result.errors.find(std::string("'") + folder + "'"), std::string::npos)
                << result.errors;
            EXPECT_NE(result.errors.find("--allow-broad"), std::string::npos);
        }
    }
    const auto allowed =
        run(ZVRPF_CLOSE_NAME, {"--dry-run", "--allow-broad", "--under", "/usr", "zvpc-c-none"});
    EXPECT_EQ(allowed.exitCode, 0) << allowed.errors;
}

// File names differ by case on Linux: a NAME matches exactly, as pgrep and pidof match, and
// with -i or --ignore-case with the ASCII letters in any case. The name is longer than the
// kernel's, so that its cut form is completed under both rules.
TEST(CliLinux, NamesMatchExactlyUnlessCaseIsIgnored) {
    const zvrpf::test::TemporaryDirectory directory;
    const std::string name = "Zvpc-Nc3Case-Long";
    zvrpf::test::ChildProcess child(directory.copyFixture(name));
    const auto run = [](const char* program, const std::vector<std::string>& arguments) {
        return zvrpf::test::runProgram(zvrpf::test::programBesideThisOne(program), arguments);
    };
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string output;
    };
    const std::vector<Case> cases{
        {{name}, 0, name + ": running\n"},
        {{"zvpc-nc3case-long"}, 1, "zvpc-nc3case-long: not running\n"},
        {{"-i", "zvpc-nc3case-long"}, 0, "zvpc-nc3case-long: running\n"},
        {{"--ignore-case", "ZVPC-NC3CASE-LONG"}, 0, "ZVPC-NC3CASE-LONG: running\n"},
        {{"-i", "zvpc-nc3case-lon"}, 1, "zvpc-nc3case-lon: not running\n"},
        {{name, "ZVPC-NC3CASE-LONG"}, 1, name + ": running\nZVPC-NC3CASE-LONG: not running\n"},
        {{"-i", name, "ZVPC-NC3CASE-LONG"}, 0, name + ": running\nZVPC-NC3CASE-LONG: running\n"},
    };
    for (const auto& [arguments, exitCode, output] : cases) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const auto result = run(ZVRPF_CLI_NAME, arguments);
        EXPECT_EQ(result.exitCode, exitCode) << result.errors;
        EXPECT_EQ(result.output, output);
    }

    const auto missed = run(ZVRPF_CLOSE_NAME, {"zvpc-nc3case-long"});
    EXPECT_EQ(missed.exitCode, 0) << missed.errors;
    EXPECT_EQ(missed.output, "");
    EXPECT_FALSE(child.hasExited());
    const auto closed = run(ZVRPF_CLOSE_NAME, {"--ignore-case", "zvpc-nc3case-long"});
    EXPECT_EQ(closed.exitCode, 0) << closed.errors;
    EXPECT_EQ(closed.output, std::to_string(child.pid()) + "\t" + name + "\tclosed\n");
    EXPECT_TRUE(child.hasExited());
}

TEST(CliLinux, TreeClosesWhatTheApplicationStarted) {
    const zvrpf::test::TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    const auto app = directory.copyFixture("app/zvpc-c-tree-app");
    const auto helper = directory.copyFixture("zvpc-c-tree-helper");
    zvrpf::test::ChildProcess application(app, {"--spawn", helper.string()});
    const auto folder = (directory.path() / "app").string();
    const auto run = [](const char* program, const std::vector<std::string>& arguments) {
        return zvrpf::test::runProgram(zvrpf::test::programBesideThisOne(program), arguments);
    };

    const auto listed = run(ZVRPF_CLI_NAME, {"--list", "--tree", "--under", folder});
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_NE(listed.output.find("\tzvpc-c-tree-helper\t" + helper.string() + "\n"),
              std::string::npos)
        << listed.output;

    const auto closed = run(ZVRPF_CLOSE_NAME, {"--tree", "--same-user", "--under", folder});
    EXPECT_EQ(closed.exitCode, 0) << closed.errors;
    EXPECT_NE(closed.output.find("\tzvpc-c-tree-app\tclosed\n"), std::string::npos);
    EXPECT_NE(closed.output.find("\tzvpc-c-tree-helper\tclosed\n"), std::string::npos);
    EXPECT_EQ(run(ZVRPF_CLI_NAME, {"zvpc-c-tree-helper", "zvpc-c-tree-app"}).output,
              "zvpc-c-tree-helper: not running\nzvpc-c-tree-app: not running\n");
}

std::string withoutLinesEndingIn(const std::string& text, const std::string& ending) {
    std::istringstream lines(text);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < ending.size() ||
            line.compare(line.size() - ending.size(), ending.size(), ending) != 0) {
            kept += line + '\n';
        }
    }
    return kept;
}

TEST(CliLinux, UsingAFolderListsWhatEachProcessUsesAndClosesIt) {
    const zvrpf::test::TemporaryDirectory directory;
    std::filesystem::create_directory(directory.path() / "app");
    std::ofstream(directory.path() / "app" / "data.txt") << "zvpc";
    const auto program = directory.copyFixture("zvpc-c-user");
    const auto app = (directory.path() / "app").string();
    zvrpf::test::ChildProcess user(program, {"--open", app + "/data.txt", "--chdir", app});
    const auto run = [](const char* name, const std::vector<std::string>& arguments) {
        return zvrpf::test::runProgram(zvrpf::test::programBesideThisOne(name), arguments);
    };

    const auto listed = run(ZVRPF_CLI_NAME, {"--list", "--using", app});
    EXPECT_EQ(listed.exitCode, 0);
    // Processes this machine keeps from root too may be listed as uninspected beside it.
    // With the one path inside the folder that it uses, which is either.
    const auto line = withoutLinesEndingIn(listed.output, "\tuninspected\t");
    const auto prefix =
        std::to_string(user.pid()) + "\tzvpc-c-user\t" + program.string() + "\tfile,cwd\t";
    EXPECT_TRUE(line == prefix + app + "/data.txt\n" || line == prefix + app + "\n") << line;
    const auto both = run(ZVRPF_CLI_NAME, {"--under", app, "--using", app});
    EXPECT_EQ(both.exitCode, 2);
    EXPECT_NE(both.errors.find("one folder"), std::string::npos);

    const auto closed = run(ZVRPF_CLOSE_NAME, {"--using", app, "zvpc-c-user"});
    EXPECT_EQ(closed.exitCode, 0) << closed.errors;
    EXPECT_EQ(closed.output, std::to_string(user.pid()) + "\tzvpc-c-user\tclosed\n");
    EXPECT_TRUE(user.hasExited());
}

// An ordinary user cannot inspect root's processes, nor ask root's files whether they are held:
// where one of them may use the folder, no answer says that none does, and no update runs unless
// the caller takes that risk.
TEST(CliLinux, WhatCouldNotBeInspectedIsNeverAnAnswerOfNone) {
    const zvrpf::test::FolderForAnotherUser directory;
    if (!directory.unusable().empty()) {
        GTEST_SKIP() << directory.unusable();
    }
    const auto cli = directory.copyProgram(ZVRPF_CLI_NAME);
    const auto closeProcess = directory.copyProgram(ZVRPF_CLOSE_NAME);
    std::filesystem::create_directory(directory.path() / "app");
    std::filesystem::create_directory(directory.path() / "marks");
    std::filesystem::permissions(directory.path() / "marks", std::filesystem::perms::all);
    const auto app = (directory.path() / "app").string();
    const auto mark = (directory.path() / "marks" / "updated").string();
    std::ofstream(app + "/data.txt") << "root's";
    zvrpf::test::ChildProcess hidden(directory.copyFixture("zvpc-c-hidden"), {"--chdir", app});
    const auto hiddenLine = std::to_string(hidden.pid()) + "\tzvpc-c-hidden\t";

    auto result = directory.runAsNobody(cli, {"--using", app});
    EXPECT_EQ(result.exitCode, 3) << result.errors;
    EXPECT_EQ(result.output, app + ": unknown\n");
    result = directory.runAsNobody(cli, {"--using", app, "zvpc-c-hidden"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.output, "zvpc-c-hidden: unknown\n");
    result = directory.runAsNobody(cli, {"--list", "--using", app, "zvpc-c-hidden"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.output, hiddenLine + "\tuninspected\t\n");
    result = directory.runAsNobody(cli, {"--wait-exit", "0.3", "--using", app});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.output, app + ": unknown\n");
    result = directory.runAsNobody(cli, {"--same-user", "--using", app});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, app + ": not running\n");

    result = directory.runAsNobody(closeProcess, {"--dry-run", "--using", app, "zvpc-c-hidden"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.output, hiddenLine + "uninspected\n");
    result = directory.runAsNobody(
        closeProcess, {"--using", app, "--restart-after", "--", "/usr/bin/touch", mark});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_FALSE(std::filesystem::exists(mark));
    EXPECT_NE(result.errors.find("--accept-uninspected"), std::string::npos) << result.errors;
    result = directory.runAsNobody(closeProcess, {"--using", app, "--accept-uninspected",
                                                  "--restart-after", "--", "/usr/bin/touch", mark});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_TRUE(std::filesystem::exists(mark));
    result = directory.runAsNobody(closeProcess, {"--same-user", "--using", app});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_FALSE(hidden.hasExited());

    // Root's program inside the folder: nobody cannot read its executable's path.
    const auto inside = std::filesystem::path(app) / "zvpc-c-inside";
    std::filesystem::copy_file(directory.copyFixture("zvpc-c-inside"), inside);
    const zvrpf::test::ChildProcess under(inside);
    result = directory.runAsNobody(cli, {"--under", app});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.output, app + ": unknown\n");
    EXPECT_NE(result.errors.find("--same-user"), std::string::npos) << result.errors;
    result = directory.runAsNobody(cli, {"--same-user", "--under", app});
    EXPECT_EQ(result.exitCode, 1);
    result = directory.runAsNobody(
        closeProcess, {"--under", app, "--restart-after", "--", "/usr/bin/touch", mark + "2"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_FALSE(std::filesystem::exists(mark + "2"));
    EXPECT_FALSE(under.hasExited());
}

zvrpf::test::ProgramResult shell(const std::string& script) {
    return zvrpf::test::runProgram("/bin/bash", {"-c", "set -o pipefail; " + script});
}

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

// A reader that goes away, a full disk or no descriptors left never pass for an answer, and never
// stop a close and its restart halfway.
TEST(CliLinux, OutputThatCannotBeWrittenIsAFailureOnlyOnceTheSequenceIsDone) {
    const zvrpf::test::TemporaryDirectory directory;
    const auto cli = quoted(zvrpf::test::programBesideThisOne(ZVRPF_CLI_NAME));
    const auto closeProcess = quoted(zvrpf::test::programBesideThisOne(ZVRPF_CLOSE_NAME));
    // Its own name each run: what a run before it started again may linger unreaped.
    const auto name = "zvpc-c-p" + std::to_string(::getpid());
    const auto alive = directory.path() / "alive";
    std::ofstream(alive).flush();
    // Started again with no input, so it lives while its file does.
    zvrpf::test::ChildProcess piped(directory.copyFixture(name), {"--while", alive.string()});
    const auto updated = directory.path() / "updated";

    auto result = shell(closeProcess + " --timeout 5 " + name +
                        " --restart-after -- /usr/bin/touch " + quoted(updated) + " | true");
    EXPECT_EQ(result.exitCode, 4) << result.errors;
    EXPECT_TRUE(std::filesystem::exists(updated));
    EXPECT_NE(result.errors.find("write error"), std::string::npos) << result.errors;
    const auto again = shell(cli + " " + name);
    EXPECT_EQ(again.output, name + ": running\n");
    // The copy started again ends with its file, before anything else looks for the name.
    std::filesystem::remove(alive);
    EXPECT_EQ(shell(cli + " --wait-exit 10 " + name).exitCode, 0);

    for (const auto& script : {cli + " " + name + " > /dev/full", cli + " --version > /dev/full",
                               closeProcess + " -V > /dev/full"}) {
        SCOPED_TRACE(script);
        result = shell(script);
        EXPECT_EQ(result.exitCode, 4);
        EXPECT_NE(result.errors.find("write error"), std::string::npos) << result.errors;
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' own checks need descriptors of their own, and fail first.
    return;
#endif
    const zvrpf::test::ChildProcess running(directory.copyFixture("zvpc-c-limited"));
    // Only the standard descriptors open, whatever the test runner left open: room to load the
    // program, none to walk the process list.
    result = shell("for fd in /proc/$$/fd/*; do fd=${fd##*/}; [ \"$fd\" -gt 2 ] && eval \"exec "
                   "$fd>&-\"; done; ulimit -n 4; exec " +
                   cli + " zvpc-c-limited");
    EXPECT_EQ(result.exitCode, 4) << result.output;
    EXPECT_EQ(result.output, "");
}

// Each process is one line of fixed columns, whatever its name holds.
TEST(CliLinux, EscapesNamesInColumnsAndJson) {
    const zvrpf::test::TemporaryDirectory directory;
    const std::string name = "zvpc-c-tab\tnew\nline\\";
    const zvrpf::test::ChildProcess odd(directory.copyFixture(name));
    const auto run = [](const std::vector<std::string>& arguments) {
        return zvrpf::test::runProgram(zvrpf::test::programBesideThisOne(ZVRPF_CLI_NAME),
                                       arguments);
    };
    auto result = run({"--list", name});
    EXPECT_EQ(result.exitCode, 0);
    const auto escaped = std::string("zvpc-c-tab\\tnew\\nline\\\\");
    EXPECT_EQ(result.output, std::to_string(odd.pid()) + "\t" + escaped + "\t" +
                                 directory.path().string() + "/" + escaped + "\n");
    result = run({"--list", "--null", name});
    EXPECT_EQ(result.output, std::to_string(odd.pid()) + '\0' + name + '\0' +
                                 (directory.path() / name).string() + '\0');
    result = run({"--list", "--json", name});
    EXPECT_EQ(result.output.find("\"name\":\"zvpc-c-tab\\u0009new\\u000aline\\\\\""),
              result.output.find("\"name\""))
        << result.output;
    EXPECT_EQ(result.output.find('\n'), result.output.size() - 1);
    const auto valid = zvrpf::test::runProgram(
        "/usr/bin/python3",
        {"-c", "import json,sys; [json.loads(l) for l in sys.argv[1].splitlines()]",
         result.output});
    EXPECT_EQ(valid.exitCode, 0) << valid.errors;
}

// Every ancestor is spared, however many there are.
TEST(CliLinux, CloseProcessSparesADeepChainOfSameNamedAncestors) {
    constexpr int depth = 70;
    const zvrpf::test::TemporaryDirectory directory;
    const auto chain = directory.copyFixture("zvpc-c-chain");
    const auto result = zvrpf::test::runProgram(
        chain, {"--chain", std::to_string(depth),
                zvrpf::test::programBesideThisOne(ZVRPF_CLOSE_NAME).string(), "--dry-run",
                "zvpc-c-chain"});
    std::istringstream lines(result.output);
    int spared = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.find("\tspared"), std::string::npos) << line;
        spared += line.find("\tspared") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(spared, depth + 1);
}

// Puts a new file in place of file, as a package manager does: another inode at the same path.
void replaceFile(const std::filesystem::path& file) {
    std::filesystem::copy_file(file, file.string() + ".new");
    std::filesystem::rename(file.string() + ".new", file);
}

// is-process-running --outdated lists what runs a replaced file, in the columns of --using, as
// JSON and NUL-ended; close-process --outdated --restart closes it and starts it again from its
// updated files at once, which --dry-run only says it would.
TEST(CliLinux, OutdatedListsAndRestartsWhatAnUpdateReplaced) {
    const zvrpf::test::TemporaryDirectory directory;
    const auto library = directory.path() / "lib.so";
    std::filesystem::copy_file(zvrpf::test::programBesideThisOne(ZVRPF_MODULE_FIXTURE_NAME),
                               library);
    const auto alive = directory.path() / "alive";
    std::ofstream(alive).flush();
    // Its own name each run: what a run before it started again may linger unreaped.
    const auto name = "zvpc-c-o" + std::to_string(::getpid());
    const auto program = directory.copyFixture(name);
    zvrpf::test::ChildProcess child(program,
                                    {"--load", library.string(), "--while", alive.string()});
    const zvrpf::test::RemovedAtTheEnd ends(alive);
    const auto run = [](const char* tool, const std::vector<std::string>& arguments) {
        return zvrpf::test::runProgram(zvrpf::test::programBesideThisOne(tool), arguments);
    };
    auto result = run(ZVRPF_CLI_NAME, {"--outdated", name});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "");

    replaceFile(library);
    const auto pid = std::to_string(child.pid());
    result = run(ZVRPF_CLI_NAME, {"--outdated", name});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.output,
              pid + "\t" + name + "\t" + program.string() + "\tmodule\t" + library.string() + "\n");
    result = run(ZVRPF_CLI_NAME, {"--outdated", "-0", name});
    EXPECT_EQ(result.output, pid + '\0' + name + '\0' + program.string() + '\0' + "module" + '\0' +
                                 library.string() + '\0');
    result = run(ZVRPF_CLI_NAME, {"--outdated", "--json", name});
    EXPECT_NE(result.output.find("\"uses\":[\"module\"],\"use_path\":\"" + library.string() +
                                 "\",\"use_paths\":[\"" + library.string() +
                                 "\"],\"outdated_count\":1,\"needs_reboot\":false}"),
              std::string::npos)
        << result.output;
    // Only the folder's files count.
    std::filesystem::create_directory(directory.path() / "other");
    result =
        run(ZVRPF_CLI_NAME, {"--outdated", "--using", (directory.path() / "other").string(), name});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "");
    result = run(ZVRPF_CLI_NAME, {"--outdated", "--using", directory.path().string(), name});
    EXPECT_EQ(result.exitCode, 0);
    result = run(ZVRPF_CLI_NAME, {"--outdated", "--wait-exit", "1", name});
    EXPECT_EQ(result.exitCode, 2);

    result = run(ZVRPF_CLOSE_NAME, {"--outdated", "--dry-run", "--restart", name});
    EXPECT_EQ(result.output, pid + "\t" + name + "\twould-close\n");
    EXPECT_FALSE(child.hasExited());
    result = run(ZVRPF_CLOSE_NAME, {"--outdated", "--restart", "--settle", "0", name});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    const auto prefix = pid + "\t" + name + "\tclosed\n" + pid + "\t" + name + "\trestarted\t";
    EXPECT_EQ(result.output.compare(0, prefix.size(), prefix), 0) << result.output;
    EXPECT_TRUE(child.hasExited());
    // Back, from its updated files.
    EXPECT_EQ(run(ZVRPF_CLI_NAME, {name}).exitCode, 0);
    EXPECT_EQ(run(ZVRPF_CLI_NAME, {"--outdated", name}).exitCode, 1);
    // Two such closes at once, of one that takes its time to go: one waits for the other, and
    // the program comes back once.
    run(ZVRPF_CLOSE_NAME, {"--force", name});
    zvrpf::test::ChildProcess slow(
        program, {"--ignore-term", "--load", library.string(), "--while", alive.string()});
    replaceFile(library);
    const std::vector<std::string> closeAndRestart{
        "--outdated", "--restart", "--force", "--timeout", "1", "--settle", "0", name};
    auto first = std::async(std::launch::async, run, ZVRPF_CLOSE_NAME, closeAndRestart);
    auto second = std::async(std::launch::async, run, ZVRPF_CLOSE_NAME, closeAndRestart);
    const auto both = first.get().output + second.get().output;
    const auto restartedAt = both.find("\trestarted\t");
    EXPECT_NE(restartedAt, std::string::npos) << both;
    EXPECT_EQ(both.find("\trestarted\t", restartedAt + 1), std::string::npos) << both;
    result = run(ZVRPF_CLI_NAME, {"--list", name});
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
    result = run(ZVRPF_CLOSE_NAME, {"--restart", name, "--restart-after", "--", "/bin/true"});
    EXPECT_EQ(result.exitCode, 2);
}

// Another user's outdated program, listed by root and by that user, who sees root's as
// uninspected: the answer is then "could not be checked" unless something was found.
TEST(CliLinux, OutdatedAsAnotherUserCountsWhatItCannotInspect) {
    const zvrpf::test::FolderForAnotherUser directory;
    if (!directory.unusable().empty()) {
        GTEST_SKIP() << directory.unusable();
    }
    const auto cli = directory.copyProgram(ZVRPF_CLI_NAME);
    const auto library = directory.copyProgram(ZVRPF_MODULE_FIXTURE_NAME);
    const auto theirs = directory.copyFixture("zvpc-c-o-nobody");
    const auto roots = directory.copyFixture("zvpc-c-o-root");
    const zvrpf::test::ChildProcess nobody("/usr/bin/setpriv",
                                           {"--reuid=65534", "--regid=65534", "--clear-groups",
                                            theirs.string(), "--load", library.string()});
    const zvrpf::test::ChildProcess root(roots, {"--load", library.string()});
    replaceFile(library);
    const auto nobodyLine = std::to_string(nobody.pid()) + "\tzvpc-c-o-nobody\t" + theirs.string() +
                            "\tmodule\t" + library.string() + "\n";

    auto result = zvrpf::test::runProgram(cli, {"--outdated", "zvpc-c-o-nobody", "zvpc-c-o-root"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.output.find(nobodyLine), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("\tzvpc-c-o-root\t"), std::string::npos);
    result = directory.runAsNobody(cli, {"--outdated", "zvpc-c-o-nobody", "zvpc-c-o-root"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output,
              nobodyLine + std::to_string(root.pid()) + "\tzvpc-c-o-root\t\tuninspected\t\n");
    EXPECT_NE(result.errors.find("could not be inspected for outdated files"), std::string::npos)
        << result.errors;
    result = directory.runAsNobody(cli, {"--outdated", "zvpc-c-o-root"});
    EXPECT_EQ(result.exitCode, 3);
    result = directory.runAsNobody(cli, {"--outdated", "--same-user", "zvpc-c-o-root"});
    EXPECT_EQ(result.exitCode, 1);
}

} // namespace
