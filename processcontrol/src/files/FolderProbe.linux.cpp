#include "files/FolderProbe.h"

#include "files/FolderTree.linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace zv::processcontrol {
namespace {

using Clock = std::chrono::steady_clock;

enum class Answer : std::uint8_t { unasked, free, held, mute, noDescriptor, noMemory };

// A lease takes a few microseconds: threads pay only past a few thousand files.
constexpr std::size_t filesPerThread = 2048;
constexpr unsigned threadLimit = 4;
// How many files a thread asks between looks at the clock.
constexpr std::size_t batch = 64;

// Whether some other open file description of the file exists: the kernel grants a write lease
// only to the one open of it. Unasked when the caller has no descriptor left for it.
Answer askFile(const char* path) noexcept {
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    int descriptor = ::open(path, flags | O_NOATIME);
    if (descriptor < 0 && errno == EPERM) {
        descriptor = ::open(path, flags); // O_NOATIME is only for the file's owner
    }
    if (descriptor < 0) {
        switch (errno) {
        case ENOENT:
        case ELOOP: // removed, or replaced by a link, meanwhile: it holds nothing now
            return Answer::free;
        case EWOULDBLOCK: // another's lease is being broken: it is open elsewhere
            return Answer::held;
        case EMFILE:
        case ENFILE:
            return Answer::noDescriptor;
        case ENOMEM:
            return Answer::noMemory;
        default:
            return Answer::mute;
        }
    }
    Answer answer = Answer::free;
    if (::fcntl(descriptor, F_SETLEASE, F_WRLCK) == 0) {
        ::fcntl(descriptor, F_SETLEASE, F_UNLCK);
    } else if (errno == EAGAIN) {
        answer = Answer::held;
    } else {
        // EACCES: not the caller's file and no CAP_LEASE; EINVAL: a file system or a setting
        // without leases.
        answer = Answer::mute;
    }
    ::close(descriptor);
    return answer;
}

} // namespace

void askUnexplainedAgain(FolderFiles& files, const FileKeys& seen) {
    files.held.erase(std::remove_if(files.held.begin(), files.held.end(),
                                    [&](const HeldFile& held) {
                                        return seen.count(held.key) == 0 &&
                                               askFile(held.path.c_str()) == Answer::free;
                                    }),
                     files.held.end());
}

zvpc_status askFolderFiles(FolderTree& tree, Clock::time_point deadline, FolderFiles& files,
                           std::size_t threads) {
    files = FolderFiles();
    files.complete = tree.isComplete();
    // A tree too big to read whole is not asked at all: it vouches for nothing, and what was
    // read of it says nothing of the rest.
    if (tree.isPastLimits()) {
        return ZVPC_OK;
    }
    files.mute = tree.unlisted();
    const auto& regular = tree.regularFiles();
    // Paths made first, on this thread: the tree makes each once.
    std::vector<const std::string*> paths;
    paths.reserve(regular.size());
    for (const auto& file : regular) {
        paths.push_back(&tree.pathOf(file.node));
    }
    std::vector<Answer> answers(regular.size(), Answer::unasked);
    std::atomic<std::size_t> next{0};
    const auto work = [&]() noexcept {
        for (;;) {
            const auto first = next.fetch_add(batch);
            if (first >= paths.size() || Clock::now() >= deadline) {
                return;
            }
            const auto last = std::min(first + batch, paths.size());
            for (auto i = first; i < last; ++i) {
                answers[i] = askFile(paths[i]->c_str());
            }
        }
    };
    const auto wanted = threads != 0
                            ? threads
                            : std::min<std::size_t>(threadLimit, paths.size() / filesPerThread + 1);
    {
        std::vector<std::thread> helpers;
        for (std::size_t i = 1; i < wanted; ++i) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break; // the threads there are do the rest
            }
        }
        work();
        for (auto& helper : helpers) {
            helper.join();
        }
    }
    // What a thread could not ask for want of a descriptor is asked again here, one at a time:
    // a caller short of them learns so, never that the file is free.
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (answers[i] == Answer::noDescriptor || answers[i] == Answer::noMemory) {
            answers[i] = askFile(paths[i]->c_str());
        }
        switch (answers[i]) {
        case Answer::noDescriptor:
            return ZVPC_ERROR_OUT_OF_DESCRIPTORS;
        case Answer::noMemory:
            return ZVPC_ERROR_OUT_OF_MEMORY;
        case Answer::held:
            files.held.push_back({*paths[i], regular[i].key});
            break;
        case Answer::mute:
            files.mute.push_back(*paths[i]);
            break;
        case Answer::unasked:
            files.unasked.push_back(*paths[i]);
            break;
        case Answer::free:
            break;
        }
    }
    return ZVPC_OK;
}

} // namespace zv::processcontrol
