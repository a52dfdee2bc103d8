#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zv::processcontrol {

// The calling process and its ancestors, each with its start time, which the platforms fill
// from the caller upwards, then the same for each process the selection spares. A parent must have
// started no later than its child, or the chain stops: an orphan keeps the ID of a parent that has
// gone, and that ID may since belong to a newer process. It has no fixed depth: an ancestor left
// out could be signalled.
class CallerChain {
public:
    // Throws std::bad_alloc when memory runs out.
    CallerChain() { links.reserve(typicalDepth); }

    // Adds the parent of the last process added (the caller itself first); false, adding
    // nothing, when this process started after that child or is in the chain already. Throws
    // std::bad_alloc when memory runs out.
    bool extend(std::uint32_t pid, std::uint64_t startTime) {
        if ((!links.empty() && startTime > links.back().startTime) || contains(pid, startTime)) {
            return false;
        }
        links.push_back({pid, startTime});
        return true;
    }

    // Begins another chain at a process spared as the caller is, whose parents extend it; false,
    // adding nothing, when it is in the chain already. Throws std::bad_alloc when memory runs out.
    bool branch(std::uint32_t pid, std::uint64_t startTime) {
        if (contains(pid, startTime)) {
            return false;
        }
        links.push_back({pid, startTime});
        return true;
    }

    [[nodiscard]] bool contains(std::uint32_t pid, std::uint64_t startTime) const noexcept {
        return std::any_of(links.begin(), links.end(), [&](const Link& link) {
            return link.pid == pid && link.startTime == startTime;
        });
    }

private:
    struct Link {
        std::uint32_t pid = 0;
        std::uint64_t startTime = 0;
    };
    // Deeper than most real chains, so that one allocation serves.
    static constexpr std::size_t typicalDepth = 32;
    std::vector<Link> links;
};

} // namespace zv::processcontrol
