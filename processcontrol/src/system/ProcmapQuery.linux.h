#pragma once

// The binary query of /proc/PID/maps (Linux 6.11), which older kernel headers lack: it gives each
// mapping's device and inode, and its path only when asked, without writing every mapping out as
// text.

#include <sys/ioctl.h>

#include <cstdint>

namespace zv::processcontrol {

struct ProcmapQuery {
    std::uint64_t size;
    std::uint64_t queryFlags;
    std::uint64_t queryAddress;
    std::uint64_t vmaStart;
    std::uint64_t vmaEnd;
    std::uint64_t vmaFlags;
    std::uint64_t vmaPageSize;
    std::uint64_t vmaOffset;
    std::uint64_t inode;
    std::uint32_t deviceMajor;
    std::uint32_t deviceMinor;
    std::uint32_t vmaNameSize;
    std::uint32_t buildIdSize;
    std::uint64_t vmaNameAddress;
    std::uint64_t buildIdAddress;
};
static_assert(sizeof(ProcmapQuery) == 104);
// Query flags: only mappings that may be executed, that a file backs, and the one that covers
// the address or else the next.
constexpr std::uint64_t executableMapping = 0x04;
constexpr std::uint64_t coveringOrNextMapping = 0x10;
constexpr std::uint64_t fileBackedMapping = 0x20;
constexpr unsigned long procmapQueryRequest = _IOWR('f', 17, ProcmapQuery);

} // namespace zv::processcontrol
