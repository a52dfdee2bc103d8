// The C interface: checks what the caller passed, converts text, and catches everything before
// it could leave the library.

#include "close/Close.h"
#include "close/Find.h"
#include "restart/RestartList.h"
#include "services/Services.h"
#include "system/FolderLock.h"
#include "text/Text.h"
#include "walk/FileName.h"
#include "walk/Platform.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>
#include <zv/processcontrol.h>

namespace zv::processcontrol {
namespace {

constexpr std::uint32_t knownSelectorFlags =
    ZVPC_INCLUDE_CALLER | ZVPC_TREE | ZVPC_SAME_USER | ZVPC_ALLOW_BROAD | ZVPC_USING_FOLDER |
    ZVPC_REPORT_UNINSPECTED | ZVPC_REPORT_HELD_FILES | ZVPC_STRICT_INSPECTION | ZVPC_IGNORE_CASE |
    ZVPC_OUTDATED;
constexpr std::uint32_t knownCloseFlags =
    ZVPC_CLOSE_FORCE | ZVPC_CLOSE_DRY_RUN | ZVPC_CLOSE_SERVICES;

// Runs body, turning what it throws into a status.
template <typename Body>
zvpc_status guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return ZVPC_ERROR_OUT_OF_MEMORY;
    } catch (...) {
        return ZVPC_ERROR_PROCESS_LIST;
    }
}

template <typename Text>
zvpc_status takeText(const Text* text, std::string& out) {
    if constexpr (sizeof(Text) == 1) {
        return takeUtf8(text, out);
    } else {
        return takeUtf16(text, out);
    }
}

template <typename Selector>
constexpr std::size_t firstSelectorSize() {
    return std::is_same_v<Selector, zvpc_selector> ? ZVPC_SELECTOR_SIZE_V1
                                                   : ZVPC_SELECTOR_W_SIZE_V1;
}

// The size of 1.1's selector, which has the name list but no spared processes.
template <typename Selector>
constexpr std::size_t nameListSelectorSize() {
    return std::is_same_v<Selector, zvpc_selector> ? ZVPC_SELECTOR_SIZE_V1_1
                                                   : ZVPC_SELECTOR_W_SIZE_V1_1;
}

template <typename Text>
zvpc_status takeName(const Text* name, Selection& selection) {
    if (name == nullptr) {
        return ZVPC_ERROR_NULL_ARGUMENT;
    }
    if (name[0] == 0) {
        return ZVPC_ERROR_EMPTY_NAME;
    }
    auto& taken = selection.names.emplace_back();
    if (const auto status = takeText(name, taken); status != ZVPC_OK) {
        return status;
    }
    return isProcessName(taken) ? ZVPC_OK : ZVPC_ERROR_NOT_A_FILE_NAME;
}

