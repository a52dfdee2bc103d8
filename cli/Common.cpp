#include "Common.h"

#include "Program.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <utility>
#include <vector>

namespace zvrpf::cli {

// Decodes one character a round and gives up on the first bad byte, so a caller gets the whole
// text or nothing. Empty text gives an empty string, not a failure.
std::optional<std::u16string> utf16FromUtf8(std::string_view text) {
    std::u16string result;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Length 0 marks a byte that cannot begin a character: 0x80 to 0xBF are continuation
        // bytes, 0xC0 and 0xC1 could begin only overlong forms, and from 0xF5 on the value would
        // pass U+10FFFF.
        const std::size_t length = lead < 0x80   ? 1
                                   : lead < 0xC2 ? 0
                                   : lead < 0xE0 ? 2
                                   : lead < 0xF0 ? 3
                                   : lead < 0xF5 ? 4
                                                 : 0;
        // A sequence cut off by the end of the text is refused here, which also keeps text[i + k]
        // below in range.
        if (length == 0 || i + length > text.size()) {
            return std::nullopt;
        }
        // The mask keeps the lead byte's payload: 0x1F for length 2, 0x0F for 3, 0x07 for 4. For
        // E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
        char32_t value = length == 1 ? lead : lead & (0x7FU >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0U) != 0x80) {
                return std::nullopt;
            }
            value = (value << 6U) | (next & 0x3FU);
        }
        // Indexed by length: the least value that needs that many bytes. E0 80 80 decodes to 0,
        // below 0x800, and is refused as overlong.
        constexpr std::array<char32_t, 5> smallest{0, 0, 0x80, 0x800, 0x10000};
        if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return std::nullopt;
        }
        // Values past 16 bits become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper
        // bits give D83D and whose low ten bits give DE00.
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

