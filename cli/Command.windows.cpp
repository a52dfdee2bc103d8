#include "Command.h"

#include <windows.h>

#include <string>

namespace zvrpf::cli {
namespace {

// One argument as the C runtime's parser reads it back: quoted when it holds blanks or quotes or
// is empty, backslashes doubled only where they precede a quote.
void appendQuoted(const std::u16string& argument, std::wstring& line) {
    if (!line.empty()) {
        line += L' ';
    }
    if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string::npos) {
        line.append(argument.begin(), argument.end());
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const char16_t unit : argument) {
        if (unit == u'\\') {
            ++backslashes;
            continue;
        }
        line.append(unit == u'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += static_cast<wchar_t>(unit);
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

} // namespace

CommandResult runCommand(const std::vector<const Argument*>& command) {
    CommandResult result;
    std::wstring line;
    for (const auto* argument : command) {
        if (!argument->name) {
            result.started = false;
            result.exitStatus = 127;
            result.error = "the command is not valid text";
            return result;
        }
        appendQuoted(*argument->name, line);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION information{};
    // The caller's console and standard handles, as a shell would give them.
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &information) == 0) {
        result.started = false;
        result.exitStatus = 127;
        result.error = "error " + std::to_string(GetLastError());
        return result;
    }
    CloseHandle(information.hThread);
    WaitForSingleObject(information.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(information.hProcess, &code);
    CloseHandle(information.hProcess);
    result.exitStatus = static_cast<int>(code);
    return result;
}

} // namespace zvrpf::cli
