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

std::string utf8FromUtf16(std::u16string_view text) {
    std::string result;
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
        if (value >= 0xD800 && value <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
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

Selector::Selector(const std::vector<const Argument*>& names, const Argument* folder,
                   std::uint32_t flags) {
    selector.size = sizeof selector;
    selector.flags = flags;
    nameUnits.reserve(names.size());
    for (const auto* name : names) {
        nameUnits.push_back(toUnits(*name->name));
    }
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

std::optional<std::size_t> Selector::nameOf(const zvpc_char16* processName) const {
    const auto fold = [](zvpc_char16 unit) {
        return unit >= u'A' && unit <= u'Z' ? static_cast<zvpc_char16>(unit - u'A' + u'a') : unit;
    };
    const std::basic_string_view<zvpc_char16> name(processName);
    for (std::size_t i = 0; i < nameUnits.size(); ++i) {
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

std::string statusText(zvpc_status status, const Argument* folder) {
    if (status == ZVPC_ERROR_BROAD_FOLDER && folder != nullptr) {
        return "refusing the folder '" + folder->text +
               "': it is a file-system root or holds the system's or the users' top folders, "
               "so every program there would be reached; pass --allow-broad if that is meant";
    }
    if (status == ZVPC_ERROR_FOLDER_NOT_FOUND && folder != nullptr) {
        return "the folder '" + folder->text + "' does not exist or is not a folder";
    }
    return zvpc_status_message(status);
}

std::string usesText(std::uint32_t uses) {
    std::string text;
    for (const auto& [flag, word] :
         {std::pair{ZVPC_USES_EXECUTABLE, "exe"}, std::pair{ZVPC_USES_MODULE, "module"},
          std::pair{ZVPC_USES_FILE, "file"}, std::pair{ZVPC_USES_WORKING_FOLDER, "cwd"},
          std::pair{ZVPC_USES_ROOT, "root"}}) {
        if ((uses & flag) != 0) {
            text += text.empty() ? "" : ",";
            text += word;
        }
    }
    return text;
}

void noteUnread(std::string_view program, std::uint32_t unreadableUsers,
                std::uint32_t uninspected) {
    if (unreadableUsers > 0) {
        std::cerr << program << ": " << unreadableUsers
                  << " processes were left out: their user could not be read\n";
    }
    if (uninspected > 0) {
        std::cerr << program << ": " << uninspected
                  << " processes could not be inspected for their use of the folder\n";
    }
}

bool isInputError(zvpc_status status) {
    return status != ZVPC_ERROR_OUT_OF_MEMORY && status != ZVPC_ERROR_PROCESS_LIST &&
           status != ZVPC_ERROR_OUT_OF_DESCRIPTORS;
}

std::optional<std::string> invalidText(const std::vector<const Argument*>& names,
                                       const Argument* folder) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!names[i]->name) {
            return "process name " + std::to_string(i + 1) + " is not valid UTF-8";
        }
    }
    if (folder != nullptr && !folder->name) {
        return std::string("the folder is not valid UTF-8");
    }
    return std::nullopt;
}

std::string utf8FromUnits(const zvpc_char16* text) {
    std::u16string units;
    for (; *text != 0; ++text) {
        units.push_back(static_cast<char16_t>(*text));
    }
    return utf8FromUtf16(units);
}

bool takeSelectionOption(const std::vector<Argument>& arguments, std::size_t& i,
                         const Argument*& folder, std::uint32_t& flags, std::string& error) {
    const std::string_view argument = arguments[i].text;
    if (argument == "--tree") {
        flags |= ZVPC_TREE;
    } else if (argument == "--same-user") {
        flags |= ZVPC_SAME_USER;
    } else if (argument == "--allow-broad") {
        flags |= ZVPC_ALLOW_BROAD;
    } else if (argument == "--under" || argument == "--using") {
        if (++i == arguments.size()) {
            error = std::string(argument) + " needs a folder";
        } else if (folder != nullptr) {
            error = "give one folder, with --under or with --using";
        } else {
            folder = &arguments[i];
            flags |= argument == "--using" ? ZVPC_USING_FOLDER : 0U;
        }
    } else {
        return false;
    }
    return true;
}

std::optional<double> parseSeconds(const std::string& text, double maxSeconds) {
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(seconds) ||
        seconds < 0 || seconds > maxSeconds) {
        return std::nullopt;
    }
    return seconds;
}

} // namespace zvrpf::cli
