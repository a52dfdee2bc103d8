/*
 * Widens UTF-16 text to wchar_t, unit by unit where wchar_t has 16 bits, otherwise joining each
 * surrogate pair into one code point.
 */
#include <fl/i18n.h>

namespace fl::i18n {
namespace {

constexpr bool isHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
constexpr bool isLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

} // namespace

std::wstring to_wstring(const std::u16string& text) {
    std::wstring wide;
    wide.reserve(text.size());
    if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
        for (const char16_t unit : text) {
            wide.push_back(static_cast<wchar_t>(unit));
        }
    } else {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char16_t unit = text[i];
            // The bound is tested before text[i + 1] is read, so a high surrogate at the end
            // passes through alone.
            if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
                const auto high = static_cast<char32_t>(unit - 0xD800);
                const auto low = static_cast<char32_t>(text[i + 1] - 0xDC00);
                // D83D DE00 gives high 0x3D and low 0x200: 0x10000 + 0xF400 + 0x200 = 0x1F600.
                wide.push_back(static_cast<wchar_t>(0x10000 + (high << 10U) + low));
                ++i;
            } else {
                wide.push_back(static_cast<wchar_t>(unit));
            }
        }
    }
    return wide;
}

} // namespace fl::i18n
