// Any executable path and arguments: the name is the kernel's 15 bytes, or a longer name that
// begins with them and comes from the path or the first argument.

#include "procfs.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace procfs = install::platformutil::procfs;

namespace {

bool within(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

} // namespace

// Input: one byte of flags, the 15-byte name, then the exe target and the cmdline bytes split
// at the first '\n'.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 + procfs::kernelNameLength) {
        return 0;
    }
    const bool readWasCut = (data[0] & 1U) != 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto cut = input.substr(0, procfs::kernelNameLength);
    const auto rest = input.substr(procfs::kernelNameLength);
    const auto split = rest.find('\n');
    const auto exe = rest.substr(0, split);
    const auto cmdline =
        split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);

    const auto argument = procfs::firstArgument(cmdline, readWasCut);
    if (!within(argument, cmdline) && !argument.empty()) {
        std::abort();
    }
    const auto name = procfs::recoverFullName(cut, exe, argument);
    const bool isCut = name.data() == cut.data() && name.size() == cut.size();
    const bool isRecovered = name.substr(0, cut.size()) == cut &&
                             (within(name, exe) || within(name, argument)) &&
                             name.find('/') == std::string_view::npos;
    if (!isCut && !isRecovered) {
        std::abort();
    }
    return 0;
}
