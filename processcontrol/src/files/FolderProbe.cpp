#include "files/FolderProbe.h"

#include <algorithm>

namespace zv::processcontrol {

bool hasUnexplained(const FolderFiles& files, const FileKeys& seen) {
    return std::any_of(files.held.begin(), files.held.end(),
                       [&](const HeldFile& held) { return seen.count(held.key) == 0; });
}

FolderVerdict weighFolderFiles(const FolderFiles& files, const FileKeys& reported,
                               const FileKeys& seen, bool someUninspected, bool strict) {
    FolderVerdict verdict;
    std::vector<NativePath> heldByOthers;
    for (const auto& held : files.held) {
        if (seen.count(held.key) == 0) {
            ++verdict.heldCount;
            verdict.named.push_back(held.path);
        } else if (reported.count(held.key) == 0) {
            // A process the call leaves out holds it, as it may hold it still once the reported
            // ones are closed: it says nothing of those that could not be inspected.
            heldByOthers.push_back(held.path);
        }
    }
    for (const auto& path : files.unasked) {
        ++verdict.heldCount;
        verdict.named.push_back(path);
    }
    verdict.vouched = !strict && files.complete && verdict.heldCount == 0 && files.mute.empty() &&
                      heldByOthers.empty();
    if (someUninspected && !verdict.vouched) {
        for (const auto& path : files.mute) {
            ++verdict.heldCount;
            verdict.named.push_back(path);
        }
        verdict.named.insert(verdict.named.end(), heldByOthers.begin(), heldByOthers.end());
    }
    return verdict;
}

} // namespace zv::processcontrol
