#pragma once

// Asks a folder's own files whether some process holds them so that they cannot be replaced,
// for the processes that cannot be asked. Included after <windows.h>.

#include <string>
#include <vector>

namespace zv::processcontrol {

struct FolderProbe {
    // Files and folders of the tree, the folder itself included, that some process holds so
    // that they cannot be replaced, or that could not be asked.
    std::vector<std::wstring> held;
    // False when the tree could not be read whole: what was not read vouches for nothing.
    bool complete = true;
};

// Opens every file of the tree for writing and deletion and every folder for deletion, sharing
// everything, and lets go at once: a sharing violation means a running program, a loaded
// library, a working folder or a handle that denies deletion. It changes nothing, and holds
// each file for an instant only. Links are asked of themselves and not followed.
FolderProbe probeFolder(const std::wstring& folder);

} // namespace zv::processcontrol
