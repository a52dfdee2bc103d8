#pragma once

// The text rules that the plugins share: what they take from an installer, and what they show a
// person; the records' text form reads its numbers with the same rule.

#include <cstdint>
#include <string>
#include <string_view>

namespace zv::processcontrol {

// One to ten decimal digits and nothing else, so that every value fits.
inline bool parseDecimal(std::wstring_view text, std::uint64_t& value) noexcept {
    if (text.empty() || text.size() > 10) {
        return false;
    }
    value = 0;
    for (const wchar_t digit : text) {
        if (digit < L'0' || digit > L'9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(digit - L'0');
    }
    return true;
}

// Decimal milliseconds; a number past what the library takes is left for it to refuse.
inline bool parseTimeout(std::wstring_view text, std::uint32_t& milliseconds) noexcept {
    std::uint64_t value = 0;
    if (!parseDecimal(text, value)) {
        return false;
    }
    milliseconds = value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
    return true;
}

// A folder from the drive or share up: a relative one would follow the installer's current
// folder, which it may move.
inline bool isFullPath(std::wstring_view folder) noexcept {
    const auto isSeparator = [](wchar_t character) {
        return character == L'\\' || character == L'/';
    };
    const bool drive =
        folder.size() >= 3 && folder[1] == L':' && isSeparator(folder[2]) &&
        ((folder[0] >= L'A' && folder[0] <= L'Z') || (folder[0] >= L'a' && folder[0] <= L'z'));
    return drive || (folder.size() > 2 && isSeparator(folder[0]) && isSeparator(folder[1]));
}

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
