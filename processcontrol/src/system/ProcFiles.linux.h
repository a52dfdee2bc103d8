#pragma once

// Reading a process's files below /proc by path, for what is read once per process rather than
// in the walk, where the procfs layer's descriptor-relative reads serve.

#include <fcntl.h>
#include <procfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::processcontrol {

// "/proc/PID/leaf".
inline std::string procPath(std::uint32_t pid, std::string_view leaf) {
    std::array<char, 16> digits{};
    auto* const end = std::to_chars(digits.data(), digits.data() + digits.size(), pid).ptr;
    std::string path = "/proc/";
    path.append(digits.data(), end).append("/").append(leaf);
    return path;
}

// The whole file, however long; false when any read fails.
inline bool readWhole(const std::string& path, std::string& out) {
    const install::platformutil::procfs::FileDescriptor file(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.isOpen()) {
        return false;
    }
    out.clear();
    constexpr std::size_t chunk = 16384;
    bool complete = false;
    for (;;) {
        const auto used = out.size();
        out.resize(used + chunk);
        const auto count = ::read(file.get(), out.data() + used, chunk);
        if (count < 0 && errno == EINTR) {
            out.resize(used);
            continue;
        }
        out.resize(used + static_cast<std::size_t>(count > 0 ? count : 0));
        if (count <= 0) {
            complete = count == 0;
            break;
        }
    }
    return complete;
}

// The text after "Key:" and its blanks on the key's line of /proc/PID/status, or nothing.
inline std::optional<std::string_view> statusValue(std::string_view status, std::string_view key) {
    for (std::size_t at = 0; at < status.size();) {
        const auto end = std::min(status.find('\n', at), status.size());
        auto line = status.substr(at, end - at);
        at = end + 1;
        if (line.substr(0, key.size()) == key) {
            line.remove_prefix(std::min(line.find_first_not_of(" \t", key.size()), line.size()));
            return line;
        }
    }
    return std::nullopt;
}

// The numbers of the "Key:" line of /proc/PID/status; false when it has no such line.
inline bool statusNumbers(std::string_view status, std::string_view key,
                          std::vector<unsigned long>& out) {
    out.clear();
    auto line = statusValue(status, key);
    if (!line) {
        return false;
    }
    while (!line->empty()) {
        const auto digit = line->find_first_of("0123456789");
        if (digit == std::string_view::npos) {
            break;
        }
        line->remove_prefix(digit);
        unsigned long value = 0;
        const auto parsed = std::from_chars(line->data(), line->data() + line->size(), value);
        out.push_back(value);
        line->remove_prefix(static_cast<std::size_t>(parsed.ptr - line->data()));
    }
    return true;
}

// The start time of a process, which tells it apart from a later one with the same ID.
inline bool startTimeOf(std::uint32_t pid, std::uint64_t& startTime) {
    std::string text;
    install::platformutil::procfs::StatFields fields;
    if (!readWhole(procPath(pid, "stat"), text) ||
        !install::platformutil::procfs::parseStat(text, fields)) {
        return false;
    }
    startTime = fields.startTime;
    return true;
}

} // namespace zv::processcontrol