std::string utf8FromUtf16(std::u16string_view text) {
    std::string result;
    // Writes the lead byte with its length marker and the top bits, then six bits for each
    // continuation byte, highest first: 0x20AC with 2 gives E2 82 AC.
    const auto put = [&result](char32_t value, int continuationBytes) {
        static constexpr std::array<unsigned char, 4> leads{0x00, 0xC0, 0xE0, 0xF0};
        result.push_back(static_cast<char>(leads.at(static_cast<std::size_t>(continuationBytes)) |
                                           (value >> (6 * continuationBytes))));
        for (int k = continuationBytes - 1; k >= 0; --k) {
            result.push_back(static_cast<char>(0x80 | ((value >> (6 * k)) & 0x3F)));
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t value = text[i];
        // A high surrogate counts only with a low one right after it; the length test comes first,
        // so that a high surrogate at the end does not read past the text.
        if (value >= 0xD800 && value <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // The reverse of the split in utf16FromUtf8: D83D DE00 gives 0x10000 + 0xF400 + 0x200
            // = 0x1F600.
            value = 0x10000 + ((value - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (value >= 0xD800 && value <= 0xDFFF) {
            value = 0xFFFD;
        }
        put(value, value < 0x80 ? 0 : value < 0x800 ? 1 : value < 0x10000 ? 2 : 3);
    }
    return result;
}

std::basic_string<zvpc_char16> toUnits(std::u16string_view text) {
    return {text.begin(), text.end()};
}

// Every name, and the folder if given, must have its UTF-16 form, as invalidText checks. The
// selector points into this object's own strings, so it is good only as long as the object lives.
Selector::Selector(const std::vector<const Argument*>& names, const Argument* folder,
                   std::uint32_t flags) {
    selector.size = sizeof selector;
    selector.flags = flags;
    nameUnits.reserve(names.size());
    for (const auto* name : names) {
        nameUnits.push_back(toUnits(*name->name));
    }
    // Pointers are taken only once all names are stored: a short string may keep its text inside
    // the string object, which would move if nameUnits grew.
    for (const auto& units : nameUnits) {
        namePointers.push_back(units.c_str());
    }
    selector.names = namePointers.data();
    selector.name_count = static_cast<std::uint32_t>(namePointers.size());
    if (folder != nullptr) {
        folderUnits = toUnits(*folder->name);
        selector.folder = folderUnits.c_str();
    }
}

std::optional<std::size_t> Selector::nameOf(const zvpc_char16* processName,
                                            std::size_t from) const {
#if defined(_WIN32)
    constexpr bool alwaysIgnoresCase = true;
#else
    constexpr bool alwaysIgnoresCase = false;
#endif
    const bool ignoreCase = alwaysIgnoresCase || (selector.flags & ZVPC_IGNORE_CASE) != 0;
    const auto fold = [ignoreCase](zvpc_char16 unit) {
        return ignoreCase && unit >= u'A' && unit <= u'Z'
                   ? static_cast<zvpc_char16>(unit - u'A' + u'a')
                   : unit;
    };
    const std::basic_string_view<zvpc_char16> name(processName);
    for (std::size_t i = from; i < nameUnits.size(); ++i) {
        const auto& wanted = nameUnits[i];
        if (wanted.size() == name.size() && std::equal(wanted.begin(), wanted.end(), name.begin(),
                                                       [&](zvpc_char16 left, zvpc_char16 right) {
                                                           return fold(left) == fold(right);
                                                       })) {
            return i;
        }
    }
    return std::nullopt;
}

// Words the statuses that call for advice on this program's options or that name the folder, and
// leaves the rest to the library. Without a folder, the two folder statuses also get the library's
// text.
std::string statusText(zvpc_status status, const Argument* folder) {
    if (status == ZVPC_ERROR_BROAD_FOLDER && folder != nullptr) {
        return "refusing the folder '" + folder->text +
               "': it is a file-system root or holds the system's or the users' top folders, "
               "so every program there would be reached; pass --allow-broad if that is meant";
    }
    // The names that the library alone refuses: the others have been named by invalidText.
    if (status == ZVPC_ERROR_NOT_A_FILE_NAME) {
        return "a NAME is not an executable's file name: give its whole file name (on Windows "
               "with its extension, such as .exe), or the program's folder with --under DIR or "
               "--using DIR";
    }
    if (status == ZVPC_ERROR_FOLDER_NOT_FOUND && folder != nullptr) {
        return "the folder '" + folder->text + "' does not exist or is not a folder";
    }
    // The library's sentences, in the programs' own style.
    std::string message = zvpc_status_message(status);
    // A sentence such as "Out of memory." becomes "out of memory", so that it can follow a program
    // name and colon.
    if (!message.empty() && message.front() >= 'A' && message.front() <= 'Z') {
        message.front() = static_cast<char>(message.front() - 'A' + 'a');
    }
    if (!message.empty() && message.back() == '.') {
        message.pop_back();
    }
    return message;
}

std::vector<std::string> usesWords(std::uint32_t uses) {
    std::vector<std::string> words;
    // The order here is the order of the output. Bits without an entry are passed over.
    for (const auto& [flag, word] :
         {std::pair{ZVPC_USES_EXECUTABLE, "exe"}, std::pair{ZVPC_USES_MODULE, "module"},
          std::pair{ZVPC_USES_FILE, "file"}, std::pair{ZVPC_USES_WORKING_FOLDER, "cwd"},
          std::pair{ZVPC_USES_ROOT, "root"}}) {
        if ((uses & flag) != 0) {
            words.emplace_back(word);
        }
    }
    return words;
}

std::string usesText(std::uint32_t uses) {
    std::string text;
    for (const auto& word : usesWords(uses)) {
        text += text.empty() ? "" : ",";
        text += word;
    }
    return text;
}

void noteUnread(std::string_view program, const Unread& unread) {
    const auto processes = [](std::uint32_t count) {
        return std::to_string(count) + (count == 1 ? " process" : " processes");
    };
    if (unread.users > 0) {
        std::cerr << program << ": " << processes(unread.users)
                  << " left out: their user could not be read\n";
    }
    if (unread.paths > 0) {
        std::cerr << program << ": " << processes(unread.paths)
                  << " could not be checked: their executable could not be read, and the "
                     "folder's files could not vouch for them (run with more rights, or leave "
                     "other users' processes out with --same-user)\n";
    }
    if (unread.uninspected > 0) {
        std::cerr << program << ": " << processes(unread.uninspected)
                  << (unread.outdated ? " could not be inspected for outdated files"
                                      : " could not be inspected for their use of the folder");
        if (!unread.uninspectedPids.empty()) {
            std::cerr << " (PID";
            for (std::size_t i = 0; i < unread.uninspectedPids.size(); ++i) {
                std::cerr << (i == 0 ? " " : ", ") << unread.uninspectedPids[i];
            }
            std::cerr << ")";
        }
        std::cerr << "; run with more rights, or leave other users' processes out with "
                     "--same-user\n";
    }
    // Enough to act on; a tree held everywhere says as much in its count.
    constexpr std::size_t namedFiles = 20;
    for (std::size_t i = 0; i < unread.heldFiles.size() && i < namedFiles; ++i) {
        std::cerr << program << ": held by a process that none could see, or not to be asked: "
                  << column(unread.heldFiles[i]) << "\n";
    }
    if (unread.heldFiles.size() > namedFiles) {
        std::cerr << program << ": and " << unread.heldFiles.size() - namedFiles
                  << " more files of the folder\n";
    }
}

std::string column(std::string_view text) {
    static constexpr std::string_view hex = "0123456789abcdef";
#if defined(_WIN32)
    // The path separator, which no file name holds.
    constexpr bool escapesBackslash = false;
#else
    // Escaping the backslash itself keeps a name that holds a backslash and a t apart from one
    // that holds a real tab.
    constexpr bool escapesBackslash = true;
#endif
    std::string escaped;
    escaped.reserve(text.size());
    for (const char character : text) {
        // Where char is signed, bytes from 0x80 on would be negative and pass for control
        // characters; as unsigned they reach the last branch, and UTF-8 text stays readable.
        const auto byte = static_cast<unsigned char>(character);
        if (character == '\\' && escapesBackslash) {
            escaped += "\\\\";
        } else if (character == '\t') {
            escaped += "\\t";
        } else if (character == '\n') {
            escaped += "\\n";
        } else if (byte < 0x20 || byte == 0x7F) {
            // The escape character, byte 0x1B, comes out as \x1b, so a file name cannot steer the
            // terminal.
            escaped += "\\x";
            escaped.push_back(hex[byte >> 4U]);
            escaped.push_back(hex[byte & 0xFU]);
        } else {
            escaped.push_back(character);
        }
    }
    return escaped;
}

namespace {

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr std::string_view hex = "0123456789abcdef";
    out.push_back('"');
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        if (character == '"' || character == '\\') {
            out.push_back('\\');
            out.push_back(character);
        } else if (byte < 0x20) {
            out += "\\u00";
            out.push_back(hex[byte >> 4U]);
            out.push_back(hex[byte & 0xFU]);
        } else {
            out.push_back(character);
        }
    }
    out.push_back('"');
}

} // namespace

void JsonLine::key(std::string_view name) {
    // fields starts as the opening brace alone, so a size above 1 means that a field is there and
    // a comma is due.
    if (fields.size() > 1) {
        fields.push_back(',');
    }
    appendJsonString(fields, name);
    fields.push_back(':');
}

// Like the other adders, returns the object itself so that calls can be chained. Names are not
// compared, so adding one twice writes it twice.
JsonLine& JsonLine::text(std::string_view name, std::string_view value) {
    key(name);
    appendJsonString(fields, value);
    return *this;
}

JsonLine& JsonLine::number(std::string_view name, std::uint64_t value) {
    key(name);
    fields += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::flag(std::string_view name, bool value) {
    key(name);
    fields += value ? "true" : "false";
    return *this;
}

// An empty list is written as [], so the field is there either way.
JsonLine& JsonLine::texts(std::string_view name, const std::vector<std::string>& values) {
    key(name);
    fields.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            fields.push_back(',');
        }
        appendJsonString(fields, values[i]);
    }
    fields.push_back(']');
    return *this;
}

bool outputWritten(std::string_view program) {
    // Output may still sit in the buffer, and a full disk would show only when it is written. The
    // stream also remembers earlier failures, so one call after the last output covers them all.
    std::cout.flush();
    if (std::cout) {
        return true;
    }
    std::cerr << program << ": write error on standard output\n";
    return false;
}

// Names the system's failures and takes any other status for the caller's, so ask only about a
// status that is an error.
bool isInputError(zvpc_status status) {
    return status != ZVPC_ERROR_OUT_OF_MEMORY && status != ZVPC_ERROR_PROCESS_LIST &&
           status != ZVPC_ERROR_OUT_OF_DESCRIPTORS;
}

// Returns the message for the first problem found, or nothing when all may go on to Selector.
// Names are counted from 1 in messages, since an empty or undecodable one cannot be quoted.
std::optional<std::string> invalidText(const std::vector<const Argument*>& names,
                                       const Argument* folder) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!names[i]->name) {
            return "process name " + std::to_string(i + 1) + " is not valid UTF-8";
        }
        const auto& text = names[i]->text;
        if (text.empty()) {
            return "process name " + std::to_string(i + 1) + " is empty";
        }
        // A program is known by its executable's file name alone: a path or a pattern would
        // match nothing, and "not running" would be a false all-clear.
