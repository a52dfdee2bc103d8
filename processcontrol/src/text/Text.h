#pragma once

// Text as the C interface takes and gives it. Inside, every name and path is UTF-8.

#include <cstddef>
#include <string>
#include <string_view>
#include <zv/processcontrol.h>

namespace zv::processcontrol {

// Copies NUL-terminated UTF-8 into out, refusing text that is not valid UTF-8 (overlong forms,
// encoded surrogates, values past U+10FFFF) or longer than ZVPC_TEXT_MAX bytes.
zvpc_status takeUtf8(const char* text, std::string& out);

// Converts NUL-terminated UTF-16 into UTF-8, refusing lone surrogates and text longer than
// ZVPC_TEXT_MAX code units.
zvpc_status takeUtf16(const zvpc_char16* text, std::string& out);

// Appends UTF-8 as UTF-16. A byte that is not part of valid UTF-8 becomes the lone surrogate
// U+DC00 + byte, as the detector shows such names, so that it never equals valid text.
void appendUtf16(std::string_view utf8, std::u16string& out);

// Appends UTF-16 as UTF-8; a lone surrogate becomes U+FFFD.
void appendUtf8(std::u16string_view utf16, std::string& out);

// The length that text would have in UTF-16 code units, decoded as appendUtf16 decodes it.
std::size_t utf16Length(std::string_view utf8) noexcept;

// Equal, or a prefix, when only the ASCII letters A-Z and a-z fold together.
bool equalsIgnoringAsciiCase(std::string_view left, std::string_view right) noexcept;
bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) noexcept;

} // namespace zv::processcontrol
