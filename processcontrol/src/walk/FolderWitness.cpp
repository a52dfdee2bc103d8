#include "walk/FolderWitness.h"

#include "text/Text.h"

namespace zv::processcontrol {
namespace {

// A path of the system's in UTF-8.
template <typename Char>
std::string utf8Of(const std::basic_string<Char>& path) {
    if constexpr (sizeof(Char) == 1) {
        return path;
    } else {
        const std::u16string units(path.begin(), path.end());
        std::string text;
        appendUtf8(units, text);
        return text;
    }
}

} // namespace

std::string joinUsePaths(const std::vector<std::string>& paths) {
    std::string joined;
    for (const auto& path : paths) {
        joined.append(path).push_back('\0');
    }
    return joined;
}

FolderWitness::Kept::Kept(const Process& visited)
    : process(visited), name(visited.name), path(visited.path), usePath(visited.usePath),
      usePaths(visited.usePaths), user(visited.user) {}

Process& FolderWitness::Kept::view() {
    process.name = name;
    process.path = path;
    process.usePath = usePath;
    process.usePaths = usePaths;
    process.user = user;
    return process;
}

FolderWitness::FolderWitness(const Selection& chosen, bool every, ProcessVisitor& next,
                             FindCounts& found)
    : selection(chosen), everyProcess(every), visitor(next), counts(found) {}

bool FolderWitness::asksFiles() const noexcept {
    // They cannot vouch for a file that is no longer there.
    return selection.hasFolder && selection.askFiles && !selection.outdated;
}

bool FolderWitness::isReported(const Process& process) const noexcept {
    return process.chosen && (!process.caller || selection.includeCaller) &&
           (!selection.sameUser || process.owner == Owner::caller);
}

bool FolderWitness::pass(const Process& process, const std::vector<FileKey>& keys) {
    if (hasStopped) {
        return false;
    }
    const bool unjudged = process.uninspected || process.pathUnreadable;
    if (unjudged && asksFiles()) {
        kept.emplace_back(process);
        return true;
    }
    if (unjudged) {
        return passUnjudged(process);
    }
    seen.insert(keys.begin(), keys.end());
    if (isReported(process)) {
        reported.insert(keys.begin(), keys.end());
        if (!selection.usingFolder && asksFiles()) {
            byExecutable.push_back({process.pid, process.startTime, std::string(process.path)});
        }
    }
    if (!process.chosen && !everyProcess) {
        return true;
    }
    hasStopped = !visitor.visit(process);
    return !hasStopped;
}

bool FolderWitness::passUnjudged(const Process& process) {
    if (!everyProcess) {
        if (process.uninspected) {
            ++counts.uninspected;
            if (!selection.reportUninspected) {
                return true;
            }
        } else {
            ++counts.unreadablePaths;
            return true; // counted, never reported: its executable is unknown
        }
    }
    hasStopped = !visitor.visit(process);
    return !hasStopped;
}

void FolderWitness::explain(const std::vector<FileKey>& keys, bool reportedProcess) {
    seen.insert(keys.begin(), keys.end());
    if (reportedProcess) {
        reported.insert(keys.begin(), keys.end());
    }
}

bool FolderWitness::lacksReported(const FolderFiles& files) const {
    return hasUnexplained(files, reported);
}

bool FolderWitness::lacksAnyone(const FolderFiles& files) const {
    return hasUnexplained(files, seen);
}

void FolderWitness::finish(const FolderFiles* files) {
    if (hasStopped) {
        return;
    }
    bool vouched = false;
    if (files != nullptr) {
        const auto verdict =
            weighFolderFiles(*files, reported, seen, !kept.empty(), selection.strictInspection);
        vouched = verdict.vouched;
        counts.heldFiles = verdict.heldCount;
        for (const auto& path : verdict.named) {
            counts.namedFiles.push_back(utf8Of(path));
        }
    }
    for (auto& waiting : kept) {
        auto& process = waiting.view();
        if (vouched) {
            // It uses nothing of the folder that a process holds.
            process.uninspected = false;
            process.pathUnreadable = false;
            if (!everyProcess) {
                continue;
            }
            hasStopped = !visitor.visit(process);
        } else {
            passUnjudged(process);
        }
        if (hasStopped) {
            return;
        }
    }
}

} // namespace zv::processcontrol
