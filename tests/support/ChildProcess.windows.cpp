/*
 * Starts programs with CreateProcessW, their standard streams tied to inheritable pipe ends or
 * NUL, and follows them through their process handles. ChildProcess waits in its constructor for
 * the child's "ready" line, then keeps two handles: the process, and the write end of its input,
 * whose closing in stop() is the cue to exit. runProgram reads both outputs to their end, then
 * waits for the exit code. In both, the parent drops its own copy of an output's write end before
 * reading, or the read would not end with the child.
 */
#include "ChildProcess.h"

#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zvrpf::test {
namespace {

[[noreturn]] void throwLastError(const char* what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE owned) : handle(owned) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    void reset() {
        // Both values mean that nothing is owned: CreateFileW reports failure with
        // INVALID_HANDLE_VALUE, while an empty Handle holds null.
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
        handle = nullptr;
    }
    [[nodiscard]] HANDLE get() const { return handle; }
    // For calls that store a handle through a pointer. Whatever was held is overwritten without
    // being closed, so use it on an empty Handle.
    HANDLE* out() { return &handle; }
    HANDLE release() {
        HANDLE owned = handle;
        handle = nullptr;
        return owned;
    }

private:
    HANDLE handle = nullptr;
};

// A pipe whose childEnd the child inherits and whose parentEnd it does not.
struct Pipe {
    Handle readEnd;
    Handle writeEnd;
    explicit Pipe(bool childReads) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        if (CreatePipe(readEnd.out(), writeEnd.out(), &inherit, 0) == 0) {
            throwLastError("CreatePipe");
        }
        // CreatePipe makes both ends inheritable, and CreateProcessW passes on every inheritable
        // handle. A child that inherited the write end of its own input would keep that pipe open
        // and never see it end.
        SetHandleInformation(childReads ? writeEnd.get() : readEnd.get(), HANDLE_FLAG_INHERIT, 0);
    }
};

std::wstring utf16(const std::string& utf8) {
    if (utf8.empty()) {
        return {};
    }
    // The first call only measures. The size is passed explicitly, so no terminator is counted and
    // embedded NULs are kept; a size of zero would make the call fail, hence the early return.
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(),
                        length);
    return text;
}

// Quotes one argument so that the C runtime's parser gives it back unchanged.
void appendQuoted(std::wstring& commandLine, const std::wstring& argument) {
    commandLine += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t character : argument) {
        if (character == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special to the parser only before a quote. In a\b the one backslash
        // stays single; before a literal quote one becomes three, two for itself and one to escape
        // the quote.
        commandLine.append(character == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        commandLine += character;
    }
    commandLine.append(backslashes * 2, L'\\');
    commandLine += L'"';
}

PROCESS_INFORMATION start(const std::filesystem::path& program,
                          const std::vector<std::string>& arguments, HANDLE input, HANDLE output,
                          HANDLE errors, const std::string& argumentZero = {},
                          const std::filesystem::path& workingFolder = {}) {
    std::wstring commandLine;
    appendQuoted(commandLine, argumentZero.empty() ? program.wstring() : utf16(argumentZero));
    for (const auto& argument : arguments) {
        commandLine += L' ';
        appendQuoted(commandLine, utf16(argument));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = errors;
    PROCESS_INFORMATION process{};
    const auto folder = workingFolder.wstring();
    // The program is named separately from the command line, so argumentZero changes what the
    // child sees but not what runs. CreateProcessW may write to the command line, which is why it
    // gets a mutable buffer.
    if (CreateProcessW(program.wstring().c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                       nullptr, folder.empty() ? nullptr : folder.c_str(), &startup,
                       &process) == 0) {
        throwLastError("CreateProcessW");
    }
    // The thread handle is not needed; the process handle passes to the caller, who must close it.
    CloseHandle(process.hThread);
    return process;
}

Handle openNul(DWORD access) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr));
}

std::string readUntil(HANDLE pipe, bool lineOnly) {
    std::string text;
    char byte = 0;
    DWORD count = 0;
    // Single-byte reads keep lineOnly from taking anything past the newline. ReadFile fails once
    // the last write end is closed and the pipe is empty, which ends the loop in either mode.
    while (!(lineOnly && !text.empty() && text.back() == '\n') &&
           ReadFile(pipe, &byte, 1, &count, nullptr) != 0 && count == 1) {
        text.push_back(byte);
    }
    return text;
}

// Text-mode output ends its lines with "\r\n"; the tests compare lines as "\n".
std::string withoutCarriageReturns(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

} // namespace

struct ChildProcess::Platform {
    Handle process;
    Handle input; // closing it tells the child to exit
};

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const std::string& argumentZero,
                           const std::filesystem::path& workingFolder)
    : platform(std::make_unique<Platform>()) {
    Pipe toChild(true);
    Pipe fromChild(false);
    const Handle nul = openNul(GENERIC_WRITE);
    const auto process = start(program, arguments, toChild.readEnd.get(), fromChild.writeEnd.get(),
                               nul.get(), argumentZero, workingFolder);
    *platform->process.out() = process.hProcess;
    *platform->input.out() = toChild.writeEnd.release();
    fromChild.writeEnd.reset();
    // The fixture speaks only once it runs, so from here on the child is in the process list.
    if (readUntil(fromChild.readEnd.get(), true).rfind("ready", 0) != 0) {
        stop();
        throw std::runtime_error("the fixture did not start: " + program.string());
    }
}

ChildProcess::~ChildProcess() {
    stop();
}

void ChildProcess::stop() {
    // The input closes first because the wait has no time limit and the child may run until its
    // input ends. Both handles are null afterwards, so the destructor can follow an explicit
    // stop().
    platform->input.reset();
    if (platform->process.get() != nullptr) {
        WaitForSingleObject(platform->process.get(), INFINITE);
        platform->process.reset();
    }
}

std::uint32_t ChildProcess::pid() const {
    return GetProcessId(platform->process.get());
}

bool ChildProcess::hasExited() const {
    // A timeout of zero asks for the state without waiting.
    return WaitForSingleObject(platform->process.get(), 0) == WAIT_OBJECT_0;
}

void ChildProcess::killWithoutReaping() {
    TerminateProcess(platform->process.get(), 1);
    // TerminateProcess only starts the ending, so the wait makes it complete. The handle stays
    // open, which keeps the process object and its ID from being reused until stop().
    WaitForSingleObject(platform->process.get(), INFINITE);
}

ProgramResult runProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments) {
    const Handle nul = openNul(GENERIC_READ);
    Pipe output(false);
    Pipe errors(false);
    const auto process =
        start(program, arguments, nul.get(), output.writeEnd.get(), errors.writeEnd.get());
    const Handle processHandle(process.hProcess);
    output.writeEnd.reset();
    errors.writeEnd.reset();

    ProgramResult result;
    // Both outputs are small; reading one after the other cannot fill a pipe.
    result.output = withoutCarriageReturns(readUntil(output.readEnd.get(), false));
    result.errors = withoutCarriageReturns(readUntil(errors.readEnd.get(), false));
    // The outputs can end before the process does; without this wait the exit code could still
    // read as STILL_ACTIVE.
    WaitForSingleObject(processHandle.get(), INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(processHandle.get(), &exitCode);
    result.exitCode = static_cast<int>(exitCode);
    return result;
}

} // namespace zvrpf::test
