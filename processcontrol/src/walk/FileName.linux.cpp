#include "walk/FileName.h"

namespace zv::processcontrol {

// A Linux file name may hold any byte but '/' and NUL. "*" and "?" are allowed in one, but a
// name that holds them is far likelier a pattern than a program; "." and ".." are folders.
bool isProcessName(std::string_view name) noexcept {
    return name != "." && name != ".." && name.find_first_of("/*?") == std::string_view::npos;
}

bool isConsoleHost(std::string_view /*name*/, std::string_view /*path*/) {
    return false;
}

} // namespace zv::processcontrol
