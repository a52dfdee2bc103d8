#include "walk/Platform.h"

#include "text/Text.h"
#include "uses/Outdated.h"
#include "uses/Uses.h"
#include "walk/CallerChain.h"
#include "walk/KnownFolders.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// <sddl.h> and <tlhelp32.h> need the types of <windows.h> first.
#include <sddl.h>
#include <tlhelp32.h>
#include <wchar.h>

// They need <windows.h> first.
#include "files/FolderProbe.h"
#include "system/Parallel.windows.h"
#include "system/WindowsHandle.h"
#include "system/WindowsPath.h"
#include "walk/FolderWitness.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zv::processcontrol {
namespace {

void assignUtf8(const wchar_t* text, std::size_t length, std::u16string& scratch,
                std::string& out) {
    scratch.assign(text, text + length);
    out.clear();
    appendUtf8(scratch, out);
}

// The folder as the file system names it, without trailing separators, so that every spelling
// of one folder (a short name, a \\?\ or \\.\ prefix, another drive letter or a link to it) is
// the same folder.
zvpc_status resolveFolder(const std::string& folder, std::wstring& resolved) {
    const auto given = wide(folder);
    std::vector<wchar_t> full(longestPath);
    const DWORD length = GetFullPathNameW(given.c_str(), longestPath, full.data(), nullptr);
    if (length >= longestPath) {
        return ZVPC_ERROR_TEXT_TOO_LONG;
    }
    if (length == 0) {
        return ZVPC_ERROR_FOLDER_NOT_FOUND;
    }
    resolved.assign(full.data(), length);
    const DWORD attributes = GetFileAttributesW(extendedForm(resolved).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return ZVPC_ERROR_FOLDER_NOT_FOUND;
    }
    auto final = finalPathOf(resolved);
    if (final.empty()) {
        removeTrailingSeparators(resolved);
    } else {
        resolved = std::move(final);
    }
    return ZVPC_OK;
}

// A full path in its final form without trailing separators, or empty.
std::wstring fullPath(const std::wstring& path) {
    std::vector<wchar_t> full(longestPath);
    const DWORD length = GetFullPathNameW(path.c_str(), longestPath, full.data(), nullptr);
    if (length == 0 || length >= longestPath) {
        return {};
    }
    std::wstring resolved(full.data(), length);
    auto final = finalPathOf(resolved);
    if (!final.empty()) {
        return final;
    }
    removeTrailingSeparators(resolved);
    return resolved;
}

// A drive, volume or share root: the system names it as the volume of its own path.
bool isVolumeRoot(const std::wstring& folder) {
    std::vector<wchar_t> volume(longestPath);
    const auto withSeparator = extendedForm(folder + L'\\');
    if (GetVolumePathNameW(withSeparator.c_str(), volume.data(), longestPath) != 0) {
        std::wstring root(volume.data());
        while (!root.empty() && isSeparator(root.back())) {
            root.pop_back();
        }
        if (equalsIgnoringCase(root, folder) || equalsIgnoringCase(root, extendedForm(folder))) {
            return true;
        }
    }
    // "C:" and "\\server\share", whatever the system said.
    if (folder.size() == 2 && folder[1] == L':') {
        return true;
    }
    if (folder.size() > 2 && isSeparator(folder[0]) && isSeparator(folder[1])) {
        const auto server = folder.find_first_of(L"\\/", 2);
        return server != std::wstring::npos &&
               folder.find_first_of(L"\\/", server + 1) == std::wstring::npos;
    }
    return false;
}

// ZVPC_ERROR_BROAD_FOLDER when a resolved folder is a root or is or holds one of the system's
// top folders; ZVPC_ERROR_KNOWN_FOLDERS when the system does not name them all.
zvpc_status checkBroadFolder(const std::wstring& folder) {
    if (isVolumeRoot(folder)) {
        return ZVPC_ERROR_BROAD_FOLDER;
    }
    std::vector<NativePath> folders;
    if (!topFolders(folders)) {
        return ZVPC_ERROR_KNOWN_FOLDERS;
    }
    for (const auto& candidate : folders) {
        const auto resolved = fullPath(candidate);
        if (!resolved.empty() &&
            (equalsIgnoringCase(resolved, folder) || isInside(resolved, folder))) {
            return ZVPC_ERROR_BROAD_FOLDER;
        }
    }
    return ZVPC_OK;
}

// The TOKEN_USER of a process's token; false when it cannot be read.
bool readProcessUser(HANDLE process, std::vector<std::uint8_t>& out) {
    HANDLE token = nullptr;
    if (process == nullptr || OpenProcessToken(process, TOKEN_QUERY, &token) == 0) {
        return false;
    }
    const Handle owned(token);
    return readTokenUser(owned.get(), out);
}

// The user of the caller's process token.
class CallerUser {
public:
    CallerUser() { readProcessUser(GetCurrentProcess(), user); }

