// Any UTF-16 text, well formed or not: the wide string holds the same units or code points,
// so converting it back gives the input again.

#include <fl/i18n.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8U)));
    }
    const std::wstring wide = fl::i18n::to_wstring(text);
    std::u16string back;
    for (const wchar_t character : wide) {
        const auto value = static_cast<char32_t>(character);
        if (value > 0x10FFFF) {
            std::abort();
        }
        if (value >= 0x10000) {
            back.push_back(static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10U)));
            back.push_back(static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FFU)));
        } else {
            back.push_back(static_cast<char16_t>(value));
        }
    }
    if (back != text) {
        std::abort();
    }
    return 0;
}
