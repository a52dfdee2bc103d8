// Times one ask of a folder's files, as every answer about a folder makes it, with a given number
// of threads: wall time, since the opens wait on the file system (under Wine on its server).
//   zvrpf-folder-probe FOLDER [THREADS...]   (default threads: 1 4 8; five runs each; 0 lists
//                                             the tree and asks nothing, as a deadline that
//                                             has passed)

#include "files/FolderProbe.h"
#if !defined(_WIN32)
#include "files/FolderTree.linux.h"
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int runs = 5;

// One ask; the files it found held, not to be asked, or not asked.
zvpc_status askOnce(const std::string& folder, std::size_t threads,
                    zv::processcontrol::FolderFiles& files) {
    const auto deadline = threads == 0 ? Clock::time_point::min() : Clock::time_point::max();
#if defined(_WIN32)
    const std::wstring wide(folder.begin(), folder.end());
    return zv::processcontrol::askFolderFiles(wide, deadline, files, threads == 0 ? 1 : threads);
#else
    zv::processcontrol::FolderTree tree(folder);
    if (const auto status = tree.read(); status != ZVPC_OK) {
        return status;
    }
    return zv::processcontrol::askFolderFiles(tree, deadline, files, threads == 0 ? 1 : threads);
#endif
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: zvrpf-folder-probe FOLDER [THREADS...]\n", stderr);
        return 2;
    }
    const std::string folder = argv[1];
    std::vector<std::size_t> counts;
    for (int i = 2; i < argc; ++i) {
        counts.push_back(static_cast<std::size_t>(std::strtoul(argv[i], nullptr, 10)));
    }
    if (counts.empty()) {
        counts = {1, 4, 8};
    }
    std::printf("%-8s %12s %12s %8s %8s %8s\n", "threads", "median ms", "min ms", "held", "mute",
                "unasked");
    for (const auto threads : counts) {
        std::vector<double> times;
        zv::processcontrol::FolderFiles files;
        for (int run = 0; run < runs; ++run) {
            const auto start = Clock::now();
            if (const auto status = askOnce(folder, threads, files); status != ZVPC_OK) {
                std::fprintf(stderr, "the folder could not be asked: %d\n", status);
                return 1;
            }
            times.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        std::sort(times.begin(), times.end());
        std::printf("%-8zu %12.1f %12.1f %8zu %8zu %8zu\n", threads, times[times.size() / 2],
                    times.front(), files.held.size(), files.mute.size(), files.unasked.size());
    }
    return 0;
}