    [[nodiscard]] Owner ownerOf(const std::vector<std::uint8_t>* other) const {
        if (user.empty() || other == nullptr) {
            return Owner::unreadable;
        }
        return sameUser(user, *other) ? Owner::caller : Owner::other;
    }

private:
    std::vector<std::uint8_t> user;
};

// The user of one process's token, read once for the test and the record that need it.
class ProcessUser {
public:
    explicit ProcessUser(HANDLE opened) noexcept : process(opened) {}

    // Its TOKEN_USER, or null when it cannot be read.
    const std::vector<std::uint8_t>* tokenUser() {
        if (!read) {
            read = true;
            known = readProcessUser(process, bytes);
        }
        return known ? &bytes : nullptr;
    }

    // Its SID as text, or empty when it cannot be read.
    std::string sidText() {
        const auto* const user = tokenUser();
        if (user == nullptr) {
            return {};
        }
        TOKEN_USER token{};
        std::memcpy(&token, user->data(), sizeof token);
        LPWSTR text = nullptr;
        if (ConvertSidToStringSidW(token.User.Sid, &text) == 0) {
            return {};
        }
        const std::unique_ptr<wchar_t, decltype(&LocalFree)> owned(text, &LocalFree);
        std::u16string scratch;
        std::string out;
        assignUtf8(owned.get(), wcslen(owned.get()), scratch, out);
        return out;
    }

private:
    HANDLE process;
    bool read = false;
    bool known = false;
    std::vector<std::uint8_t> bytes;
};

// Reads a process's start time, executable path and, when asked, its user.
struct Facts {
    std::uint64_t startTime = 0;
    bool pathKnown = false;
    // The process could not be opened for want of the right; the Idle and System processes, and
    // those that ended, have no path to read at all.
    bool pathDenied = false;
    Owner owner = Owner::unreadable;
};

// openError: why the process could not be opened, when it could not.
Facts readFacts(const Handle& process, DWORD openError, std::wstring& path,
                const CallerUser* caller, ProcessUser& user) {
    Facts facts;
    path.clear();
    if (!process.isValid()) {
        facts.pathDenied = openError == ERROR_ACCESS_DENIED;
        return facts;
    }
    facts.startTime = creationTime(process.get());
    if (caller != nullptr) {
        facts.owner = caller->ownerOf(user.tokenUser());
    }
    path.resize(longestPath);
    DWORD length = longestPath;
    facts.pathKnown = QueryFullProcessImageNameW(process.get(), 0, path.data(), &length) != 0;
    path.resize(facts.pathKnown ? length : 0);
    return facts;
}

class Snapshot {
public:
    Snapshot() noexcept : handle(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)) {
        // The platform expects every byte zero but the size.
        std::memset(&entry, 0, sizeof entry);
        entry.dwSize = sizeof entry;
    }

    [[nodiscard]] bool isValid() const noexcept { return handle.isValid(); }
    bool first() noexcept { return Process32FirstW(handle.get(), &entry) != 0; }
    bool next() noexcept { return Process32NextW(handle.get(), &entry) != 0; }
    [[nodiscard]] const PROCESSENTRY32W& current() const noexcept { return entry; }

    // The parent ID that the snapshot holds for pid, or 0.
    DWORD parentOf(DWORD pid) noexcept {
        for (bool more = first(); more; more = next()) {
            if (entry.th32ProcessID == pid) {
                return entry.th32ParentProcessID;
            }
        }
        return 0;
    }

private:
    Handle handle;
    PROCESSENTRY32W entry{};
};

