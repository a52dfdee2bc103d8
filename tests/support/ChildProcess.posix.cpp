/*
 * Starts programs with posix_spawn, their standard streams tied to pipes or /dev/null, and follows
 * them through waitpid and /proc. ChildProcess steers its child by two pipes: the constructor
 * waits for the line "ready" on one, and stop() closes the other as the cue to exit. runProgram
 * gives its program no input, reads both outputs to their end and then collects the exit status.
 * The parent closes its copies of the output write ends before reading, since a pipe ends only
 * when its last writer is gone.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ; // NOLINT: declared by POSIX for posix_spawn

namespace zvrpf::test {
namespace {

[[noreturn]] void throwSystemError(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

struct Pipe {
    std::array<int, 2> ends{-1, -1};
    Pipe() {
        // Close-on-exec keeps the parent's ends out of the child: if the child held the write end
        // of its own input, it would never see that input end. The copies that dup2 makes in spawn
        // do not carry the flag.
        if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
            throwSystemError("pipe2");
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(std::size_t end) {
        if (ends[end] >= 0) {
            ::close(ends[end]);
            ends[end] = -1;
        }
    }
    int release(std::size_t end) {
        const int descriptor = ends[end];
        ends[end] = -1;
        return descriptor;
    }
};

std::string readAll(int descriptor) {
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        const auto count = ::read(descriptor, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return text;
        }
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
}

// Reads up to the end of the first line, without waiting for the writer to finish.
std::string readLine(int descriptor) {
    std::string line;
    char byte = 0;
    // Reading one byte at a time leaves whatever follows the newline in the pipe. If the child
    // ends early, the text so far comes back without a newline.
    while (line.empty() || line.back() != '\n') {
        const auto count = ::read(descriptor, &byte, 1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        line.push_back(byte);
    }
    return line;
}

pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
            int input, int output, int errors, const std::string& argumentZero = {},
            const std::filesystem::path& workingFolder = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run before exec, so a relative program path is looked up from workingFolder when
    // one is given.
    if (!workingFolder.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    }
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);

    std::vector<std::string> words{argumentZero.empty() ? program.string() : argumentZero};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // These pointers lead into words, which must be complete by now: a later insert could move the
    // strings.
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    pid_t child = -1;
    const int error =
        ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error code, whereas throwSystemError reads errno.
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "posix_spawn " + program.string());
    }
    return child;
}

char processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // search is for the last one. In "42 (a) b) S 1" that is the one before " S", and two
    // characters on is the state, S. A process without an entry gives '?'.
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

} // namespace

struct ChildProcess::Platform {
    pid_t child = -1;
    int input = -1; // closing it tells the child to exit
};

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const std::string& argumentZero,
                           const std::filesystem::path& workingFolder)
    : platform(std::make_unique<Platform>()) {
    Pipe toChild;
    Pipe fromChild;
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    platform->child = spawn(program, arguments, toChild.ends[0], fromChild.ends[1], devNull,
                            argumentZero, workingFolder);
    ::close(devNull);
    platform->input = toChild.release(1);
    fromChild.closeEnd(1);
    // The fixture speaks only after exec, so from here on the child runs as program.
    if (readLine(fromChild.ends[0]) != "ready\n") {
        // The destructor does not run when the constructor throws, so the child is reaped here.
        stop();
        throw std::runtime_error("the fixture did not start: " + program.string());
    }
}

ChildProcess::~ChildProcess() {
    stop();
}

void ChildProcess::stop() {
    // The input must close before the wait, or waitpid would block on a child still waiting for
    // that cue. The -1 values let the destructor follow an explicit stop() without closing or
    // waiting again.
    if (platform->input >= 0) {
        ::close(platform->input);
        platform->input = -1;
    }
    if (platform->child > 0) {
        int status = 0;
        ::waitpid(platform->child, &status, 0);
        platform->child = -1;
    }
}

std::uint32_t ChildProcess::pid() const {
    return static_cast<std::uint32_t>(platform->child);
}

bool ChildProcess::hasExited() const {
    const char state = processState(platform->child);
    return state == 'Z' || state == '?';
}

void ChildProcess::killWithoutReaping() {
    ::kill(platform->child, SIGKILL);
    // The signal may take effect after kill returns, so the state is polled every 5 ms, for about
    // 10 seconds at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (processState(platform->child) != 'Z' && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ProgramResult runProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments) {
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    Pipe output;
    Pipe errors;
    const pid_t child = spawn(program, arguments, devNull, output.ends[1], errors.ends[1]);
    ::close(devNull);
    output.closeEnd(1);
    errors.closeEnd(1);

    ProgramResult result;
    // Both outputs are small; reading one after the other cannot fill a pipe.
    result.output = readAll(output.ends[0]);
    result.errors = readAll(errors.ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A program that exits with 3 gives 3; one ended by a signal has no exit status and gives -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace zvrpf::test
