// The programs' entry point on Windows: arguments arrive from the system as UTF-16 and reach the
// library unchanged, whatever their characters.

#include "Common.h"
#include "Program.h"

#include <windows.h>

#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    SetConsoleOutputCP(CP_UTF8);
    std::vector<zvrpf::cli::Argument> arguments;
    for (int i = 1; i < argc; ++i) {
        std::u16string name;
        for (const wchar_t* unit = argv[i]; *unit != L'\0'; ++unit) {
            name.push_back(static_cast<char16_t>(*unit));
        }
        arguments.push_back({zvrpf::cli::utf8FromUtf16(name), name});
    }
    return zvrpf::cli::run(arguments);
}