std::uint64_t creationTimeOf(DWORD pid) noexcept {
    const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    return process.isValid() ? creationTime(process.get()) : 0;
}

// Extends the chain, which ends at pid, through pid's ancestors.
void addAncestors(Snapshot& snapshot, DWORD pid, CallerChain& chain) {
    while ((pid = snapshot.parentOf(pid)) != 0) {
        const std::uint64_t start = creationTimeOf(pid);
        if (start == 0 || !chain.extend(pid, start)) {
            break;
        }
    }
}

// The caller and its ancestors, then each spared process that can be opened and its ancestors.
CallerChain callerChain(Snapshot& snapshot, const std::vector<std::uint32_t>& spared) {
    CallerChain chain;
    const DWORD own = GetCurrentProcessId();
    chain.extend(own, creationTime(GetCurrentProcess()));
    addAncestors(snapshot, own, chain);
    for (const auto pid : spared) {
        const std::uint64_t start = creationTimeOf(pid);
        if (start != 0 && chain.branch(pid, start)) {
            addAncestors(snapshot, pid, chain);
        }
    }
    return chain;
}

// Windows that belong to the program itself, not those the system makes for it (the input
// method's), which do not close it.
bool isOwnWindow(HWND window) noexcept {
    std::array<wchar_t, 64> className{};
    const int length = GetClassNameW(window, className.data(), static_cast<int>(className.size()));
    const std::wstring_view name(className.data(), static_cast<std::size_t>(std::max(length, 0)));
    return name != L"IME" && name != L"MSCTFIME UI";
}

// A process's own top-level windows, hidden ones included.
struct OwnWindows {
    std::vector<HWND> windows;
    bool visible = false;
};

struct WindowSearch {
    DWORD pid = 0;
    OwnWindows* found = nullptr;
    bool failed = false; // out of memory: the windows found are not all
};

BOOL CALLBACK visitWindow(HWND window, LPARAM parameter) noexcept {
    auto& search = *reinterpret_cast<WindowSearch*>(parameter); // NOLINT(*-reinterpret-cast)
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == search.pid && isOwnWindow(window)) {
        try {
            search.found->windows.push_back(window);
        } catch (const std::bad_alloc&) {
            search.failed = true;
            return FALSE;
        }
        search.found->visible = search.found->visible || IsWindowVisible(window) != FALSE;
    }
    return TRUE;
}

OwnWindows ownWindows(DWORD pid) {
    OwnWindows found;
    WindowSearch search{pid, &found};
    EnumWindows(visitWindow, reinterpret_cast<LPARAM>(&search)); // NOLINT(*-reinterpret-cast)
    if (search.failed) {
        throw std::bad_alloc();
    }
    return found;
}

// Posts WM_CLOSE to each window: done when one took it, else denied.
HeldProcess::Result postClose(const std::vector<HWND>& windows) noexcept {
    bool posted = false;
    for (auto* const window : windows) {
        posted = PostMessageW(window, WM_CLOSE, 0, 0) != 0 || posted;
    }
    return posted ? HeldProcess::Result::done : HeldProcess::Result::denied;
}

DWORD millisecondsUntil(Clock::time_point until) noexcept {
    const auto now = Clock::now();
    if (now >= until) {
        return 0;
    }
    return static_cast<DWORD>(std::min<long long>(
        std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), INFINITE - 1));
}

struct SessionAnswer {
    HeldProcess::Result result = HeldProcess::Result::done;
    bool reached = false; // some window took the request: the system let it be sent
};