#if defined(_WIN32)
        constexpr std::string_view separators = "/\\";
#else
        // A backslash is a file name's own on POSIX.
        constexpr std::string_view separators = "/";
#endif
        if (text.find_first_of(separators) != std::string::npos) {
            return "'" + text +
                   "' is a path; give the executable's file name alone, or its folder with "
                   "--under DIR or --using DIR";
        }
        if (text.find_first_of("*?") != std::string::npos) {
            return "'" + text +
                   "' holds a wildcard; give the executable's whole file name, or choose "
                   "programs by folder with --under DIR";
        }
    }
    if (folder != nullptr && !folder->name) {
        return std::string("the folder is not valid UTF-8");
    }
    return std::nullopt;
}

// text must not be null: the loop reads units until it meets the terminator.
std::string utf8FromUnits(const zvpc_char16* text) {
    std::u16string units;
    for (; *text != 0; ++text) {
        units.push_back(static_cast<char16_t>(*text));
    }
    return utf8FromUtf16(units);
}

// A missing value and "--name=" both return an empty string; only error tells them apart, so check
// it before using the value.
std::optional<std::string> optionValue(const std::vector<Argument>& arguments, std::size_t& i,
                                       std::string_view name, std::string& error) {
    const std::string_view argument = arguments[i].text;
    // Requiring the equals sign right after the name keeps "--names=1" from being taken for
    // "--name".
    if (argument.size() > name.size() && argument.substr(0, name.size()) == name &&
        argument[name.size()] == '=') {
        return std::string(argument.substr(name.size() + 1));
    }
    if (argument != name) {
        return std::nullopt;
    }
    if (i + 1 == arguments.size()) {
        error = std::string(name) + " needs a value";
        return std::string();
    }
    // i ends on the value itself, so the caller still has to step once to reach the next argument.
    return arguments[++i].text;
}

