// Any /proc/PID/stat text: a parsed name lies between a '(' and the last ')' of the text.

#include "procfs.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    install::platformutil::procfs::StatFields fields;
    if (!install::platformutil::procfs::parseStat(text, fields)) {
        return 0;
    }
    const auto begin = static_cast<std::size_t>(fields.name.data() - text.data());
    const auto end = begin + fields.name.size();
    if (begin == 0 || end >= size || text[begin - 1] != '(' || text[end] != ')' ||
        text.find('(') != begin - 1 || text.find(')', end + 1) != std::string_view::npos) {
        std::abort();
    }
    return 0;
}