// The system's own way to have a program save and quit, which a program that hides on WM_CLOSE
// (one in the notification area) still obeys: asks each window whether the session may end
// (ENDSESSION_CLOSEAPP: its files are to be replaced), then, when all agreed, tells them it ends;
// when one said no or gave no answer in time, tells those that agreed that it does not.
SessionAnswer askToEndSession(const std::vector<HWND>& windows, Clock::time_point until) {
    SessionAnswer answer;
    std::vector<HWND> agreed;
    bool unanswered = false;
    for (auto* const window : windows) {
        DWORD_PTR reply = TRUE;
        // Not asked once the time is up: a wait of no time is one with no limit.
        const DWORD left = millisecondsUntil(until);
        if (left == 0 || SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP,
                                             SMTO_ABORTIFHUNG, left, &reply) == 0) {
            // A window destroyed meanwhile has nothing to say; a hung one, or one that took
            // until the deadline, has not agreed.
            unanswered = unanswered || IsWindow(window) != FALSE;
            continue;
        }
        answer.reached = true;
        if (reply == FALSE) {
            answer.result = HeldProcess::Result::refused;
            break;
        }
        agreed.push_back(window);
    }
    const bool ends = answer.result != HeldProcess::Result::refused && !unanswered;
    for (auto* const window : agreed) {
        // Waited for only while there is time, and only when the session ends: the program
        // saves then.
        const DWORD left = millisecondsUntil(until);
        DWORD_PTR ignored = 0;
        if (!ends || left == 0) {
            SendNotifyMessageW(window, WM_ENDSESSION, ends ? TRUE : FALSE, ENDSESSION_CLOSEAPP);
        } else {
            SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_ABORTIFHUNG,
                                left, &ignored);
        }
    }
    return answer;
}

// Inspects, once the files have named holds that no process the walk judged explains, the
// processes that it did not inspect: first those the call reports that it judged by their
// executable alone, then the others, until every hold is explained or none is left to ask.
zvpc_status explainHolds(FolderWitness& witness, const FolderFiles& files,
                         const std::wstring& folder, std::unique_ptr<UseInspector>& inspector,
                         std::unordered_set<DWORD>& inspected) {
    if (!witness.lacksReported(files)) {
        return ZVPC_OK;
    }
    if (inspector == nullptr) {
        inspector = std::make_unique<UseInspector>(folder);
    }
    FolderUse use;
    if (witness.lacksReported(files)) {
        for (const auto& process : witness.judgedByExecutable()) {
            if (!inspected.insert(process.pid).second) {
                continue;
            }
            if (const auto status = inspector->inspect(process.pid, wide(process.path), use);
                status != ZVPC_OK) {
                return status;
            }
            if (!use.gone) {
                witness.explain(use.keys, true);
            }
        }
    }
    if (!witness.lacksAnyone(files)) {
        return ZVPC_OK;
    }
    Snapshot snapshot;
    if (!snapshot.isValid()) {
        return GetLastError() == ERROR_NO_SYSTEM_RESOURCES ? ZVPC_ERROR_OUT_OF_DESCRIPTORS
                                                           : ZVPC_ERROR_PROCESS_LIST;
    }
    std::wstring path;
    for (bool more = snapshot.first(); more; more = snapshot.next()) {
        const auto pid = snapshot.current().th32ProcessID;
        if (!inspected.insert(pid).second) {
            continue;
        }
        path.clear();
        {
            const Handle opened(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
            DWORD length = longestPath;
            path.resize(longestPath);
            const bool known = opened.isValid() && QueryFullProcessImageNameW(
                                                       opened.get(), 0, path.data(), &length) != 0;
            path.resize(known ? length : 0);
        }
        if (const auto status = inspector->inspect(pid, path, use); status != ZVPC_OK) {
            return status;
        }
        if (!use.gone && !use.keys.empty()) {
            witness.explain(use.keys, false);
            if (!witness.lacksAnyone(files)) {
                break;
            }
        }
    }
    return ZVPC_OK;
}

HANDLE asHandle(std::intptr_t value) noexcept {
    return reinterpret_cast<HANDLE>(value); // NOLINT(*-reinterpret-cast, performance-no-int-to-ptr)
}

} // namespace