// Checks a selector of either encoding and of any size this library knows, and fills selection
// from it.
template <typename Selector>
zvpc_status takeSelector(const Selector* selector, Selection& selection) {
    if (selector == nullptr) {
        return ZVPC_ERROR_NULL_ARGUMENT;
    }
    if (selector->size != sizeof(Selector) && selector->size != nameListSelectorSize<Selector>() &&
        selector->size != firstSelectorSize<Selector>()) {
        return ZVPC_ERROR_STRUCT_SIZE;
    }
    if ((selector->flags & ~knownSelectorFlags) != 0) {
        return ZVPC_ERROR_UNKNOWN_FLAGS;
    }
    const bool hasNameList =
        selector->size >= nameListSelectorSize<Selector>() && selector->name_count > 0;
    const bool hasSpared = selector->size == sizeof(Selector) && selector->spared_count > 0;
    if (hasSpared && selector->spared_pids == nullptr) {
        return ZVPC_ERROR_NULL_ARGUMENT;
    }
    if (hasNameList && selector->names == nullptr) {
        return ZVPC_ERROR_NULL_ARGUMENT;
    }
    if (hasNameList && selector->name_count > ZVPC_NAMES_MAX) {
        return ZVPC_ERROR_TOO_MANY_NAMES;
    }
    selection.outdated = (selector->flags & ZVPC_OUTDATED) != 0;
    if (selector->name == nullptr && !hasNameList && selector->folder == nullptr &&
        !selection.outdated) {
        return ZVPC_ERROR_NO_SELECTOR;
    }
    selection.includeCaller = (selector->flags & ZVPC_INCLUDE_CALLER) != 0;
    selection.tree = (selector->flags & ZVPC_TREE) != 0;
    selection.sameUser = (selector->flags & ZVPC_SAME_USER) != 0;
    selection.allowBroad = (selector->flags & ZVPC_ALLOW_BROAD) != 0;
    selection.usingFolder = (selector->flags & ZVPC_USING_FOLDER) != 0;
    selection.reportUninspected = (selector->flags & ZVPC_REPORT_UNINSPECTED) != 0;
    selection.reportHeldFiles = (selector->flags & ZVPC_REPORT_HELD_FILES) != 0;
    selection.strictInspection = (selector->flags & ZVPC_STRICT_INSPECTION) != 0;
    selection.ignoreCase = (selector->flags & ZVPC_IGNORE_CASE) != 0;
    if (selector->name != nullptr) {
        if (const auto status = takeName(selector->name, selection); status != ZVPC_OK) {
            return status;
        }
    }
    if (hasNameList) {
        selection.names.reserve(selection.names.size() + selector->name_count);
        for (std::uint32_t i = 0; i < selector->name_count; ++i) {
            if (const auto status = takeName(selector->names[i], selection); status != ZVPC_OK) {
                return status;
            }
        }
    }
    if (hasSpared) {
        selection.sparedPids.assign(selector->spared_pids,
                                    selector->spared_pids + selector->spared_count);
    }
    if (selector->folder != nullptr) {
        if (selector->folder[0] == 0) {
            return ZVPC_ERROR_EMPTY_FOLDER;
        }
        selection.hasFolder = true;
        if (const auto status = takeText(selector->folder, selection.folder); status != ZVPC_OK) {
            return status;
        }
    }
    return ZVPC_OK;
}

// Whether the caller's summary is of no size that a version of this header gave it.
template <typename Summary>
bool hasBadSize(const Summary* summary, std::initializer_list<std::size_t> earlierSizes) {
    return summary != nullptr && summary->size != sizeof(Summary) &&
           std::find(earlierSizes.begin(), earlierSizes.end(), summary->size) == earlierSizes.end();
}

// Writes the fields of full that the caller's summary has room for, keeping its size. One too
// small for held_files counts them as uninspected: never a clean answer for an earlier caller.
template <typename Summary>
void store(Summary full, Summary* summary) {
    if (summary != nullptr) {
        if (summary->size < offsetof(Summary, held_files) + sizeof full.held_files &&
            summary->size >= offsetof(Summary, uninspected) + sizeof full.uninspected) {
            full.uninspected += full.held_files;
        }
        full.size = summary->size;
        std::memcpy(summary, &full, std::min<std::size_t>(summary->size, sizeof full));
    }
}

// UTF-8 text in the code units the caller asked for; scratch serves the conversion.
template <typename Unit>
void convertText(std::string_view text, std::basic_string<Unit>& out, std::u16string& scratch) {
    if constexpr (sizeof(Unit) == 1) {
        out.assign(text);
    } else if constexpr (std::is_same_v<Unit, char16_t>) {
        out.clear();
        appendUtf16(text, out);
    } else {
        // zvpc_char16 is wchar_t on Windows and char16_t elsewhere.
        scratch.clear();
        appendUtf16(text, scratch);
        out.assign(scratch.begin(), scratch.end());
    }
}

