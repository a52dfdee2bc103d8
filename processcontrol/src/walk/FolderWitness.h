#pragma once

// One walk with a folder, weighed against the folder's own files: the processes the walk could
// judge are passed on at once, with what of the folder they use; those it could not are kept
// until the files have spoken, which may vouch for them. The same on every platform.

#include "files/FolderProbe.h"
#include "walk/Platform.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zv::processcontrol {

class FolderWitness {
public:
    FolderWitness(const Selection& chosen, bool every, ProcessVisitor& next, FindCounts& found);

    // Passes on a process the walk reached (counting it when it could not be judged), or keeps
    // it until finish; keys are what of the folder it was seen to use. False once the visitor
    // has stopped the walk.
    bool pass(const Process& process, const std::vector<FileKey>& keys);

    // Whether the walk's visitor stopped it: then nothing more is asked.
    [[nodiscard]] bool stopped() const noexcept { return hasStopped; }

    // Whether the files are to be asked at the end of this walk.
    [[nodiscard]] bool asksFiles() const noexcept;

    // What a process that the walk passed by uses, learned only because the files named a hold:
    // reported, when the call reports that process.
    void explain(const std::vector<FileKey>& keys, bool reportedProcess);

    // Whether some held file is used by no process that the call reports, or by none it saw:
    // then those are worth inspecting, to learn whose the hold is.
    [[nodiscard]] bool lacksReported(const FolderFiles& files) const;
    [[nodiscard]] bool lacksAnyone(const FolderFiles& files) const;
    // What every process seen uses.
    [[nodiscard]] const FileKeys& seenFiles() const noexcept { return seen; }

    // The processes the call reports that the walk judged by their executable alone, whose other
    // uses explain a hold: by ID, start time and executable path.
    struct Reported {
        std::uint32_t pid;
        std::uint64_t startTime;
        std::string path;
    };
    [[nodiscard]] const std::vector<Reported>& judgedByExecutable() const noexcept {
        return byExecutable;
    }

    // Weighs the files (none, when the walk did not ask them) and visits or counts what was kept.
    void finish(const FolderFiles* files);

private:
    // A process kept past its turn in the walk, with its own copy of the text it is visited with.
    class Kept {
    public:
        explicit Kept(const Process& visited);
        Process& view();

    private:
        Process process;
        std::string name;
        std::string path;
        std::string usePath;
        std::string usePaths;
        std::string user;
    };

    [[nodiscard]] bool isReported(const Process& process) const noexcept;
    // Counts a process that could not be judged and visits it when the call asks for such.
    bool passUnjudged(const Process& process);

    const Selection& selection;
    bool everyProcess;
    ProcessVisitor& visitor;
    FindCounts& counts;
    FileKeys reported;
    FileKeys seen;
    std::vector<Kept> kept;
    std::vector<Reported> byExecutable;
    bool hasStopped = false;
};

// Joins paths as Process::usePaths holds them, each ended by NUL.
std::string joinUsePaths(const std::vector<std::string>& paths);

} // namespace zv::processcontrol
