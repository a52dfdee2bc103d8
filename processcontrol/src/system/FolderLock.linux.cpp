#include "system/FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace zv::processcontrol {
namespace {

// Often enough that a close that frees the folder is followed at once.
constexpr std::chrono::milliseconds retryInterval(50);

class Descriptor {
public:
    explicit Descriptor(int owned = -1) noexcept : descriptor(owned) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : descriptor(other.descriptor) {
        other.descriptor = -1;
    }
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            descriptor = other.descriptor;
            other.descriptor = -1;
        }
        return *this;
    }
    ~Descriptor() { reset(); }
    [[nodiscard]] int get() const noexcept { return descriptor; }

private:
    void reset() noexcept {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        descriptor = -1;
    }

    int descriptor;
};

// The folder the locks live in: root's under /run/lock, another user's in their runtime folder,
// each made by its user and open to no one else, so that no other user can hold, replace or
// link away a lock of theirs. Not open: there is no such place.
Descriptor lockFolder() {
    const uid_t user = ::geteuid();
    std::string parent;
    std::string name = "zvprocesscontrol";
    if (user == 0) {
        parent = "/run/lock";
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
               runtime != nullptr && runtime[0] == '/') {
        parent = runtime;
    } else {
        parent = "/tmp";
        name += "-" + std::to_string(user);
    }
    const Descriptor above(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (above.get() < 0) {
        return Descriptor();
    }
    if (::mkdirat(above.get(), name.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        return Descriptor();
    }
    Descriptor folder(
        ::openat(above.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat information {};
    if (folder.get() < 0 || ::fstat(folder.get(), &information) != 0 ||
        information.st_uid != user || (information.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return Descriptor();
    }
    return folder;
}

} // namespace

struct FolderLock::State {
    Descriptor file;
};

FolderLock::FolderLock(std::string key, std::unique_ptr<State> held)
    : name(std::move(key)), state(std::move(held)) {}

FolderLock::~FolderLock() = default;

std::unique_ptr<FolderLock> FolderLock::take(const std::string& key,
                                             std::chrono::steady_clock::time_point deadline,
                                             const std::function<bool()>& heldAlready, bool& busy) {
    busy = false;
    const auto folder = lockFolder();
    if (folder.get() < 0) {
        return nullptr;
    }
    const auto fileName = "folder-" + key + ".lock";
    auto state = std::make_unique<State>();
    state->file =
        Descriptor(::openat(folder.get(), fileName.c_str(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (state->file.get() < 0) {
        return nullptr;
    }
    for (;;) {
        if (::flock(state->file.get(), LOCK_EX | LOCK_NB) == 0) {
            return std::make_unique<FolderLock>(key, std::move(state));
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return nullptr;
        }
        if (heldAlready()) {
            return nullptr;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            busy = true;
            return nullptr;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(retryInterval, deadline - now));
    }
}

} // namespace zv::processcontrol