// A process record in the encoding the caller asked for. The record's strings live in this
// object, so that one conversion buffer serves every process of a call.
template <typename Record, typename Unit>
class ProcessRecord {
public:
    const Record* fill(const Process& process) {
        convert(process.name, name);
        convert(process.path, path);
        convert(process.usePath, usePath);
        convert(process.services, services);
        convert(process.pathKnown ? describeProgram(process.path) : std::string(), description);
        convert(process.user.empty() ? std::string_view() : nameOf(process.user), user);
        convert(process.parentName, parentName);
        convert(process.parentPath, parentPath);
        usePaths.clear();
        for (std::string_view rest = process.usePaths; !rest.empty();) {
            const auto end = rest.find('\0');
            convert(rest.substr(0, end), usePaths.emplace_back());
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
        usePathPointers.clear();
        for (const auto& usePathText : usePaths) {
            usePathPointers.push_back(usePathText.c_str());
        }
        record.size = sizeof record;
        record.pid = process.pid;
        record.parent_pid = process.parentPid;
        record.flags = (process.pathKnown ? ZVPC_PROCESS_PATH_KNOWN : 0U) |
                       (process.caller ? ZVPC_PROCESS_CALLER : 0U) |
                       (process.descendant ? ZVPC_PROCESS_DESCENDANT : 0U) |
                       (process.uninspected ? ZVPC_PROCESS_UNINSPECTED : 0U) |
                       (process.heldFile ? ZVPC_PROCESS_HELD_FILE : 0U) |
                       (process.needsReboot ? ZVPC_PROCESS_NEEDS_REBOOT : 0U) |
                       process.serviceFlags;
        record.start_time = process.startTime;
        record.name = name.c_str();
        record.path = path.c_str();
        record.uses = process.uses;
        record.use_path = usePath.c_str();
        record.description = description.c_str();
        record.service = services.c_str();
        record.user = user.c_str();
        if (!clock) {
            clock.emplace();
        }
        record.started_unix_ms =
            process.startTime != 0 ? clock->unixMilliseconds(process.startTime) : 0;
        record.use_paths = usePathPointers.empty() ? nullptr : usePathPointers.data();
        record.use_path_count = static_cast<std::uint32_t>(usePathPointers.size());
        record.parent_name = parentName.c_str();
        record.parent_path = parentPath.c_str();
        record.outdated_count = process.outdatedCount;
        return &record;
    }

private:
    void convert(std::string_view text, std::basic_string<Unit>& out) {
        convertText(text, out, units);
    }

    // Most processes of a call share a few users, whose names the system is asked for once.
    const std::string& nameOf(std::string_view identity) {
        auto known = userNames.find(identity);
        if (known == userNames.end()) {
            known = userNames.emplace(identity, nameOfUser(identity)).first;
        }
        return known->second;
    }

    std::map<std::string, std::string, std::less<>> userNames;
    std::basic_string<Unit> name;
    std::basic_string<Unit> path;
    std::basic_string<Unit> usePath;
    std::basic_string<Unit> description;
    std::basic_string<Unit> services;
    std::basic_string<Unit> user;
    std::basic_string<Unit> parentName;
    std::basic_string<Unit> parentPath;
    // A deque, so that a path's text stays where it is while more are added.
    std::deque<std::basic_string<Unit>> usePaths;
    std::vector<const Unit*> usePathPointers;
    std::u16string units;
    std::optional<StartClock> clock;
    Record record{};
};

using Utf8Record = ProcessRecord<zvpc_process, char>;
using Utf16Record = ProcessRecord<zvpc_process_w, zvpc_char16>;

template <typename Record, typename Callback>
class CallbackVisitor final : public ProcessVisitor {
public:
    CallbackVisitor(Callback function, void* functionContext)
        : callback(function), context(functionContext) {}

    bool visit(const Process& process) override {
        return callback(context, record.fill(process)) == 0;
    }

private:
    Callback callback;
    void* context;
    Record record;
};

template <typename Record, typename Callback>
class CallbackReporter final : public CloseReporter {
public:
    CallbackReporter(Callback function, void* functionContext)
        : callback(function), context(functionContext) {}

