#pragma once

// Which of a process's files lie inside a folder: its executable, what it has loaded or mapped,
// the files it holds open and its working folder. Implemented once per platform.

#include "files/FolderProbe.h"
#include "system/NativePath.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>
#include <zv/processcontrol.h>

namespace zv::processcontrol {

struct FolderUse {
    std::uint32_t uses = 0; // ZVPC_USES_... flags
    NativePath path;        // one path inside the folder that the process uses
    // Every path inside the folder that it was seen to use, path first, each once.
    std::vector<NativePath> paths;
    // Linux: the identity of each of the folder's files that it uses, which explains why the
    // folder's files say one is held. (Windows explains by paths.)
    std::vector<FileKey> keys;
    bool complete = true; // false when some of its uses could not be read
    bool gone = false;    // it ended while it was inspected
};

// Whether path lies inside folder, component by component, as the folder rule compares them.
bool isInside(NativeView path, NativeView folder) noexcept;

// Inspects the processes of one walk against one resolved folder, keeping what all of them
// share (a descriptor, the system's handle table) for the length of the walk.
class UseInspector {
public:
    explicit UseInspector(NativePath resolvedFolder);
    UseInspector(const UseInspector&) = delete;
    UseInspector& operator=(const UseInspector&) = delete;
    UseInspector(UseInspector&&) = delete;
    UseInspector& operator=(UseInspector&&) = delete;
    ~UseInspector();

    // Fills use for the process; executable is the path the walk read, empty when it could not.
    // A status other than ZVPC_OK fails the call: the caller ran out of descriptors or memory.
    zvpc_status inspect(std::uint32_t pid, NativeView executable, FolderUse& use);

#if defined(__linux__)
    // Inspects first and names later, for a walk with no cheaper test to run: the process's
    // uses but its executable, read through one descriptor of its /proc entry, so that what is
    // read after it (entryName() in the place of PID in "PID/stat", below entryDirectory()) is
    // of this same process even once its ID is taken again. The executable is among the
    // mappings, so that a process that holds nothing of the folder needs no more; one that
    // does, or whose uses could not all be read, is completed by judgeExecutable with the
    // executable's path. The descriptor stays open until releaseEntry or the next examine.
    zvpc_status examine(std::uint32_t pid, FolderUse& use);
    void judgeExecutable(NativeView executable, FolderUse& use);
    [[nodiscard]] int entryDirectory() const noexcept;
    [[nodiscard]] const char* entryName() const noexcept;
    // Closes the examined process's descriptor, so that the visit has it to spare.
    void releaseEntry() noexcept;
    // The folder's tree, read at the first inspection, which the walk shares.
    FolderTree& folderTree() noexcept;
#endif

private:
    struct State;
    NativePath folder;
    std::unique_ptr<State> state;
};

} // namespace zv::processcontrol
