// is-process-running on POSIX systems: arguments arrive as bytes and are taken as UTF-8.

#include "IsProcessRunning.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Strict UTF-8 to UTF-16: overlong forms, encoded surrogates and values past U+10FFFF are
// refused rather than guessed at.
std::optional<std::u16string> utf16FromUtf8(std::string_view text) {
    std::u16string result;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80   ? 1
                                   : lead < 0xC2 ? 0
                                   : lead < 0xE0 ? 2
                                   : lead < 0xF0 ? 3
                                   : lead < 0xF5 ? 4
                                                 : 0;
        if (length == 0 || i + length > text.size()) {
            return std::nullopt;
        }
        char32_t value = length == 1 ? lead : lead & (0x7FU >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0U) != 0x80) {
                return std::nullopt;
            }
            value = (value << 6U) | (next & 0x3FU);
        }
        constexpr std::array<char32_t, 5> smallest{0, 0, 0x80, 0x800, 0x10000};
        if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return std::nullopt;
        }
        if (value >= 0x10000) {
            result.push_back(static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10U)));
            result.push_back(static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FFU)));
        } else {
            result.push_back(static_cast<char16_t>(value));
        }
        i += length;
    }
    return result;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<zvrpf::cli::Argument> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.push_back({argv[i], utf16FromUtf8(argv[i])});
    }
    return zvrpf::cli::run(arguments);
}