    void report(const Process& process, std::uint32_t outcome) override {
        if (callback != nullptr) {
            callback(context, record.fill(process), outcome);
        }
    }

private:
    Callback callback;
    void* context;
    Record record;
};

// timeoutMs: how long the folder's files may take, at least a second; none without.
template <typename Record, typename Selector, typename Callback>
zvpc_status find(const Selector* selector, Callback callback, void* context,
                 zvpc_find_summary* summary,
                 std::optional<std::uint32_t> timeoutMs = std::nullopt) noexcept {
    return guarded([&] {
        Selection selection;
        if (const auto status = takeSelector(selector, selection); status != ZVPC_OK) {
            return status;
        }
        if (callback == nullptr) {
            return ZVPC_ERROR_NULL_ARGUMENT;
        }
        if (timeoutMs) {
            if (*timeoutMs > ZVPC_TIMEOUT_MAX) {
                return ZVPC_ERROR_TIMEOUT_OUT_OF_RANGE;
            }
            selection.filesDeadline = Clock::now() + std::chrono::milliseconds(*timeoutMs);
        }
        if (hasBadSize(summary, {ZVPC_FIND_SUMMARY_SIZE_V1, ZVPC_FIND_SUMMARY_SIZE_V1_1})) {
            return ZVPC_ERROR_STRUCT_SIZE;
        }
        selection.withUsers = true;
        CallbackVisitor<Record, Callback> visitor(callback, context);
        FindCounts counts;
        const auto status = findProcesses(selection, false, visitor, counts, true);
        if (status == ZVPC_OK) {
            zvpc_find_summary full{};
            full.found = counts.found;
            full.spared = counts.spared;
            full.unreadable_paths = counts.unreadablePaths;
            full.unreadable_users = counts.unreadableUsers;
            full.uninspected = counts.uninspected;
            full.held_files = counts.heldFiles;
            store(full, summary);
        }
        return status;
    });
}

template <typename Selector>
zvpc_status count(const Selector* selector, std::uint32_t* count) noexcept {
    return guarded([&] {
        Selection selection;
        if (const auto status = takeSelector(selector, selection); status != ZVPC_OK) {
            return status;
        }
        if (count == nullptr) {
            return ZVPC_ERROR_NULL_ARGUMENT;
        }
        return countProcesses(selection, *count);
    });
}

template <typename Selector>
zvpc_status wait(const Selector* selector, std::uint32_t timeoutMs,
                 std::uint32_t* stillRunning) noexcept {
    return guarded([&] {
        Selection selection;
        if (const auto status = takeSelector(selector, selection); status != ZVPC_OK) {
            return status;
        }
        if (stillRunning == nullptr) {
            return ZVPC_ERROR_NULL_ARGUMENT;
        }
        if (timeoutMs > ZVPC_TIMEOUT_MAX) {
            return ZVPC_ERROR_TIMEOUT_OUT_OF_RANGE;
        }
        return waitUntilNoneRuns(selection, timeoutMs, *stillRunning);
    });
}

template <typename Record, typename Selector, typename Callback>
zvpc_status close(const Selector* selector, const zvpc_close_options* options, Callback callback,
                  void* context, zvpc_close_summary* summary) noexcept {
    return guarded([&] {
        Selection selection;
        if (const auto status = takeSelector(selector, selection); status != ZVPC_OK) {
            return status;
        }
        if (options == nullptr) {
            return ZVPC_ERROR_NULL_ARGUMENT;
        }
        if ((options->size != sizeof *options && options->size != ZVPC_CLOSE_OPTIONS_SIZE_V1_2 &&
             options->size != ZVPC_CLOSE_OPTIONS_SIZE_V1) ||
            hasBadSize(summary, {ZVPC_CLOSE_SUMMARY_SIZE_V1, ZVPC_CLOSE_SUMMARY_SIZE_V1_1,
                                 ZVPC_CLOSE_SUMMARY_SIZE_V1_4, ZVPC_CLOSE_SUMMARY_SIZE_V1_7})) {
            return ZVPC_ERROR_STRUCT_SIZE;
        }
        if ((options->flags & ~knownCloseFlags) != 0) {
            return ZVPC_ERROR_UNKNOWN_FLAGS;
        }
        const std::uint32_t settle =
            options->size == sizeof *options ? options->settle_ms : std::uint32_t{0};
        if (options->timeout_ms > ZVPC_TIMEOUT_MAX ||
            (settle > ZVPC_TIMEOUT_MAX && settle != ZVPC_SETTLE_NONE)) {
            return ZVPC_ERROR_TIMEOUT_OUT_OF_RANGE;
        }
        const auto start = Clock::now();
        selection.withUsers = callback != nullptr;
        CloseRequest request;
        request.force = (options->flags & ZVPC_CLOSE_FORCE) != 0;
        request.dryRun = (options->flags & ZVPC_CLOSE_DRY_RUN) != 0;
        request.services = (options->flags & ZVPC_CLOSE_SERVICES) != 0;
        request.timeoutMs = options->timeout_ms;
        request.settleMs = settle == 0                  ? ZVPC_SETTLE_DEFAULT_MS
                           : settle == ZVPC_SETTLE_NONE ? 0
                                                        : settle;
        auto* const list =
            options->size >= ZVPC_CLOSE_OPTIONS_SIZE_V1_2 ? options->restart : nullptr;
        // One updater at a time takes a folder: a list that took it in an earlier close of this
        // process keeps it for the rest of the update. A close of what runs replaced files
        // anywhere takes one lock of its own, so that two such closes never both start a program
        // again.
        std::unique_ptr<FolderLock> lock;
        if ((selection.hasFolder || selection.outdated) && !request.dryRun) {
            std::string key = "outdated";
            if (selection.hasFolder) {
                if (const auto status = identifyFolder(selection.folder, key); status != ZVPC_OK) {
                    return status;
                }
            }
            bool busy = false;
            lock = FolderLock::take(
                key, start + std::chrono::milliseconds(options->timeout_ms),
                [&] { return KeptFolderLock::keptHere(key); }, busy);
            if (busy) {
                return ZVPC_ERROR_BUSY;
            }
            // What waiting took of the time.
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            request.timeoutMs -=
                static_cast<std::uint32_t>(std::min<long long>(waited, request.timeoutMs));
        }
        // Gathered apart and added at the end, so that a list shared with another thread's
        // close is locked only for that.
        std::vector<RestartRecord> recorded;
        if (list != nullptr) {
            request.restart = &recorded;
        }
        CallbackReporter<Record, Callback> reporter(callback, context);
        zvpc_close_summary counts{};
        const auto status = closeProcesses(selection, request, reporter, counts);
        if (list != nullptr) {
            std::vector<std::unique_ptr<FolderLock>> kept;
            kept.push_back(std::move(lock));
            list->add(recorded, std::move(kept));
        }
        if (status == ZVPC_OK) {
            store(counts, summary);
        }
        return status;
    });
}

template <typename Result, typename Unit>
class RestartReport {
public:
    const Result* fill(const RestartRecord& restart, const RestartOutcome& outcome) {
        convert(restart.name, name);
        convert(restart.path, path);
        convert(restart.services, services);
        result.size = sizeof result;
        result.pid = restart.pid;
        result.new_pid = outcome.newPid;
        result.outcome = outcome.outcome;
        result.reason = outcome.reason;
        result.name = name.c_str();
        result.path = path.c_str();
        result.service = services.c_str();
        return &result;
    }

private:
    void convert(std::string_view text, std::basic_string<Unit>& out) {
        convertText(text, out, units);
    }

