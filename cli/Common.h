#pragma once

// What both programs need: text conversion and option values.

#include "Program.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zv/processcontrol.h>

namespace zvrpf::cli {

// Strict UTF-8 to UTF-16: overlong forms, encoded surrogates and values past U+10FFFF are
// refused rather than guessed at.
std::optional<std::u16string> utf16FromUtf8(std::string_view text);

// For messages and output only; a lone surrogate shows as U+FFFD.
std::string utf8FromUtf16(std::u16string_view text);

// The same text as the process-control library's UTF-16 functions take it.
std::basic_string<zvpc_char16> toUnits(std::u16string_view text);

// A selector for the process-control library's UTF-16 functions, owning its text: every NAME,
// and the folder when not null.
class Selector {
public:
    Selector(const std::vector<const Argument*>& names, const Argument* folder,
             std::uint32_t flags);
    Selector(const Selector&) = delete;
    Selector& operator=(const Selector&) = delete;
    Selector(Selector&&) = delete;
    Selector& operator=(Selector&&) = delete;
    ~Selector() = default;

    [[nodiscard]] const zvpc_selector_w* get() const { return &selector; }

    // The index of the first NAME from index from on that a process's name is, compared as the
    // library compares it (ASCII letters in any case on Windows or with ZVPC_IGNORE_CASE), or
    // nothing.
    [[nodiscard]] std::optional<std::size_t> nameOf(const zvpc_char16* processName,
                                                    std::size_t from = 0) const;

private:
    std::vector<std::basic_string<zvpc_char16>> nameUnits;
    std::vector<const zvpc_char16*> namePointers;
    std::basic_string<zvpc_char16> folderUnits;
    zvpc_selector_w selector{};
};

// The message for a status that a call with this folder (or none) returned.
std::string statusText(zvpc_status status, const Argument* folder);

// The uses of a found process as --list prints them: "exe,module,file,cwd,root" or a part of
// it.
std::string usesText(std::uint32_t uses);

// What a walk could not look at, which stands in the way of a clean answer.
struct Unread {
    std::uint32_t users = 0;       // left out by --same-user: their user could not be read
    std::uint32_t paths = 0;       // left out of --under: their executable could not be read
    std::uint32_t uninspected = 0; // their use of --using's folder could not be read
    std::vector<std::uint32_t> uninspectedPids;
    // The folder's files that stand for a process none could see, or that kept those that could
    // not be inspected from being vouched for (UTF-8).
    std::vector<std::string> heldFiles;
    // They were asked for outdated files, not for their use of a folder.
    bool outdated = false;
};

// Says on standard error what was left out unread, if anything was, and how to see more.
void noteUnread(std::string_view program, const Unread& unread);

// A name or path as one column of a line: backslash (on POSIX, where a file name may hold one),
// tab, newline and the other control characters escaped, so that each process is one line of
// fixed columns.
std::string column(std::string_view text);

// One JSON object on a line of its own, as --json prints each process: fields in the order
// added, text as JSON strings.
class JsonLine {
public:
    JsonLine& text(std::string_view name, std::string_view value);
    JsonLine& number(std::string_view name, std::uint64_t value);
    JsonLine& flag(std::string_view name, bool value);
    JsonLine& texts(std::string_view name, const std::vector<std::string>& values);
    [[nodiscard]] std::string line() const { return fields + "}\n"; }

private:
    void key(std::string_view name);
    std::string fields = "{";
};

// The words of usesText, one each.
std::vector<std::string> usesWords(std::uint32_t uses);

// Flushes standard output; false, having said so on standard error, when writing it failed.
bool outputWritten(std::string_view program);

// Whether the status is about what the caller gave, not about what the system could do.
bool isInputError(zvpc_status status);

// NUL-terminated text from the process-control library's UTF-16 functions, as UTF-8.
std::string utf8FromUnits(const zvpc_char16* text);

// The value of an option that takes one, as "--name VALUE" or "--name=VALUE": moves i past it.
// Nothing when arguments[i] is not that option; error says what is wrong when its value is
// missing.
std::optional<std::string> optionValue(const std::vector<Argument>& arguments, std::size_t& i,
                                       std::string_view name, std::string& error);

// Takes arguments[i] when it is one of the selection options that both programs take: --tree,
// --same-user, --allow-broad, -i or --ignore-case, and --under or --using with its folder (also
// as --under=DIR), past
// which i moves. False when it is none of them; error, empty otherwise, says what is wrong with
// one that is. The folder given as --under=DIR is kept in joinedFolder.
bool takeSelectionOption(const std::vector<Argument>& arguments, std::size_t& i,
                         const Argument*& folder, std::uint32_t& flags, std::string& error,
                         Argument& joinedFolder);

// A number of seconds from 0 to maxSeconds, or nothing when text is not one.
std::optional<double> parseSeconds(const std::string& text, double maxSeconds);

} // namespace zvrpf::cli