zvpc_status walkProcesses(const Selection& selection, bool everyProcess, ProcessVisitor& visitor,
                          FindCounts& counts) {
    std::wstring folder;
    if (selection.hasFolder) {
        if (const auto status = resolveFolder(selection.folder, folder); status != ZVPC_OK) {
            return status;
        }
        if (!selection.allowBroad) {
            if (const auto status = checkBroadFolder(folder); status != ZVPC_OK) {
                return status;
            }
        }
    }
    std::vector<std::wstring> wanted;
    wanted.reserve(selection.names.size());
    for (const auto& name : selection.names) {
        wanted.push_back(wide(name));
    }
    const std::unique_ptr<CallerUser> user =
        selection.sameUser ? std::make_unique<CallerUser>() : nullptr;

    Snapshot snapshot;
    if (!snapshot.isValid()) {
        return GetLastError() == ERROR_NO_SYSTEM_RESOURCES ? ZVPC_ERROR_OUT_OF_DESCRIPTORS
                                                           : ZVPC_ERROR_PROCESS_LIST;
    }
    const CallerChain callers = callerChain(snapshot, selection.sparedPids);

    // Reused for every process, so that a walk allocates the same whatever the count.
    std::wstring path;
    std::u16string scratch;
    std::string name;
    std::string pathText;
    std::string usePathText;
    std::vector<std::string> usePathTexts;
    std::string usePathsText;
    std::string userText;
    // With a folder alone, what a process uses is inspected only should the folder's files name
    // a hold that no executable explains.
    auto inspector = selection.usingFolder && !selection.outdated
                         ? std::make_unique<UseInspector>(folder)
                         : nullptr;
    FolderUse use;
    // With the outdated files of the folder alone, whatever the process's own folder.
    const bool underFolder = selection.hasFolder && !(selection.outdated && selection.usingFolder);
    const auto outdated =
        selection.outdated ? std::make_unique<OutdatedInspector>(folder) : nullptr;
    OutdatedFiles stale;
    FinalPaths finalPaths;
    FolderWitness witness(selection, everyProcess, visitor, counts);
    // Those whose uses were read, which the files need not have inspected again.
    std::unordered_set<DWORD> inspected;
    std::vector<FileKey> executableKey;
    // The cheap tests first: the name, then the user, then the path.
    for (bool more = snapshot.first(); more; more = snapshot.next()) {
        const auto& entry = snapshot.current();
        Process process;
        use.path.clear();
        use.paths.clear();
        use.keys.clear();
        use.uses = 0;
        executableKey.clear();
        const std::vector<FileKey>* keys = &executableKey;
        process.chosen = wanted.empty() ||
                         std::any_of(wanted.begin(), wanted.end(), [&](const std::wstring& text) {
                             return _wcsicmp(entry.szExeFile, text.c_str()) == 0;
                         });
        if (!process.chosen && !everyProcess) {
            continue;
        }
        // Open until the visit, which may read its user.
        const Handle opened(
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        const DWORD openError = opened.isValid() ? ERROR_SUCCESS : GetLastError();
        ProcessUser processUser(opened.get());
        const auto facts = readFacts(opened, openError, path, user.get(), processUser);
        if (selection.sameUser) {
            process.owner = facts.owner;
            if (process.owner != Owner::caller && !everyProcess) {
                counts.unreadableUsers += process.owner == Owner::unreadable ? 1 : 0;
                continue;
            }
        }
        if (selection.hasFolder && process.chosen && selection.usingFolder && !selection.outdated) {
            if (const auto inspection = inspector->inspect(entry.th32ProcessID, path, use);
                inspection != ZVPC_OK) {
                return inspection;
            }
            inspected.insert(entry.th32ProcessID);
            if (use.gone) {
                continue;
            }
            // Counted by the witness, once the files have spoken.
            takeUses(selection, true, use.uses, use.complete, process, counts);
            keys = &use.keys;
            if (!process.chosen && !process.uninspected && !everyProcess) {
                continue;
            }
        } else if (underFolder && process.chosen) {
            process.pathUnreadable = !facts.pathKnown && facts.pathDenied;
            std::wstring_view inside;
            if (facts.pathKnown && isInside(path, folder)) {
                inside = path;
            } else if (facts.pathKnown && isInside(finalPaths.of(path), folder)) {
                inside = finalPaths.of(path);
            }
            process.chosen = !inside.empty();
            if (process.chosen) {
                assignCaseKey(inside, executableKey.emplace_back());
            }
            if (!process.chosen && !process.pathUnreadable && !everyProcess) {
                continue;
            }
        }
        if (outdated && process.chosen) {
            if (const auto inspection = outdated->inspect(
                    entry.th32ProcessID, facts.pathKnown ? NativeView(path) : NativeView(),
                    facts.startTime, stale);
                inspection != ZVPC_OK) {
                return inspection;
            }
            if (stale.gone) {
                continue;
            }
            process.uses = stale.count > 0 ? stale.kinds : 0U;
            process.outdatedCount = stale.count;
            use.paths = stale.paths;
            use.path = stale.paths.empty() ? std::wstring() : stale.paths.front();
            process.chosen = stale.count > 0;
            process.uninspected = !process.chosen && !stale.complete;
            if (!process.chosen && !process.uninspected && !everyProcess) {
                continue;
            }
        }
        process.pid = entry.th32ProcessID;
        process.parentPid = entry.th32ParentProcessID;
        process.startTime = facts.startTime;
        process.pathKnown = facts.pathKnown;
        process.caller = callers.contains(process.pid, process.startTime);
        assignUtf8(entry.szExeFile, wcslen(entry.szExeFile), scratch, name);
        assignUtf8(path.c_str(), path.size(), scratch, pathText);
        assignUtf8(use.path.c_str(), use.path.size(), scratch, usePathText);
        usePathTexts.resize(use.paths.size());
        for (std::size_t i = 0; i < use.paths.size(); ++i) {
            assignUtf8(use.paths[i].c_str(), use.paths[i].size(), scratch, usePathTexts[i]);
        }
        usePathsText = joinUsePaths(usePathTexts);
        process.name = name;
        process.path = pathText;
        process.usePath = usePathText;
        process.usePaths = usePathsText;
        if (selection.withUsers) {
            userText = processUser.sidText();
            process.user = userText;
        }
        if (!witness.pass(process, *keys)) {
            return ZVPC_OK;
        }
    }
    if (!witness.asksFiles() || witness.stopped()) {
        witness.finish(nullptr);
        return ZVPC_OK;
    }
    FolderFiles files;
    if (const auto asked = askFolderFiles(folder, filesDeadlineOf(selection), files);
        asked != ZVPC_OK) {
        return asked;
    }
    if (const auto asked = explainHolds(witness, files, folder, inspector, inspected);
        asked != ZVPC_OK) {
        return asked;
    }
    if (witness.lacksAnyone(files)) {
        askUnexplainedAgain(files, witness.seenFiles());
    }
    witness.finish(&files);
    return ZVPC_OK;
}

zvpc_status identifyFolder(const std::string& folder, std::string& key) {
    std::wstring resolved;
    if (const auto status = resolveFolder(folder, resolved); status != ZVPC_OK) {
        return status;
    }
    const Handle opened(CreateFileW(extendedForm(resolved).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    if (!opened.isValid() || GetFileInformationByHandle(opened.get(), &information) == 0) {
        return ZVPC_ERROR_FOLDER_NOT_FOUND;
    }
    std::array<char, 3 * 8 + 3> text{};
    char* end = text.data();
    for (const DWORD part : {information.dwVolumeSerialNumber, information.nFileIndexHigh,
                             information.nFileIndexLow}) {
        if (end != text.data()) {
            *end++ = '-';
        }
        end = std::to_chars(end, text.data() + text.size(), part, 16).ptr;
    }
    key.assign(text.data(), end);
    return ZVPC_OK;
}

bool readParent(std::uint32_t pid, std::uint64_t startedBy, std::string& name, std::string& path) {
    const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.isValid() || creationTime(process.get()) > startedBy) {
        return false;
    }
    std::wstring full(longestPath, L'\0');
    DWORD length = longestPath;
    if (QueryFullProcessImageNameW(process.get(), 0, full.data(), &length) == 0) {
        return false;
    }
    full.resize(length);
    std::u16string scratch;
    assignUtf8(full.c_str(), full.size(), scratch, path);
    const auto slash = full.find_last_of(L"\\/");
    const auto file = slash == std::wstring::npos ? full : full.substr(slash + 1);
    assignUtf8(file.c_str(), file.size(), scratch, name);
    return true;
}

StartClock::StartClock() = default;

std::uint64_t StartClock::unixMilliseconds(std::uint64_t startTime) const noexcept {
    // FILETIME counts 100 ns units from 1601.
    constexpr std::uint64_t unixEpoch = 116444736000000000ULL;
    constexpr std::uint64_t unitsPerMillisecond = 10000;
    return startTime > unixEpoch ? (startTime - unixEpoch) / unitsPerMillisecond : 0;
}

std::string describeProgram(std::string_view path) {
    const auto file = wide(path);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) {
        return {};
    }
    std::vector<std::uint8_t> data(size);
    if (GetFileVersionInfoW(file.c_str(), 0, size, data.data()) == 0) {
        return {};
    }
    // The first language the resource names, else US English in Unicode.
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation translation{0x0409, 1200};
    void* value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &value, &length) != 0 &&
        length >= sizeof translation) {
        std::memcpy(&translation, value, sizeof translation);
    }
    std::array<wchar_t, 64> key{};
    std::swprintf(key.data(), key.size(), L"\\StringFileInfo\\%04x%04x\\FileDescription",
                  translation.language, translation.codePage);
    if (VerQueryValueW(data.data(), key.data(), &value, &length) == 0 || length == 0) {
        return {};
    }
    std::u16string scratch;
    std::string description;
    const auto* text = static_cast<const wchar_t*>(value);
    assignUtf8(text, wcsnlen(text, length), scratch, description);
    return description;
}