    std::basic_string<Unit> name;
    std::basic_string<Unit> path;
    std::basic_string<Unit> services;
    std::u16string units;
    Result result{};
};

template <typename Result, typename Unit, typename Callback>
zvpc_status restart(zvpc_restart_list* list, Callback callback, void* context,
                    std::uint32_t* failed) noexcept {
    return guarded([&] {
        if (list == nullptr) {
            return ZVPC_ERROR_NULL_ARGUMENT;
        }
        // Each record starts once, even should a callback start the list again. The folders'
        // locks go once they have all started.
        const auto taken = list->take();
        const auto& records = taken.records;
        RestartReport<Result, Unit> report;
        std::uint32_t notRestarted = 0;
        for (const auto& record : records) {
            RestartOutcome outcome;
            if (record.serviceDetails) {
                outcome = startServices(record);
            } else if (record.details) {
                outcome = startAgain(record);
            } else {
                outcome.outcome = ZVPC_RESTART_NOT_RESTARTABLE;
                outcome.reason = ZVPC_ERROR_NOT_RESTARTABLE;
            }
            notRestarted += outcome.outcome == ZVPC_RESTART_RESTARTED ? 0 : 1;
            if (callback != nullptr) {
                callback(context, report.fill(record, outcome));
            }
        }
        if (failed != nullptr) {
            *failed = notRestarted;
        }
        return ZVPC_OK;
    });
}

} // namespace
} // namespace zv::processcontrol

namespace pc = zv::processcontrol;