bool takeSelectionOption(const std::vector<Argument>& arguments, std::size_t& i,
                         const Argument*& folder, std::uint32_t& flags, std::string& error,
                         Argument& joinedFolder) {
    const std::string_view argument = arguments[i].text;
    if (argument == "--tree") {
        flags |= ZVPC_TREE;
        return true;
    }
    if (argument == "--same-user") {
        flags |= ZVPC_SAME_USER;
        return true;
    }
    if (argument == "--allow-broad") {
        flags |= ZVPC_ALLOW_BROAD;
        return true;
    }
    if (argument == "-i" || argument == "--ignore-case") {
        flags |= ZVPC_IGNORE_CASE;
        return true;
    }
    for (const std::string_view option : {"--under", "--using"}) {
        const bool joined = argument.size() > option.size() &&
                            argument.substr(0, option.size() + 1) == std::string(option) + "=";
        if (argument != option && !joined) {
            continue;
        }
        if (folder != nullptr) {
            error = "give one folder, with --under or with --using";
        } else if (joined) {
            // The option's ASCII is as long in UTF-16 as in UTF-8.
            const auto& whole = arguments[i].name;
            joinedFolder = {std::string(argument.substr(option.size() + 1)),
                            whole ? std::optional(whole->substr(option.size() + 1)) : std::nullopt};
            folder = &joinedFolder;
        } else if (++i == arguments.size()) {
            error = std::string(option) + " needs a folder";
        } else {
            folder = &arguments[i];
        }
        flags |= option == "--using" ? ZVPC_USING_FOLDER : 0U;
        return true;
    }
    return false;
}

std::optional<double> parseSeconds(const std::string& text, double maxSeconds) {
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // strtod must have used up the whole text, so "5s" is refused. Empty text needs its own test,
    // as its end would match too. The finite test catches "inf", "nan" and overflow such as 1e999;
    // a NaN would slip through both range comparisons.
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(seconds) ||
        seconds < 0 || seconds > maxSeconds) {
        return std::nullopt;
    }
    return seconds;
}

} // namespace zvrpf::cli