std::string nameOfUser(std::string_view user) {
    PSID sid = nullptr;
    if (ConvertStringSidToSidW(wide(user).c_str(), &sid) == 0) {
        return std::string(user);
    }
    const std::unique_ptr<void, decltype(&LocalFree)> owned(sid, &LocalFree);
    DWORD nameLength = 0;
    DWORD domainLength = 0;
    SID_NAME_USE use{};
    LookupAccountSidW(nullptr, sid, nullptr, &nameLength, nullptr, &domainLength, &use);
    if (nameLength == 0) {
        return std::string(user);
    }
    std::vector<wchar_t> name(nameLength);
    std::vector<wchar_t> domain(std::max<DWORD>(domainLength, 1));
    domainLength = static_cast<DWORD>(domain.size());
    if (LookupAccountSidW(nullptr, sid, name.data(), &nameLength, domain.data(), &domainLength,
                          &use) == 0 ||
        nameLength == 0) {
        return std::string(user);
    }
    // Some well-known users (Everyone) belong to no domain.
    std::wstring account(domain.data(), domainLength);
    if (!account.empty()) {
        account.push_back(L'\\');
    }
    account.append(name.data(), nameLength);
    std::u16string scratch;
    std::string out;
    assignUtf8(account.c_str(), account.size(), scratch, out);
    return out;
}