extern "C" {

ZVPC_API const char* ZVPC_CALL zvpc_status_message(zvpc_status status) {
    switch (status) {
    case ZVPC_OK:
        return "The call succeeded.";
    case ZVPC_ERROR_NULL_ARGUMENT:
        return "A required argument is missing (a null pointer).";
    case ZVPC_ERROR_STRUCT_SIZE:
        return "A structure's size field does not match this version of the library.";
    case ZVPC_ERROR_NO_SELECTOR:
        return "Neither a program name nor a folder was given.";
    case ZVPC_ERROR_EMPTY_NAME:
        return "The program name is empty.";
    case ZVPC_ERROR_EMPTY_FOLDER:
        return "The folder is empty.";
    case ZVPC_ERROR_FOLDER_NOT_FOUND:
        return "The folder does not exist or is not a folder.";
    case ZVPC_ERROR_INVALID_UTF8:
        return "A text is not valid UTF-8.";
    case ZVPC_ERROR_INVALID_UTF16:
        return "A text is not valid UTF-16.";
    case ZVPC_ERROR_TEXT_TOO_LONG:
        return "A name or folder is longer than 32767 code units.";
    case ZVPC_ERROR_BUFFER_TOO_SMALL:
        return "The buffer is too small for the result.";
    case ZVPC_ERROR_TIMEOUT_OUT_OF_RANGE:
        return "The timeout is longer than one day.";
    case ZVPC_ERROR_UNKNOWN_FLAGS:
        return "A flags field holds an option that this version of the library does not know.";
    case ZVPC_ERROR_OUT_OF_MEMORY:
        return "Memory ran out.";
    case ZVPC_ERROR_PROCESS_LIST:
        return "The list of running processes could not be read.";
    case ZVPC_ERROR_OUT_OF_DESCRIPTORS:
        return "The caller has no file descriptor or handle left to read the processes with.";
    case ZVPC_ERROR_BROAD_FOLDER:
        return "The folder is a file-system root or holds the system's or the users' top "
               "folders; closing what runs inside it would reach far beyond one program.";
    case ZVPC_ERROR_NOT_RESTARTABLE:
        return "What starting the program again needs (its arguments, working folder, "
               "environment or user) could not be read when it was closed.";
    case ZVPC_ERROR_EXECUTABLE_MISSING:
        return "The program's executable is no longer where it ran from.";
    case ZVPC_ERROR_USER_SWITCH:
        return "The program could not be started as the user who ran it.";
    case ZVPC_ERROR_START_FAILED:
        return "The system could not start the program.";
    case ZVPC_ERROR_UNINSPECTED:
        return "Some processes could not be checked for their use of the folder (another "
               "user's or a protected process, or one whose executable could not be read), or a "
               "file of the folder is held by a process that none could see: any of them may "
               "use it.";
    case ZVPC_ERROR_TOO_MANY_NAMES:
        return "More than 65536 program names were given.";
    case ZVPC_ERROR_KNOWN_FOLDERS:
        return "The system did not name all of its top folders, so a folder could not be "
               "checked against them.";
    case ZVPC_ERROR_SERVICE_MANAGER:
        return "The service manager could not be reached, or refused the request.";
    case ZVPC_ERROR_SERVICE_GONE:
        return "The service manager no longer knows the service: it was deleted, or it was a "
               "transient unit that its manager forgot once it stopped.";
    case ZVPC_ERROR_NOT_A_FILE_NAME:
        return "A program name is not an executable's file name: it is a path, holds a wildcard "
               "(* or ?), or on Windows has no extension (such as .exe) or holds a character "
               "that no file name may hold.";
    case ZVPC_ERROR_BUSY:
        return "Another close of the same folder held it for the whole of the timeout: nothing "
               "was asked to close.";
    default:
        return "Unknown status code.";
    }
}

ZVPC_API zvpc_status ZVPC_CALL zvpc_copy_status_message(zvpc_status status, char* buffer,
                                                        size_t capacity, size_t* length) {
    const std::string_view message = zvpc_status_message(status);
    if (length != nullptr) {
        *length = message.size();
    }
    if (buffer == nullptr && capacity != 0) {
        return ZVPC_ERROR_NULL_ARGUMENT;
    }
    if (capacity <= message.size()) {
        return ZVPC_ERROR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, message.data(), message.size());
    buffer[message.size()] = '\0';
    return ZVPC_OK;
}

ZVPC_API zvpc_status ZVPC_CALL zvpc_find(const zvpc_selector* selector, zvpc_find_callback callback,
                                         void* context, zvpc_find_summary* summary) {
    return pc::find<pc::Utf8Record>(selector, callback, context, summary);
}

ZVPC_API zvpc_status ZVPC_CALL zvpc_find_w(const zvpc_selector_w* selector,
                                           zvpc_find_callback_w callback, void* context,
                                           zvpc_find_summary* summary) {
    return pc::find<pc::Utf16Record>(selector, callback, context, summary);
}

ZVPC_API zvpc_status ZVPC_CALL zvpc_find_within(const zvpc_selector* selector, uint32_t timeout_ms,
                                                zvpc_find_callback callback, void* context,
                                                zvpc_find_summary* summary) {
    return pc::find<pc::Utf8Record>(selector, callback, context, summary, timeout_ms);
}

ZVPC_API zvpc_status ZVPC_CALL zvpc_find_within_w(const zvpc_selector_w* selector,
                                                  uint32_t timeout_ms,
                                                  zvpc_find_callback_w callback, void* context,
                                                  zvpc_find_summary* summary) {
    return pc::find<pc::Utf16Record>(selector, callback, context, summary, timeout_ms);
}

ZVPC_API zvpc_status ZVPC_CALL zvpc_count(const zvpc_selector* selector, uint32_t* count) {
    return pc::count(selector, count);
}

ZVPC_API zvpc_status ZVPC_CALL zvpc_count_w(const zvpc_selector_w* selector, uint32_t* count) {
    return pc::count(selector, count);
}

ZVPC_API zvpc_status ZVPC_CALL zvpc_wait(const zvpc_selector* selector, uint32_t timeout_ms,
                                         uint32_t* still_running) {
    return pc::wait(selector, timeout_ms, still_running);
}

ZVPC_API zvpc_status ZVPC_CALL zvpc_wait_w(const zvpc_selector_w* selector, uint32_t timeout_ms,
                                           uint32_t* still_running) {
    return pc::wait(selector, timeout_ms, still_running);
}

ZVPC_API zvpc_status ZVPC_CALL zvpc_close(const zvpc_selector* selector,
                                          const zvpc_close_options* options,
                                          zvpc_close_callback callback, void* context,
                                          zvpc_close_summary* summary) {
    return pc::close<pc::Utf8Record>(selector, options, callback, context, summary);
}

ZVPC_API zvpc_status ZVPC_CALL zvpc_close_w(const zvpc_selector_w* selector,
                                            const zvpc_close_options* options,
                                            zvpc_close_callback_w callback, void* context,
                                            zvpc_close_summary* summary) {
    return pc::close<pc::Utf16Record>(selector, options, callback, context, summary);
}

ZVPC_API zvpc_status ZVPC_CALL zvpc_restart_list_create(zvpc_restart_list** list) {
    if (list == nullptr) {
        return ZVPC_ERROR_NULL_ARGUMENT;
    }
    try {
        *list = std::make_unique<zvpc_restart_list>().release();
        return ZVPC_OK;
    } catch (const std::bad_alloc&) {
        *list = nullptr;
        return ZVPC_ERROR_OUT_OF_MEMORY;
    }
}

ZVPC_API void ZVPC_CALL zvpc_restart_list_free(zvpc_restart_list* list) {
    // Taken back by the owner that made it.
    std::unique_ptr<zvpc_restart_list> owned(list);
}

ZVPC_API zvpc_status ZVPC_CALL zvpc_restart(zvpc_restart_list* list, zvpc_restart_callback callback,
                                            void* context, uint32_t* failed) {
    return pc::restart<zvpc_restart_result, char>(list, callback, context, failed);
}

ZVPC_API zvpc_status ZVPC_CALL zvpc_restart_w(zvpc_restart_list* list,
                                              zvpc_restart_callback_w callback, void* context,
                                              uint32_t* failed) {
    return pc::restart<zvpc_restart_result_w, zvpc_char16>(list, callback, context, failed);
}

} // extern "C"
