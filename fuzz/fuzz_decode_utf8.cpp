// Any bytes: decoding never writes past the buffer, and encoding the result again (each lone
// surrogate 0xDC00 + b back to the byte b) gives back exactly the bytes, so no two names decode
// alike.

#include "procfs.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace procfs = install::platformutil::procfs;

namespace {

std::string encode(const wchar_t* text) {
    std::string bytes;
    for (; *text != L'\0'; ++text) {
        const auto value = static_cast<char32_t>(*text);
        if (value >= 0xDC80 && value <= 0xDCFF) {
            bytes.push_back(static_cast<char>(value - 0xDC00));
        } else if (value < 0x80) {
            bytes.push_back(static_cast<char>(value));
        } else if (value < 0x800) {
            bytes.push_back(static_cast<char>(0xC0 | (value >> 6U)));
            bytes.push_back(static_cast<char>(0x80 | (value & 0x3FU)));
        } else if (value < 0x10000) {
            if (value >= 0xD800 && value <= 0xDFFF) {
                std::abort(); // a surrogate that is no escaped byte
            }
            bytes.push_back(static_cast<char>(0xE0 | (value >> 12U)));
            bytes.push_back(static_cast<char>(0x80 | ((value >> 6U) & 0x3FU)));
            bytes.push_back(static_cast<char>(0x80 | (value & 0x3FU)));
        } else {
            bytes.push_back(static_cast<char>(0xF0 | (value >> 18U)));
            bytes.push_back(static_cast<char>(0x80 | ((value >> 12U) & 0x3FU)));
            bytes.push_back(static_cast<char>(0x80 | ((value >> 6U) & 0x3FU)));
            bytes.push_back(static_cast<char>(0x80 | (value & 0x3FU)));
        }
    }
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.find('\0') != std::string_view::npos) {
        return 0; // names never hold NUL
    }
    std::array<wchar_t, install::platformutil::MAX_PATH + 1> out{};
    out.back() = L'!'; // must survive: nothing is written past the capacity
    if (procfs::decodeUtf8(bytes, out.data(), install::platformutil::MAX_PATH)) {
        if (encode(out.data()) != bytes) {
            std::abort();
        }
    } else if (size < install::platformutil::MAX_PATH) {
        std::abort(); // every character takes at least one byte, so this must have fitted
    }
    if (out.back() != L'!') {
        std::abort();
    }
    return 0;
}
