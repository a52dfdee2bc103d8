#include "text/Text.h"

#include <array>

namespace zv::processcontrol {
namespace {

struct Decoded {
    char32_t value = 0;
    std::size_t length = 0; // 0 when the bytes at the position are not valid UTF-8
};

// Decodes the character that starts at bytes[at].
Decoded decodeAt(std::string_view bytes, std::size_t at) noexcept {
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byteAt(at);
    Decoded decoded;
    unsigned char low = 0x80; // bounds of the first continuation byte
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        return {lead, 1};
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        decoded = {lead & 0x1FU, 2};
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        decoded = {lead & 0x0FU, 3};
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no encoded surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        decoded = {lead & 0x07U, 4};
        low = lead == 0xF0 ? 0x90 : 0x80;  // no overlong forms
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
    } else {
        return {};
    }
    if (at + decoded.length > bytes.size()) {
        return {};
    }
    for (std::size_t k = 1; k < decoded.length; ++k) {
        const unsigned char next = byteAt(at + k);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
            return {};
        }
        decoded.value = (decoded.value << 6U) | (next & 0x3FU);
    }
    return decoded;
}

void appendCodePoint(char32_t value, std::string& out) {
    if (value < 0x80) {
        out.push_back(static_cast<char>(value));
        return;
    }
    const int continuationBytes = value < 0x800 ? 1 : value < 0x10000 ? 2 : 3;
    constexpr std::array<unsigned char, 4> leads{0x00, 0xC0, 0xE0, 0xF0};
    out.push_back(static_cast<char>(leads.at(static_cast<std::size_t>(continuationBytes)) |
                                    (value >> (6U * static_cast<unsigned>(continuationBytes)))));
    for (int k = continuationBytes - 1; k >= 0; --k) {
        out.push_back(
            static_cast<char>(0x80U | ((value >> (6U * static_cast<unsigned>(k))) & 0x3FU)));
    }
}

char foldAscii(char character) noexcept {
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a')
                                                : character;
}

} // namespace

zvpc_status takeUtf8(const char* text, std::string& out) {
    const std::string_view bytes(text);
    if (bytes.size() > ZVPC_TEXT_MAX) {
        return ZVPC_ERROR_TEXT_TOO_LONG;
    }
    for (std::size_t i = 0; i < bytes.size();) {
        const auto decoded = decodeAt(bytes, i);
        if (decoded.length == 0) {
            return ZVPC_ERROR_INVALID_UTF8;
        }
        i += decoded.length;
    }
    out.assign(bytes);
    return ZVPC_OK;
}

zvpc_status takeUtf16(const zvpc_char16* text, std::string& out) {
    std::size_t length = 0;
    while (text[length] != 0) {
        if (++length > ZVPC_TEXT_MAX) {
            return ZVPC_ERROR_TEXT_TOO_LONG;
        }
    }
    out.clear();
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        char32_t value = static_cast<char16_t>(text[i]);
        if (value >= 0xD800 && value <= 0xDBFF && i + 1 < length &&
            static_cast<char16_t>(text[i + 1]) >= 0xDC00 &&
            static_cast<char16_t>(text[i + 1]) <= 0xDFFF) {
            value = 0x10000 + ((value - 0xD800) << 10U) +
                    (static_cast<char16_t>(text[i + 1]) - 0xDC00U);
            ++i;
        } else if (value >= 0xD800 && value <= 0xDFFF) {
            return ZVPC_ERROR_INVALID_UTF16;
        }
        appendCodePoint(value, out);
    }
    return ZVPC_OK;
}

void appendUtf16(std::string_view utf8, std::u16string& out) {
    for (std::size_t i = 0; i < utf8.size();) {
        const auto decoded = decodeAt(utf8, i);
        if (decoded.length == 0) {
            out.push_back(static_cast<char16_t>(0xDC00U + static_cast<unsigned char>(utf8[i])));
            ++i;
            continue;
        }
        if (decoded.value >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800U + ((decoded.value - 0x10000U) >> 10U)));
            out.push_back(static_cast<char16_t>(0xDC00U + ((decoded.value - 0x10000U) & 0x3FFU)));
        } else {
            out.push_back(static_cast<char16_t>(decoded.value));
        }
        i += decoded.length;
    }
}

void appendUtf8(std::u16string_view utf16, std::string& out) {
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t value = utf16[i];
        if (value >= 0xD800 && value <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            value = 0x10000 + ((value - 0xD800) << 10U) + (utf16[i + 1] - 0xDC00U);
            ++i;
        } else if (value >= 0xD800 && value <= 0xDFFF) {
            value = 0xFFFD;
        }
        appendCodePoint(value, out);
    }
}

std::size_t utf16Length(std::string_view utf8) noexcept {
    std::size_t length = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto decoded = decodeAt(utf8, i);
        length += decoded.value >= 0x10000 ? 2 : 1;
        i += decoded.length == 0 ? 1 : decoded.length;
    }
    return length;
}

bool equalsIgnoringAsciiCase(std::string_view left, std::string_view right) noexcept {
    return left.size() == right.size() && startsWithIgnoringAsciiCase(left, right);
}

bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) noexcept {
    if (prefix.size() > text.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (foldAscii(text[i]) != foldAscii(prefix[i])) {
            return false;
        }
    }
    return true;
}

} // namespace zv::processcontrol