HeldProcess::~HeldProcess() {
    release();
}

void HeldProcess::release() noexcept {
    if (handle != -1) {
        CloseHandle(asHandle(handle));
        handle = -1;
    }
}

HeldProcess::Result HeldProcess::take(std::uint32_t pid, std::uint64_t startTime) noexcept {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        switch (GetLastError()) {
        case ERROR_INVALID_PARAMETER:
            return Result::gone;
        case ERROR_NO_SYSTEM_RESOURCES:
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_NOT_ENOUGH_QUOTA:
            return Result::exhausted;
        default:
            return Result::denied;
        }
    }
    handle = reinterpret_cast<std::intptr_t>(process); // NOLINT(*-reinterpret-cast)
    processId = pid;
    // While the handle is open the ID stays this process's, so its creation time read now
    // tells whether it is the one that was found.
    if (creationTime(process) != startTime || hasEnded()) {
        CloseHandle(process);
        handle = -1;
        return Result::gone;
    }
    return Result::done;
}

bool HeldProcess::hasPoliteWay() const noexcept {
    try {
        return !ownWindows(processId).windows.empty();
    } catch (const std::bad_alloc&) {
        return true; // it has at least one
    }
}

// A program at the desk gets WM_CLOSE first, so that its user sees its own question about unsaved
// work, and the end-of-session request only later (askAgain). One in the notification area,
// which often hides on WM_CLOSE, gets the end-of-session request at once, then WM_CLOSE for the
// program that knows only that.
std::vector<HeldProcess::Result> HeldProcess::askToClose(const std::vector<HeldProcess*>& processes,
                                                         Clock::time_point until) {
    std::vector<Result> results(processes.size(), Result::done);
    std::vector<std::pair<std::size_t, OwnWindows>> hidden;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        auto& process = *processes[i];
        auto windows = ownWindows(process.processId);
        if (windows.windows.empty()) {
            results[i] = process.hasEnded() ? Result::gone : Result::noPoliteWay;
        } else if (windows.visible) {
            results[i] = postClose(windows.windows);
            process.askAgainLater = results[i] == Result::done;
        } else {
            hidden.emplace_back(i, std::move(windows));
        }
    }
    const std::function<void(std::size_t)> endSession = [&](std::size_t job) {
        const auto& [i, windows] = hidden[job];
        const auto answer = askToEndSession(windows.windows, until);
        if (answer.result == Result::refused) {
            results[i] = Result::refused;
            return;
        }
        const auto posted = postClose(windows.windows);
        results[i] = answer.reached ? Result::done : posted;
    };
    inParallel(hidden.size(), endSession);
    return results;
}

