#include "walk/FileName.h"

#include "text/Text.h"

#include <windows.h>

#include <string>

namespace zv::processcontrol {

// What Windows refuses in a file name, and a name without an extension. Tool Help names a
// process by its executable's file name, extension included, and a program's executable has
// one in practice (the shell and CreateProcess add ".exe" to a command without one): a name
// without it would never match. Only the system's own processes (System, Registry, Memory
// Compression) go without, and those are no installer's to close.
bool isProcessName(std::string_view name) noexcept {
    constexpr std::string_view refused = "\\/:*?\"<>|";
    for (const char character : name) {
        if (static_cast<unsigned char>(character) < 0x20 ||
            refused.find(character) != std::string_view::npos) {
            return false;
        }
    }
    // The file system drops a trailing dot or space, so no file's name ends with one; this
    // also refuses "." and "..".
    if (name.back() == '.' || name.back() == ' ') {
        return false;
    }
    return name.find('.') != std::string_view::npos;
}

bool isConsoleHost(std::string_view name, std::string_view path) {
    constexpr std::string_view host = "conhost.exe";
    if (!equalsIgnoringAsciiCase(name, host)) {
        return false;
    }
    std::wstring folder(MAX_PATH + 1, L'\0');
    const UINT length = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (length == 0 || length >= folder.size()) {
        return false;
    }
    folder.resize(length);
    std::string expected;
    appendUtf8(std::u16string(folder.begin(), folder.end()), expected);
    expected.append("\\").append(host);
    return equalsIgnoringAsciiCase(path, expected);
}

} // namespace zv::processcontrol
