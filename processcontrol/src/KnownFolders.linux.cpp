#include "KnownFolders.h"

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <string_view>

namespace zv::processcontrol {
namespace {

// Where the system and its packages keep programs, libraries and settings, and where every
// user's files live. "/" is refused apart from these, as the root of the file system.
constexpr std::array<std::string_view, 30> systemFolders{"/bin",           "/sbin",
                                                         "/lib",           "/lib32",
                                                         "/lib64",         "/libx32",
                                                         "/usr",           "/usr/bin",
                                                         "/usr/sbin",      "/usr/lib",
                                                         "/usr/lib32",     "/usr/lib64",
                                                         "/usr/libx32",    "/usr/libexec",
                                                         "/usr/share",     "/usr/local",
                                                         "/usr/local/bin", "/usr/local/sbin",
                                                         "/usr/local/lib", "/usr/local/share",
                                                         "/etc",           "/var",
                                                         "/var/lib",       "/opt",
                                                         "/home",          "/root",
                                                         "/srv",           "/boot",
                                                         "/snap",          "/usr/games"};

// A user's own top folders below the home folder, where per-user programs install.
constexpr std::array<std::string_view, 5> homeFolders{"/.local", "/.local/bin", "/.local/lib",
                                                      "/.local/share", "/.config"};

// The home folder that the user database gives, or empty.
std::string homeOf(uid_t user) {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
        return {};
    }
    return entry.pw_dir;
}

} // namespace

std::vector<NativePath> topFolders() {
    std::vector<NativePath> folders(systemFolders.begin(), systemFolders.end());
    // The homes of the real and the effective user, which differ in a set-user-ID program.
    for (const uid_t user : {::getuid(), ::geteuid()}) {
        const auto home = homeOf(user);
        if (home.empty()) {
            continue;
        }
        folders.push_back(home);
        for (const auto below : homeFolders) {
            folders.push_back(home + std::string(below));
        }
    }
    return folders;
}

} // namespace zv::processcontrol
