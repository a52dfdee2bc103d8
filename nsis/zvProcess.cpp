// zvProcess, an NSIS 3 plugin over the process-control library, which it carries inside so that
// it loads from the folder NSIS extracts it to with nothing beside it.
//
// Each function pops its arguments from the NSIS stack and pushes one result, or "error: "
// followed by a message. Leading switches, in any order and case, come before the arguments:
// /TREE (the chosen processes' descendants too), /SAMEUSER (only the installer's user's) and
// /ALLOWBROAD (take a folder that is a root or holds the system's folders), and for the Close and
// End functions /RESTART (keep what RestartClosed needs to start the closed programs again),
// /SERVICES (stop a service through the Service Control Manager rather than end its process, which
// RestartClosed then starts again through it) and /SETTLE=MS (how long to go on looking for copies
// started again once the last one ended: 1000 unless given, 0 looks once). Any
// other word that begins with "/" fails the call. Folders must be full paths. Where some
// processes could not be inspected for their use of a folder, no answer is the clean one: IsInUse
// pushes 2 rather than 0, CloseUsing and EndUsing count them with those still running, and
// ListUsing lists them as "could not be checked".
// NSIS unloads the plugin after each call, and the plugin keeps no state between calls, but for
// the records of /RESTART and the PIDs that the last close left running because they refused to
// close or started again during it, which ListUsing names: then it asks NSIS to keep it loaded
// until the installer ends. RestartClosedExcept NAME starts them again but NAME's and those that
// another program coming back had started, which that one starts itself; /ONCE leaves out a
// program that runs again by then (a watchdog's), /OUTSIDE the programs of the closes' folders
// and what they started. ListRestarted says what the last restart did, WasClosed NAME whether
// the closes ended a program named NAME. The installer itself and its ancestors are never found
// nor closed.

#include "EmbeddedHelper.windows.h"
#include "PluginText.h"
#include "restart/RestartList.h"
#include "system/WindowsHandle.h"
#include "text/Text.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <nsis/pluginapi.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <zv/processcontrol.h>

namespace {

// The records of every /RESTART close, until RestartClosed or the installer's end. Null until the
// first such close: nothing runs when the plugin loads.
zvpc_restart_list* restartRecords = nullptr;

// What the last close left running that said no to it or came back during it, by PID, so that
// ListUsing can say so: the user then knows why a program is still listed.
struct LeftRunning {
    std::uint32_t pid;
    std::uint64_t startTime; // so that a later process with its ID is not taken for it
    std::uint32_t outcome;   // ZVPC_OUTCOME_REFUSED or ZVPC_OUTCOME_RESPAWNED
    std::wstring starter;    // for one that came back: what started it, as ListUsing names it
};
// Made on first use: nothing runs when the plugin loads.
std::vector<LeftRunning>& leftRunning() {
    static std::vector<LeftRunning> processes;
    return processes;
}

// Who started whom among the processes that the /RESTART closes reported, so that
// RestartClosedExcept can leave a program's children to it: the library records a process that
// the selector chose itself even when a chosen program started it.
struct ClosedLink {
    std::uint32_t pid;
    std::uint32_t parentPid;
    std::uint64_t startTime; // a parent started after its child is another process with its ID
    bool spared;             // the installer's or an ancestor's: it runs on, or quits, on its own
    bool ended;              // closed, ended by force or stopped as a service
    bool ofFolder;           // chosen for its executable inside the close's folder
    std::wstring name;       // the executable's file name
};
std::vector<ClosedLink>& closedLinks() {
    static std::vector<ClosedLink> links;
    return links;
}

// What the last restart did, one line per record, for ListRestarted: a person reads it when
// closed programs did not come back, or when a stopped installer gave back what it closed.
std::wstring& restartReport() {
    static std::wstring report;
    return report;
}

UINT_PTR __cdecl pluginMessage(NSPIM message) {
    if (message == NSPIM_UNLOAD) {
        zvpc_restart_list_free(restartRecords);
        restartRecords = nullptr;
        leftRunning().clear();
        closedLinks().clear();
        restartReport().clear();
    }
    return 0;
}

// Asks NSIS to keep the plugin, and so what it keeps, loaded until the installer ends.
bool keepLoaded(extra_parameters* extra) {
    HMODULE self = zv::processcontrol::ownModule();
    return extra != nullptr && self != nullptr &&
           extra->RegisterPluginCallback(self, pluginMessage) >= 0;
}

// The list for a /RESTART close, made on first use; NSIS keeps the plugin, and so the list,
// loaded from then on. Null when either fails.
zvpc_restart_list* keptRecords(extra_parameters* extra) {
    if (restartRecords != nullptr) {
        return restartRecords;
    }
    if (!keepLoaded(extra)) {
        return nullptr;
    }
    zvpc_restart_list* list = nullptr;
    if (zvpc_restart_list_create(&list) == ZVPC_OK) {
        restartRecords = list;
    }
    return restartRecords;
}

// The x86 plugin carries the 64-bit helper through which the library sees 64-bit processes'
// modules and reads what starting them again needs, and puts it where the library looks: beside
// the plugin, in the folder that NSIS extracted it to and removes at the end. Without it those
// modules count as uninspected and those programs are not restartable.
void placeHelper() {
    HMODULE self = zv::processcontrol::ownModule();
    std::wstring path(32768, L'\0');
    const DWORD length =
        self != nullptr ? GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()))
                        : 0;
    if (length == 0 || length >= path.size()) {
        return;
    }
    path.resize(length);
    path = path.substr(0, path.find_last_of(L'\\') + 1) + L"zvpc-inspect64.exe";
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        zv::processcontrol::writeEmbeddedHelper(self, path);
    }
}