std::vector<HeldProcess::Result> HeldProcess::askAgain(const std::vector<HeldProcess*>& processes,
                                                       Clock::time_point until) {
    std::vector<Result> results(processes.size(), Result::done);
    std::vector<std::pair<std::size_t, OwnWindows>> asked;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        auto& process = *processes[i];
        if (std::exchange(process.askAgainLater, false)) {
            asked.emplace_back(i, ownWindows(process.processId));
        }
    }
    const std::function<void(std::size_t)> endSession = [&](std::size_t job) {
        const auto& [i, windows] = asked[job];
        results[i] = askToEndSession(windows.windows, until).result;
        if (results[i] != Result::refused && processes[i]->hasEnded()) {
            results[i] = Result::gone;
        }
    };
    inParallel(asked.size(), endSession);
    return results;
}

HeldProcess::Result HeldProcess::end() const noexcept {
    // The held handle keeps the ID from being reused, so this opens the same process.
    const Handle process(
        OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process.isValid()) {
        return hasEnded() ? Result::gone : Result::denied;
    }
    if (creationTime(process.get()) != creationTime(asHandle(handle))) {
        return Result::gone;
    }
    if (TerminateProcess(process.get(), 1) == 0) {
        return hasEnded() ? Result::gone : Result::denied;
    }
    return Result::done;
}

bool HeldProcess::hasEnded() const noexcept {
    return WaitForSingleObject(asHandle(handle), 0) == WAIT_OBJECT_0;
}

void HeldProcess::waitForAny(const std::vector<HeldProcess*>& processes,
                             Clock::time_point deadline) {
    // WaitForMultipleObjects takes at most 64 handles: more are polled in groups.
    constexpr auto pollInterval = std::chrono::milliseconds(20);
    std::vector<HANDLE> handles;
    handles.reserve(processes.size());
    for (const auto* process : processes) {
        handles.push_back(asHandle(process->handle));
    }
    while (!handles.empty()) {
        const auto now = Clock::now();
        const auto remaining =
            now < deadline ? std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()
                           : 0;
        const bool oneGroup = handles.size() <= MAXIMUM_WAIT_OBJECTS;
        for (std::size_t first = 0; first < handles.size(); first += MAXIMUM_WAIT_OBJECTS) {
            const auto count = static_cast<DWORD>(
                std::min<std::size_t>(handles.size() - first, MAXIMUM_WAIT_OBJECTS));
            const DWORD timeout =
                oneGroup ? static_cast<DWORD>(std::min<long long>(remaining, INFINITE - 1)) : 0;
            const DWORD result =
                WaitForMultipleObjects(count, handles.data() + first, FALSE, timeout);
            if (result < WAIT_OBJECT_0 + count || result == WAIT_FAILED) {
                return;
            }
        }
        if (oneGroup || remaining == 0) {
            return;
        }
        Sleep(static_cast<DWORD>(std::min<long long>(remaining, pollInterval.count())));
    }
}

void HeldProcess::waitForAll(const std::vector<HeldProcess*>& processes,
                             Clock::time_point deadline) {
    // One after another: each wait takes only what is left of the one deadline.
    for (const auto* process : processes) {
        const auto now = Clock::now();
        const auto remaining =
            now < deadline ? std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()
                           : 0;
        WaitForSingleObject(asHandle(process->handle),
                            static_cast<DWORD>(std::min<long long>(remaining, INFINITE - 1)));
    }
}

} // namespace zv::processcontrol
