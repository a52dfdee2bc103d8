#pragma once

// What both programs need: text conversion and option values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <zv/processcontrol.h>

namespace zvrpf::cli {

// Strict UTF-8 to UTF-16: overlong forms, encoded surrogates and values past U+10FFFF are
// refused rather than guessed at.
std::optional<std::u16string> utf16FromUtf8(std::string_view text);

// For messages and output only; a lone surrogate shows as U+FFFD.
std::string utf8FromUtf16(std::u16string_view text);

// The same text as the process-control library's UTF-16 functions take it.
std::basic_string<zvpc_char16> toUnits(std::u16string_view text);

// A selector for the process-control library's UTF-16 functions, owning its text. A null name
// or folder leaves that test out.
class Selector {
public:
    Selector(const std::u16string* name, const std::u16string* folder, std::uint32_t flags);
    Selector(const Selector&) = delete;
    Selector& operator=(const Selector&) = delete;
    Selector(Selector&&) = delete;
    Selector& operator=(Selector&&) = delete;
    ~Selector() = default;

    [[nodiscard]] const zvpc_selector_w* get() const { return &selector; }

private:
    std::basic_string<zvpc_char16> nameUnits;
    std::basic_string<zvpc_char16> folderUnits;
    zvpc_selector_w selector{sizeof(zvpc_selector_w), 0, nullptr, nullptr};
};

// NUL-terminated text from the process-control library's UTF-16 functions, as UTF-8.
std::string utf8FromUnits(const zvpc_char16* text);

// A number of seconds from 0 to maxSeconds, or nothing when text is not one.
std::optional<double> parseSeconds(const std::string& text, double maxSeconds);

} // namespace zvrpf::cli
