#pragma once

// Text that the plugins show a person, one process a line.

#include <string>
#include <string_view>

namespace zv::processcontrol {

// Control characters and line separators shown as spaces, so that no name or description a
// program chose breaks a line of a list.
inline std::wstring printable(std::wstring_view text) {
    std::wstring out(text);
    for (auto& character : out) {
        if (character < 0x20 || character == 0x7F || (character >= 0x80 && character < 0xA0) ||
            character == 0x2028 || character == 0x2029) {
            character = L' ';
        }
    }
    return out;
}

} // namespace zv::processcontrol
