#pragma once

// Asks a folder's own files whether some process holds them so that they cannot be replaced,
// for the processes that cannot be asked. Included after <windows.h>.

#include <string>
#include <vector>

namespace zv::processcontrol {

struct FolderProbe {
    // Files and folders of the tree, the folder itself included, that some process holds so
    // that they cannot be replaced, or that could not be asked, and that no explaining path
    // names.
    std::vector<std::wstring> held;
    // False when the tree could not be read whole: what was not read vouches for nothing.
    bool complete = true;
};

// Opens every file of the tree for writing and deletion and every folder for deletion, sharing
// everything, and lets go at once: a sharing violation means a running program, a loaded
// library, a working folder or a handle that shares neither writing nor deletion. It writes
// nothing, and holds each file for an instant only. Links are asked of themselves and not
// followed. A tree past the limits is not asked at all. explaining: paths that processes were
// seen to use, whose holds say nothing of anyone else. firstOnly stops at the first hold that
// none explains.
FolderProbe probeFolder(const std::wstring& folder, const std::vector<std::wstring>& explaining,
                        bool firstOnly);

} // namespace zv::processcontrol
