#pragma once

// What a test runs as another user lies where that user can reach it. The build tree may not: a
// checkout under /root is closed to everyone else, so even the programs' shared libraries would
// fail to load there.

#include "ChildProcess.h"
#include "OwnProgram.h"
#include "TemporaryDirectory.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>
#include <zv/processcontrol.h>

namespace zvrpf::test {

// A temporary folder open to every user, for a caller that is root, into which the fixture and
// the build's programs are copied for another user to run.
class FolderForAnotherUser {
public:
    FolderForAnotherUser() {
        namespace fs = std::filesystem;
        if (::geteuid() != 0) {
            reason = "running a program as another user needs root";
            return;
        }
        // Set rather than left to the umask, which may close it.
        fs::permissions(path(), openToEveryone);
        for (auto folder = path().parent_path(); folder != folder.parent_path();
             folder = folder.parent_path()) {
            struct stat status {};
            if (::stat(folder.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) {
                reason = "other users cannot enter " + folder.string() +
                         ", above the temporary folder; set TMPDIR to one they can";
                return;
            }
        }
    }

    // Why no other user can run what lies here, for a test to skip with; empty when one can.
    [[nodiscard]] const std::string& unusable() const { return reason; }

    [[nodiscard]] const std::filesystem::path& path() const { return directory.path(); }

    [[nodiscard]] std::filesystem::path copyFixture(const std::string& fileName) const {
        return opened(directory.copyFixture(fileName));
    }

    // Copies a program that the build put beside the test programs, under its own name, with the
    // project's shared libraries, which runAsNobody has it load from here.
    [[nodiscard]] std::filesystem::path copyProgram(const std::string& fileName) const {
        namespace fs = std::filesystem;
        const auto libraries = path() / "lib";
        if (fs::create_directory(libraries)) {
            fs::permissions(libraries, openToEveryone);
            for (const auto& entry : fs::directory_iterator(buildLibraries())) {
                const auto name = entry.path().filename().string();
                if (name.rfind("libzv", 0) != 0 || name.find(".so") == std::string::npos) {
                    continue;
                }
                // The loader asks for a library by the name of a link to it, so links stay links.
                if (entry.is_symlink()) {
                    fs::copy_symlink(entry.path(), libraries / name);
                } else {
                    opened(directory.copyProgram(entry.path(), "lib/" + name));
                }
            }
        }
        return opened(directory.copyProgram(programBesideThisOne(fileName), fileName));
    }

    // Runs program to its end as nobody, with no groups.
    [[nodiscard]] ProgramResult runAsNobody(const std::filesystem::path& program,
                                            const std::vector<std::string>& arguments) const {
        // The copies' own search path still names the build tree, so the libraries' folder comes
        // through the environment, which setpriv passes on.
        std::vector<std::string> words{"--reuid=65534",
                                       "--regid=65534",
                                       "--clear-groups",
                                       "/usr/bin/env",
                                       "LD_LIBRARY_PATH=" + (path() / "lib").string(),
                                       program.string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        return runProgram("/usr/bin/setpriv", words);
    }

private:
    static constexpr auto openToEveryone =
        std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
        std::filesystem::perms::others_exec;

    static std::filesystem::path opened(const std::filesystem::path& file) {
        std::filesystem::permissions(file, openToEveryone);
        return file;
    }

    // Where the library this test program loaded lies, and the build's other libraries with it.
    static std::filesystem::path buildLibraries() {
        Dl_info library{};
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dladdr takes any address
        if (::dladdr(reinterpret_cast<const void*>(&zvpc_find), &library) == 0 ||
            library.dli_fname == nullptr) {
            return ownProgramPath().parent_path();
        }
        return std::filesystem::canonical(library.dli_fname).parent_path();
    }

    TemporaryDirectory directory;
    std::string reason;
};

} // namespace zvrpf::test
