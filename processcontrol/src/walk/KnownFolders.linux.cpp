#include "walk/KnownFolders.h"

#include <dirent.h>
#include <dlfcn.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

namespace zv::processcontrol {
namespace {

// Where the system and its packages keep programs, libraries and settings, where every user's
// files live, and the folders that every program shares (temporary files, devices, the
// kernel's own). "/" is refused apart from these, as the root of the file system.
constexpr std::array<std::string_view, 39> systemFolders{
    "/bin",           "/sbin",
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
    "/snap",          "/usr/games",
    "/tmp",           "/var/tmp",
    "/run",           "/dev",
    "/dev/shm",       "/proc",
    "/sys",           "/mnt",
    "/media",
};

// The library folders that hold one architecture's libraries each (Debian's multiarch
// x86_64-linux-gnu and the like), named for their target.
constexpr std::array<std::string_view, 3> multiarchParents{"/lib", "/usr/lib", "/usr/local/lib"};

bool isTargetName(std::string_view name) noexcept {
    const auto endsWith = [&](std::string_view end) {
        return name.size() > end.size() && name.substr(name.size() - end.size()) == end;
    };
    return name.find('-') != std::string_view::npos &&
           (name.find("-linux") != std::string_view::npos || endsWith("-gnu") ||
            name.find("-kfreebsd") != std::string_view::npos);
}

void addMultiarchFolders(std::vector<NativePath>& folders) {
    for (const auto parent : multiarchParents) {
        const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(std::string(parent).c_str()),
                                                            ::closedir);
        if (!directory) {
            continue;
        }
        while (const dirent* entry = ::readdir(directory.get())) {
            if (isTargetName(entry->d_name)) {
                folders.push_back(std::string(parent) + "/" + entry->d_name);
            }
        }
    }
}

// The folders that the caller's own C library and dynamic loader were loaded from, wherever
// this system keeps them.
void addLoaderFolders(std::vector<NativePath>& folders) {
    const auto addFolderOf = [&](const void* address) {
        Dl_info information{};
        if (address != nullptr && ::dladdr(address, &information) != 0 &&
            information.dli_fname != nullptr && information.dli_fname[0] == '/') {
            const std::string_view path(information.dli_fname);
            folders.emplace_back(path.substr(0, std::max<std::size_t>(path.rfind('/'), 1)));
        }
    };
    // NOLINTNEXTLINE(*-reinterpret-cast): a function's address, only to be looked up
    addFolderOf(reinterpret_cast<const void*>(&::getpid));
    // NOLINTNEXTLINE(*-reinterpret-cast,*-int-to-ptr): the loader's base, from the kernel
    addFolderOf(reinterpret_cast<const void*>(::getauxval(AT_BASE)));
}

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

bool topFolders(std::vector<NativePath>& folders) {
    folders.assign(systemFolders.begin(), systemFolders.end());
    addMultiarchFolders(folders);
    addLoaderFolders(folders);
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
    return true;
}

} // namespace zv::processcontrol
