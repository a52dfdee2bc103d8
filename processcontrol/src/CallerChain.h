#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace zv::processcontrol {

// The calling process and its ancestors, each with its start time, which the platforms fill
// from the caller upwards. A parent must have started no later than its child, or the chain
// stops: an orphan keeps the ID of a parent that has gone, and that ID may since belong to a
// newer process.
class CallerChain {
public:
    // Adds the parent of the last process added (the caller itself first); false, adding
    // nothing, when the chain is full or this process started after that child.
    bool extend(std::uint32_t pid, std::uint64_t startTime) noexcept {
        if (count == links.size() || (count > 0 && startTime > links[count - 1].startTime)) {
            return false;
        }
        links[count++] = {pid, startTime};
        return true;
    }

    [[nodiscard]] bool contains(std::uint32_t pid, std::uint64_t startTime) const noexcept {
        return std::any_of(
            links.begin(), links.begin() + static_cast<std::ptrdiff_t>(count),
            [&](const Link& link) { return link.pid == pid && link.startTime == startTime; });
    }

private:
    struct Link {
        std::uint32_t pid = 0;
        std::uint64_t startTime = 0;
    };
    // Deeper than any real chain of parents.
    std::array<Link, 64> links{};
    std::size_t count = 0;
};

} // namespace zv::processcontrol
