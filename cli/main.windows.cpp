// is-process-running on Windows: arguments arrive from the system as UTF-16 and reach the
// library unchanged, whatever their characters.

#include "IsProcessRunning.h"

#include <windows.h>

#include <string>
#include <vector>

namespace {

// For messages and output only; a lone surrogate shows as U+FFFD.
std::string utf8FromUtf16(const std::u16string& text) {
    std::string result;
    const auto put = [&result](char32_t value, int continuationBytes) {
        static constexpr unsigned char leads[] = {0x00, 0xC0, 0xE0, 0xF0};
        result.push_back(
            static_cast<char>(leads[continuationBytes] | (value >> (6 * continuationBytes))));
        for (int k = continuationBytes - 1; k >= 0; --k) {
            result.push_back(static_cast<char>(0x80 | ((value >> (6 * k)) & 0x3F)));
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t value = text[i];
        if (value >= 0xD800 && value <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            value = 0x10000 + ((value - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (value >= 0xD800 && value <= 0xDFFF) {
            value = 0xFFFD;
        }
        put(value, value < 0x80 ? 0 : value < 0x800 ? 1 : value < 0x10000 ? 2 : 3);
    }
    return result;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    SetConsoleOutputCP(CP_UTF8);
    std::vector<zvrpf::cli::Argument> arguments;
    for (int i = 1; i < argc; ++i) {
        std::u16string name;
        for (const wchar_t* unit = argv[i]; *unit != L'\0'; ++unit) {
            name.push_back(static_cast<char16_t>(*unit));
        }
        arguments.push_back({utf8FromUtf16(name), name});
    }
    return zvrpf::cli::run(arguments);
}