enum class Selects { name, folder, folderInUse };

void pushText(std::wstring_view text) {
    const std::wstring terminated(text);
    pushstring(terminated.c_str());
}

void pushError(std::string_view message) {
    // The library's messages are ASCII.
    pushText(L"error: " + std::wstring(message.begin(), message.end()));
}

bool pop(std::wstring& out) {
    std::vector<wchar_t> buffer(g_stringsize + 1U, L'\0');
    if (popstringn(buffer.data(), static_cast<int>(g_stringsize)) != 0) {
        return false;
    }
    out = buffer.data();
    return true;
}

bool isSwitch(const std::wstring& text, std::wstring_view name) {
    return text.size() == name.size() &&
           CompareStringOrdinal(text.c_str(), static_cast<int>(text.size()), name.data(),
                                static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

// What the leading switches and the first argument came to.
enum class Popped { argument, missing, unknownSwitch };

// What a close's switches ask beyond the selector's.
struct CloseSwitches {
    bool restart = false;
    std::uint32_t flags = 0;
    std::uint32_t settle = 0; // as zvpc_close_options takes it: 0, the library's default
};

// The milliseconds of a /SETTLE=MS switch; false when the word is none.
bool settleSwitch(const std::wstring& word, std::uint32_t& settle) {
    constexpr std::wstring_view name = L"/SETTLE=";
    std::uint32_t milliseconds = 0;
    if (word.size() <= name.size() || !isSwitch(word.substr(0, name.size()), name) ||
        !zv::processcontrol::parseTimeout(std::wstring_view(word).substr(name.size()),
                                          milliseconds)) {
        return false;
    }
    settle = milliseconds == 0 ? ZVPC_SETTLE_NONE : std::min(milliseconds, ZVPC_TIMEOUT_MAX);
    return true;
}

// Pops the switches and then the first argument. A word that begins with "/" is a switch, never
// a name or folder: one that is not this function's comes back in unknown.
Popped popSwitchesAndArgument(std::uint32_t& flags, std::wstring& argument, std::wstring& unknown,
                              CloseSwitches* close) {
    for (;;) {
        if (!pop(argument)) {
            return Popped::missing;
        }
        if (close != nullptr && isSwitch(argument, L"/RESTART")) {
            close->restart = true;
        } else if (close != nullptr && isSwitch(argument, L"/SERVICES")) {
            close->flags |= ZVPC_CLOSE_SERVICES;
        } else if (close != nullptr && settleSwitch(argument, close->settle)) {
            continue;
        } else if (isSwitch(argument, L"/TREE")) {
            flags |= ZVPC_TREE;
        } else if (isSwitch(argument, L"/SAMEUSER")) {
            flags |= ZVPC_SAME_USER;
        } else if (isSwitch(argument, L"/ALLOWBROAD")) {
            flags |= ZVPC_ALLOW_BROAD;
        } else if (!argument.empty() && argument.front() == L'/') {
            if (unknown.empty()) {
                unknown = argument;
            }
        } else {
            return unknown.empty() ? Popped::argument : Popped::unknownSwitch;
        }
    }
}

void pushUnknownSwitch(const std::wstring& word) {
    pushText(L"error: unknown switch " + word);
}

// Pops what a function takes, pushing the error itself when it cannot: false then.
bool popArguments(Selects selects, std::uint32_t& flags, std::wstring& argument,
                  std::wstring* timeout, CloseSwitches* close) {
    std::wstring unknown;
    const auto popped = popSwitchesAndArgument(flags, argument, unknown, close);
    const bool timeoutMissing = popped != Popped::missing && timeout != nullptr && !pop(*timeout);
    if (popped == Popped::unknownSwitch) {
        pushUnknownSwitch(unknown);
        return false;
    }
    if (popped == Popped::missing || timeoutMissing) {
        pushError(timeout != nullptr
                      ? "a program name or folder and a timeout in milliseconds are needed"
                      : "a program name or folder is missing");
        return false;
    }
    // The library names an empty folder as such.
    if (selects != Selects::name && !argument.empty() &&
        !zv::processcontrol::isFullPath(argument)) {
        pushError("the folder is not a full path (from a drive or share)");
        return false;
    }
    return true;
}

zvpc_selector_w selectorFor(Selects selects, const std::wstring& text, std::uint32_t flags) {
    if (selects == Selects::folderInUse) {
        placeHelper();
    }
    const bool byFolder = selects != Selects::name;
    const std::uint32_t usingFlag = selects == Selects::folderInUse ? ZVPC_USING_FOLDER : 0U;
    return {sizeof(zvpc_selector_w),
            flags | usingFlag,
            byFolder ? nullptr : text.c_str(),
            byFolder ? text.c_str() : nullptr,
            nullptr,
            0,
            nullptr,
            0};
}

void isRunning(Selects selects) {
    std::wstring text;
    std::uint32_t flags = 0;
    if (!popArguments(selects, flags, text, nullptr, nullptr)) {
        return;
    }
    const auto selector = selectorFor(selects, text, flags);
    std::uint32_t count = 0;
    const auto status = zvpc_count_w(&selector, &count);
    // None seen, but some could not be inspected: never the clean "0".
    if (status == ZVPC_ERROR_UNINSPECTED) {
        pushText(count > 0 ? L"1" : L"2");
        return;
    }
    if (status != ZVPC_OK) {
        pushError(zvpc_status_message(status));
        return;
    }
    pushText(count > 0 ? L"1" : L"0");
}

struct SparedUser {
    std::uint32_t pid;
    std::uint64_t startTime;
};

// How many of processes still run after waiting up to timeoutMs for them all to end.
std::uint32_t stillRunning(const std::vector<SparedUser>& processes, std::uint32_t timeoutMs) {
    const ULONGLONG until = GetTickCount64() + timeoutMs;
    std::uint32_t running = 0;
    for (const auto& spared : processes) {
        const zv::processcontrol::Handle process(
            OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, spared.pid));
        if (!process.isValid()) {
            // Gone, or not ours to wait for: then it may hold the folder still.
            running += GetLastError() == ERROR_INVALID_PARAMETER ? 0U : 1U;
            continue;
        }
        const ULONGLONG now = GetTickCount64();
        const auto created = zv::processcontrol::creationTime(process.get());
        if (created == 0 ||
            (created == spared.startTime &&
             WaitForSingleObject(process.get(), now < until ? static_cast<DWORD>(until - now)
                                                            : 0) != WAIT_OBJECT_0)) {
            ++running;
        }
    }
    return running;
}

void close(Selects selects, bool force, extra_parameters* extra) {
    std::wstring text;
    std::wstring timeoutText;
    std::uint32_t flags = 0;
    CloseSwitches switches;
    switches.flags = force ? ZVPC_CLOSE_FORCE : 0U;
    if (!popArguments(selects, flags, text, &timeoutText, &switches)) {
        return;
    }
    const bool restart = switches.restart;
    std::uint32_t timeout = 0;
    if (!zv::processcontrol::parseTimeout(timeoutText, timeout)) {
        pushError("the timeout is not a number of milliseconds");
        return;
    }
    const auto selector = selectorFor(selects, text, flags);
    if (restart) {
        placeHelper();
    }
    zvpc_restart_list* records = restart ? keptRecords(extra) : nullptr;
    if (restart && records == nullptr) {
        pushError("the plugin cannot keep the closed programs' records");
        return;
    }
    const zvpc_close_options options{sizeof options, switches.flags, timeout, records,
                                     switches.settle};
    zvpc_close_summary summary{};
    summary.size = sizeof summary;
    struct Reported {
        std::vector<LeftRunning> left;
        std::vector<ClosedLink>* links;
        std::vector<SparedUser> ancestors;
        bool byExecutable; // the close chose its processes by their executable's folder
    } reported{{}, records != nullptr ? &closedLinks() : nullptr, {}, selects == Selects::folder};
    const auto status = zvpc_close_w(
        &selector, &options,
        [](void* context, const zvpc_process_w* process, uint32_t outcome) {
            auto& into = *static_cast<Reported*>(context);
            if (outcome == ZVPC_OUTCOME_REFUSED || outcome == ZVPC_OUTCOME_RESPAWNED) {
                std::wstring starter;
                if (outcome == ZVPC_OUTCOME_RESPAWNED && process->parent_name[0] != L'\0') {
                    starter = zv::processcontrol::printable(process->parent_name) + L" (PID " +
                              std::to_wstring(process->parent_pid) + L")";
                }
                into.left.push_back({process->pid, process->start_time, outcome, starter});
            }
            if (into.links != nullptr) {
                const bool ofFolder =
                    (into.byExecutable && (process->flags & ZVPC_PROCESS_DESCENDANT) == 0) ||
                    (process->uses & ZVPC_USES_EXECUTABLE) != 0;
                into.links->push_back({process->pid, process->parent_pid, process->start_time,
                                       outcome == ZVPC_OUTCOME_SPARED,
                                       outcome == ZVPC_OUTCOME_CLOSED ||
                                           outcome == ZVPC_OUTCOME_FORCED ||
                                           outcome == ZVPC_OUTCOME_STOPPED,
                                       ofFolder, process->name});
            }
            // An ancestor that runs from the folder or holds a file of it (a working folder does
            // not stop a file's replacement), such as an updater that started the installer and
            // is on its way out: never closed, but waited for.
            if (outcome == ZVPC_OUTCOME_SPARED && process->pid != GetCurrentProcessId() &&
                (process->uses & ~ZVPC_USES_WORKING_FOLDER) != 0) {
                into.ancestors.push_back({process->pid, process->start_time});
            }
        },
        &reported, &summary);
    auto& left = reported.left;
    if (status != ZVPC_OK) {
        pushError(zvpc_status_message(status));
        return;
    }
    if (!left.empty() && keepLoaded(extra)) {
        leftRunning() = std::move(left);
    } else {
        leftRunning().clear();
    }
    // running holds those that refused to close and those that started again during the close;
    // those that could not be inspected may use the folder still, and so may one that a held file
    // of it stands for.
    pushText(std::to_wstring(summary.running + summary.uninspected + summary.held_files +
                             stillRunning(reported.ancestors, timeout)));
}

// One line per process that uses the folder, "Description (PID 1234)", the program's file name
// standing in for a description it lacks: ready for a message box.
void listUsing() {
    std::wstring text;
    std::uint32_t flags = 0;
    if (!popArguments(Selects::folderInUse, flags, text, nullptr, nullptr)) {
        return;
    }
    const auto selector = selectorFor(Selects::folderInUse, text,
                                      flags | ZVPC_REPORT_UNINSPECTED | ZVPC_REPORT_HELD_FILES);
    std::wstring lines;
    const auto status = zvpc_find_w(
        &selector,
        [](void* context, const zvpc_process_w* process) -> int32_t {
            auto& list = *static_cast<std::wstring*>(context);
            list += list.empty() ? L"" : L"\r\n";
            // What kept the processes above from being vouched for.
            if ((process->flags & ZVPC_PROCESS_HELD_FILE) != 0) {
                list += zv::processcontrol::printable(process->use_path);
                list += L": held by a process that could not be checked";
                return 0;
            }
            const bool described = process->size >= sizeof(zvpc_process_w) &&
                                   process->description != nullptr &&
                                   process->description[0] != L'\0';
            list += zv::processcontrol::printable(described ? process->description : process->name);
            list += L" (PID " + std::to_wstring(process->pid) + L")";
            if ((process->flags & ZVPC_PROCESS_UNINSPECTED) != 0) {
                list += L": could not be checked";
            }
            for (const auto& left : leftRunning()) {
                if (left.pid == process->pid && left.startTime == process->start_time) {
                    list += left.outcome == ZVPC_OUTCOME_REFUSED
                                ? L": refused to close"
                                : L": started again during the close";
                    if (!left.starter.empty()) {
                        list += L" by " + left.starter;
                    }
                }
            }
            return 0;
        },
        &lines, nullptr);
    if (status != ZVPC_OK) {
        pushError(zvpc_status_message(status));
        return;
    }
    // NSIS strings hold at most g_stringsize units with their NUL.
    if (lines.size() >= g_stringsize) {
        lines.resize(g_stringsize - 6);
        lines += L"\r\n...";
    }
    pushText(lines);
}

std::wstring wide(std::string_view utf8) {
    std::u16string text;
    zv::processcontrol::appendUtf16(utf8, text);
    return {text.begin(), text.end()};
}

bool sameName(std::wstring_view left, std::wstring_view right) {
    return left.size() == right.size() &&
           CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

// "Name (PID 1234)" of a closed program, as the lists name processes.
std::wstring closedProgram(std::wstring_view name, std::uint32_t pid) {
    return zv::processcontrol::printable(name) + L" (PID " + std::to_wstring(pid) + L")";
}

void addReportLine(const std::wstring& line) {
    auto& report = restartReport();
    report += report.empty() ? L"" : L"\r\n";
    report += line;
}

// Starts again the records the list holds, adding a line for each to the report, and pushes how
// many could not be started.
void startRecords() {
    std::uint32_t failed = 0;
    if (restartRecords != nullptr) {
        const auto status = zvpc_restart_w(
            restartRecords,
            [](void* /*context*/, const zvpc_restart_result_w* result) {
                const bool service = result->service != nullptr && result->service[0] != L'\0';
                std::wstring line =
                    closedProgram(service ? result->service : result->name, result->pid);
                if (result->outcome == ZVPC_RESTART_RESTARTED) {
                    line += L": started again";
                } else {
                    // The library's messages are ASCII.
                    const std::string_view why = zvpc_status_message(result->reason);
                    line += L": not started again. " + std::wstring(why.begin(), why.end());
                }
                addReportLine(line);
            },
            nullptr, &failed);
        if (status != ZVPC_OK) {
            pushError(zvpc_status_message(status));
            return;
        }
    }
    // Who started whom among the programs now started again is of no further use.
    closedLinks().clear();
    pushText(std::to_wstring(failed));
}

// Starts again what the /RESTART closes ended, and pushes how many could not be.
void restartClosed() {
    restartReport().clear();
    startRecords();
}

// The closed link of pid, the latest when its ID was seen twice; null when none.
const ClosedLink* linkOf(std::uint32_t pid) {
    const auto& links = closedLinks();
    for (auto link = links.rbegin(); link != links.rend(); ++link) {
        if (link->pid == pid) {
            return &*link;
        }
    }
    return nullptr;
}

// Whether a process that one of comingBack started, directly or through others that the closes
// reported, is the record's.
bool startedByOneOf(const zv::processcontrol::RestartRecord& record,
                    const std::vector<std::uint32_t>& comingBack) {
    const ClosedLink* at = linkOf(record.pid);
    // Bounded, should the system's parent links form a loop.
    for (std::size_t step = 0; at != nullptr && step < closedLinks().size(); ++step) {
        const ClosedLink* parent = linkOf(at->parentPid);
        if (parent == nullptr || parent->startTime > at->startTime) {
            return false;
        }
        if (std::find(comingBack.begin(), comingBack.end(), parent->pid) != comingBack.end()) {
            return true;
        }
        at = parent;
    }
    return false;
}

// Whether the record's program runs again by now, from the same folder under the same name, as
// one that a watchdog started again does: starting it too would make two.
bool runsAgain(const zv::processcontrol::RestartRecord& record) {
    const std::wstring path = wide(record.path);
    const auto separator = path.find_last_of(L"\\/");
    if (record.details == nullptr || separator == std::wstring::npos) {
        return false;
    }
    // "C:\" for a program at a drive's root.
    const std::wstring folder = path.substr(0, separator == 2 ? 3 : separator);
    const std::wstring file = path.substr(separator + 1);
    const zvpc_selector_w selector{
        sizeof selector, ZVPC_ALLOW_BROAD, file.c_str(), folder.c_str(), nullptr, 0, nullptr, 0};
    std::uint32_t count = 0;
    return zvpc_count_w(&selector, &count) == ZVPC_OK && count > 0;
}

// What a call of RestartClosedExcept leaves out beside NAME.
struct LeftOut {
    bool runningAgain = false; // /ONCE: the programs that run again by now
    bool folders = false;      // /OUTSIDE: the programs of the closes' folders, and their own
};

// Starts again what the /RESTART closes ended, but the programs named NAME (left to whoever
// starts them, such as an updater) and the programs that a program coming back or left so had
// started (it starts them again itself), and pushes how many could not be started.
void restartClosedExcept() {
    std::wstring name;
    std::wstring unknown;
    LeftOut leaving;
    for (;;) {
        if (!pop(name)) {
            pushError("a program name is missing");
            return;
        }
        if (name.empty() || name.front() != L'/') {
            break;
        }
        if (isSwitch(name, L"/ONCE")) {
            leaving.runningAgain = true;
        } else if (isSwitch(name, L"/OUTSIDE")) {
            leaving.folders = true;
        } else if (unknown.empty()) {
            unknown = name;
        }
    }
    if (!unknown.empty()) {
        pushUnknownSwitch(unknown);
        return;
    }
    restartReport().clear();
    if (restartRecords == nullptr) {
        pushText(L"0");
        return;
    }
    auto taken = restartRecords->take();
    auto& records = taken.records;
    const auto named = [&](const zv::processcontrol::RestartRecord& record) {
        return !name.empty() && sameName(wide(record.name), name);
    };
    const auto ofFolder = [](const zv::processcontrol::RestartRecord& record) {
        const ClosedLink* link = linkOf(record.pid);
        return link != nullptr && link->startTime == record.startTime && link->ofFolder;
    };
    std::vector<bool> runningAgain(records.size(), false);
    std::vector<std::uint32_t> comingBack;
    for (std::size_t index = 0; index < records.size(); ++index) {
        const auto& record = records[index];
        runningAgain[index] = leaving.runningAgain && runsAgain(record);
        if (named(record) || runningAgain[index] || record.details != nullptr ||
            record.serviceDetails != nullptr) {
            comingBack.push_back(record.pid);
        }
    }
    std::vector<std::uint32_t> folderPrograms;
    for (const auto& link : closedLinks()) {
        // Such as an updater's main program, which the updater starts again with its children.
        if (link.spared) {
            comingBack.push_back(link.pid);
        }
        if (leaving.folders && link.ofFolder) {
            folderPrograms.push_back(link.pid);
        }
    }
    std::vector<zv::processcontrol::RestartRecord> starting;
    for (std::size_t index = 0; index < records.size(); ++index) {
        auto& record = records[index];
        if (named(record) || startedByOneOf(record, comingBack) ||
            (leaving.folders && (ofFolder(record) || startedByOneOf(record, folderPrograms)))) {
            continue;
        }
        if (runningAgain[index]) {
            addReportLine(closedProgram(wide(record.name), record.pid) +
                          L": running again already, not started a second time");
            continue;
        }
        starting.push_back(std::move(record));
    }
    restartRecords->add(starting, std::move(taken.locks));
    startRecords();
}

// Whether a /RESTART close of this installer ended a program named NAME, itself or as what a
// chosen program started, since the last restart: "1" or "0".
void wasClosed() {
    std::wstring name;
    if (!pop(name)) {
        pushError("a program name is missing");
        return;
    }
    if (!name.empty() && name.front() == L'/') {
        pushUnknownSwitch(name);
        return;
    }
    const auto& links = closedLinks();
    const bool closed = std::any_of(links.begin(), links.end(), [&](const ClosedLink& link) {
        return link.ended && !name.empty() && sameName(link.name, name);
    });
    pushText(closed ? L"1" : L"0");
}

// What the last restart did, one line per program, ready for a message box.
void listRestarted() {
    std::wstring lines = restartReport();
    if (lines.size() >= g_stringsize) {
        lines.resize(g_stringsize - 6);
        lines += L"\r\n...";
    }
    pushText(lines);
}

// What EXDLL_INIT does, with the size's conversion spelled out: the API's stack functions read
// these for the length of one call.
void begin(int stringSize, LPTSTR variables, stack_t** stacktop) {
    g_stringsize = static_cast<unsigned int>(stringSize);
    g_stacktop = stacktop;
    g_variables = variables;
}

} // namespace

// The entry points, as NSIS calls them.
#define ZVPROCESS_FUNCTION(name)                                                                   \
    extern "C" __declspec(dllexport) void __cdecl name(HWND /*parent*/, int string_size,           \
                                                       LPTSTR variables, stack_t** stacktop,       \
                                                       [[maybe_unused]] extra_parameters* extra)

// NOLINTBEGIN(cppcoreguidelines-macro-usage)
ZVPROCESS_FUNCTION(IsRunning) {
    begin(string_size, variables, stacktop);
    isRunning(Selects::name);
}

ZVPROCESS_FUNCTION(IsRunningUnder) {
    begin(string_size, variables, stacktop);
    isRunning(Selects::folder);
}

ZVPROCESS_FUNCTION(IsInUse) {
    begin(string_size, variables, stacktop);
    isRunning(Selects::folderInUse);
}

ZVPROCESS_FUNCTION(CloseUsing) {
    begin(string_size, variables, stacktop);
    close(Selects::folderInUse, false, extra);
}

ZVPROCESS_FUNCTION(EndUsing) {
    begin(string_size, variables, stacktop);
    close(Selects::folderInUse, true, extra);
}

ZVPROCESS_FUNCTION(ListUsing) {
    begin(string_size, variables, stacktop);
    listUsing();
}

ZVPROCESS_FUNCTION(Close) {
    begin(string_size, variables, stacktop);
    close(Selects::name, false, extra);
}

ZVPROCESS_FUNCTION(CloseUnder) {
    begin(string_size, variables, stacktop);
    close(Selects::folder, false, extra);
}

ZVPROCESS_FUNCTION(End) {
    begin(string_size, variables, stacktop);
    close(Selects::name, true, extra);
}

ZVPROCESS_FUNCTION(EndUnder) {
    begin(string_size, variables, stacktop);
    close(Selects::folder, true, extra);
}

ZVPROCESS_FUNCTION(RestartClosed) {
    begin(string_size, variables, stacktop);
    try {
        restartClosed();
    } catch (...) {
        pushError("out of memory");
    }
}

ZVPROCESS_FUNCTION(RestartClosedExcept) {
    begin(string_size, variables, stacktop);
    try {
        restartClosedExcept();
    } catch (...) {
        pushError("out of memory");
    }
}

ZVPROCESS_FUNCTION(WasClosed) {
    begin(string_size, variables, stacktop);
    try {
        wasClosed();
    } catch (...) {
        pushError("out of memory");
    }
}

ZVPROCESS_FUNCTION(ListRestarted) {
    begin(string_size, variables, stacktop);
    try {
        listRestarted();
    } catch (...) {
        pushError("out of memory");
    }
}
// NOLINTEND(cppcoreguidelines-macro-usage)

// Since 1.9, after an update: the processes that run a file of the folder that an updater renamed
// aside or removed under them (ZVPC_OUTDATED), from programs anywhere. ListOutdated FOLDER pushes
// one line per process, "Description (PID 1234): PATH" with its first outdated file, or ": could
// not be checked"; RestartOutdated FOLDER TIMEOUT closes them, ends those still running after
// TIMEOUT milliseconds, starts them again at once, and pushes how many still run, could not be
// checked or did not start again.
namespace {

zvpc_selector_w outdatedSelector(const std::wstring& folder, std::uint32_t flags) {
    return selectorFor(Selects::folderInUse, folder,
                       flags | ZVPC_OUTDATED | ZVPC_REPORT_UNINSPECTED);
}

void listOutdated() {
    std::wstring folder;
    std::uint32_t flags = 0;
    if (!popArguments(Selects::folderInUse, flags, folder, nullptr, nullptr)) {
        return;
    }
    const auto selector = outdatedSelector(folder, flags);
    std::wstring lines;
    const auto status = zvpc_find_w(
        &selector,
        [](void* context, const zvpc_process_w* process) -> int32_t {
            auto& list = *static_cast<std::wstring*>(context);
            list += list.empty() ? L"" : L"\r\n";
            const bool described =
                process->description != nullptr && process->description[0] != L'\0';
            list += zv::processcontrol::printable(described ? process->description : process->name);
            list += L" (PID " + std::to_wstring(process->pid) + L")";
            list += (process->flags & ZVPC_PROCESS_UNINSPECTED) != 0
                        ? std::wstring(L": could not be checked")
                        : L": " + zv::processcontrol::printable(process->use_path);
            return 0;
        },
        &lines, nullptr);
    if (status != ZVPC_OK) {
        pushError(zvpc_status_message(status));
        return;
    }
    if (lines.size() >= g_stringsize) {
        lines.resize(g_stringsize - 6);
        lines += L"\r\n...";
    }
    pushText(lines);
}

void restartOutdated() {
    std::wstring folder;
    std::wstring timeoutText;
    std::uint32_t flags = 0;
    if (!popArguments(Selects::folderInUse, flags, folder, &timeoutText, nullptr)) {
        return;
    }
    std::uint32_t timeout = 0;
    if (!zv::processcontrol::parseTimeout(timeoutText, timeout)) {
        pushError("the timeout is not a number of milliseconds");
        return;
    }
    const auto selector = outdatedSelector(folder, flags);
    zvpc_restart_list* created = nullptr;
    if (zvpc_restart_list_create(&created) != ZVPC_OK) {
        pushError("out of memory");
        return;
    }
    // Its own list, freed on the way out: nothing is left for RestartClosed.
    const std::unique_ptr<zvpc_restart_list, decltype(&zvpc_restart_list_free)> records(
        created, &zvpc_restart_list_free);
    const zvpc_close_options options{sizeof options, ZVPC_CLOSE_FORCE, timeout, records.get(), 0};
    zvpc_close_summary summary{};
    summary.size = sizeof summary;
    auto status = zvpc_close_w(&selector, &options, nullptr, nullptr, &summary);
    std::uint32_t failed = 0;
    if (status == ZVPC_OK) {
        status = zvpc_restart_w(records.get(), nullptr, nullptr, &failed);
    }
    if (status != ZVPC_OK) {
        pushError(zvpc_status_message(status));
        return;
    }
    pushText(std::to_wstring(summary.running + summary.uninspected + failed));
}

} // namespace

// NOLINTBEGIN(cppcoreguidelines-macro-usage)
ZVPROCESS_FUNCTION(ListOutdated) {
    begin(string_size, variables, stacktop);
    listOutdated();
}

ZVPROCESS_FUNCTION(RestartOutdated) {
    begin(string_size, variables, stacktop);
    try {
        restartOutdated();
    } catch (...) {
        pushError("out of memory");
    }
}
// NOLINTEND(cppcoreguidelines-macro-usage)
