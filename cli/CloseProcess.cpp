#include "Command.h"
#include "Common.h"
#include "Program.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#include <zv/processcontrol.h>

namespace zvrpf::cli {
namespace {

constexpr int exitNoneRuns = 0;
constexpr int exitSomeRun = 1;
constexpr int exitUsage = 2;
constexpr int exitUninspected = 3;
constexpr int exitFailure = 4;

constexpr double defaultTimeoutSeconds = 10;
constexpr double defaultSettleSeconds = ZVPC_SETTLE_DEFAULT_MS / 1000.0;
constexpr double maxTimeoutSeconds = ZVPC_TIMEOUT_MAX / 1000.0;

constexpr std::string_view usage =
    "Usage: close-process [OPTION...] NAME...\n"
    "       close-process (--under | --using) DIR [OPTION...] [NAME...]\n"
    "       close-process [OPTION...] [NAME...] --restart-after -- COMMAND [ARG...]\n"
    "       close-process --outdated [--services] --restart [OPTION...] [NAME...]\n"
    "\n"
    "Asks every process whose executable file name is NAME (extension included, no\n"
    "directory; on Linux exactly, unless -i) to close, waits for them, and with --force ends\n"
    "those still running at the deadline. Leaves alone itself and the processes that started\n"
    "it. Prints PID<TAB>NAME<TAB>OUTCOME for each process, OUTCOME being one of closed,\n"
    "forced, still-running, refused (it said no to the request to close), respawned (it\n"
    "started again during the close and runs on), gone, denied, spared, needs-reboot (see\n"
    "--outdated), or uninspected for one whose use of the folder of --using, or whose files\n"
    "with --outdated, could not be read (another user's: left alone).\n"
    "A program that a service manager runs is closed like any other, and its manager may\n"
    "start it again at once; with --services its service is stopped through the manager\n"
    "instead, and it is printed as PID<TAB>NAME<TAB>stopped<TAB>SERVICE once it has ended;\n"
    "forced<TAB>SERVICE when it outlived the deadline, stopping<TAB>SERVICE when its\n"
    "manager was still stopping it then (its stop goes on; with --force it is ended through\n"
    "its manager), and still-running<TAB>SERVICE when its service could not be stopped and it\n"
    "still runs, or the service came back.\n"
    "NAME escapes backslash (POSIX), tab, newline and other control characters (\\\\, \\t,\n"
    "\\n, \\xHH), so that each process is one line. A NAME that is a path, holds a wildcard\n"
    "or is no file name (on Windows also one without an extension) is refused: give the\n"
    "file name, or the folder with --under.\n"
    "A copy started again during the close (by a watchdog or a shell loop) is looked for until\n"
    "the settle time has passed since the last one ended; one that runs at the end is\n"
    "respawned, and standard error names the process that started it.\n"
    "Exit status: 0 when no matching process runs at the end, 1 when any still runs (or\n"
    "another close held the folder for the whole timeout: busy), 2 on a usage error, 3 when\n"
    "none still runs but some could not be checked (whose executable with --under or whose use\n"
    "of the folder with --using could not be read, and that the folder's files could not vouch\n"
    "for, or a file of the folder held by a process none could see), 4 when the process list\n"
    "could not be read or the output could not be written (after the whole sequence).\n"
    "\n"
    "With --restart-after, when nothing chosen runs any more it runs COMMAND (the update),\n"
    "waits for it, then starts again each program it closed (not the helpers that those\n"
    "started) from its path, with its arguments, working folder and environment, as the user\n"
    "who ran it, and prints PID<TAB>NAME<TAB>restarted<TAB>NEW_PID or\n"
    "PID<TAB>NAME<TAB>restart-failed<TAB>REASON, REASON being one of not-restartable,\n"
    "executable-missing, user-switch-failed, service-manager, service-gone (a deleted or\n"
    "transient unit) or start-failed; a stopped service is started again through its\n"
    "manager, and its line ends in <TAB>SERVICE.\n"
    "Exit status: COMMAND's own when\n"
    "it fails (nothing is started again then), else 0 when every program started again and\n"
    "1 otherwise; 1 without running COMMAND when something chosen still runs, 3 without\n"
    "running it when some processes could not be checked.\n"
    "With --restart it starts them again at once, with no command between, and prints the\n"
    "same lines; exit status 0 when none runs at the end and each started again, 1 when one\n"
    "still runs or did not start again, 3 when some could not be checked.\n"
    "\n"
    "  --under DIR        only programs whose executable lies inside the folder DIR; with no\n"
    "                     NAME, every program inside DIR. A root or a folder that holds the\n"
    "                     system's or the users' top folders (/usr, /home, your home) is\n"
    "                     refused\n"
    "  --using DIR        only programs that use the folder DIR: their executable, a\n"
    "                     library or file loaded, mapped or open, or their working folder\n"
    "                     inside it\n"
    "  --outdated         only programs that run a file an update replaced or removed\n"
    "                     (their executable or a library), as is-process-running --outdated\n"
    "                     lists them; no NAME is needed. PID 1, a container's first process\n"
    "                     and a service manager (systemd) are left alone, printed as\n"
    "                     needs-reboot\n"
    "  --allow-broad      take such a folder all the same\n"
    "  --tree             also close every process that the chosen ones started, and theirs\n"
    "  --same-user        only processes of the user who runs close-process\n"
    "  -i, --ignore-case  a NAME matches with ASCII letters in any case (Linux; Windows\n"
    "                     always matches so)\n"
    "  --timeout SECONDS  how long to wait for them to close, in all (default 10)\n"
    "  --force            end those still running at the deadline\n"
    "  --settle SECONDS   how long to go on looking for copies started again once the last\n"
    "                     one has ended, past the timeout by at most as long (default 1;\n"
    "                     0 looks once)\n"
    "  --dry-run          print what would be done (would-close, would-force,\n"
    "                     would-stop<TAB>SERVICE), signal nothing\n"
    "  --services         stop the services that a service manager runs (systemd units,\n"
    "                     Windows services) through that manager, and wait for their\n"
    "                     processes to end; one that cannot be stopped so is closed as a\n"
    "                     program; a systemd unit whose stop would end processes or units\n"
    "                     that were not chosen is not stopped, and its process is closed as\n"
    "                     a program only when its manager would not end the rest with it\n"
    "                     (else it still runs); standard error says so, and names transient\n"
    "                     units, which cannot be started again\n"
    "  --restart-after -- COMMAND [ARG...]\n"
    "                     after the close, run COMMAND and start the closed programs again;\n"
    "                     everything after the -- belongs to COMMAND\n"
    "  --restart          after the close, start the closed programs again at once, as\n"
    "                     --restart-after does after its command; --services starts units\n"
    "                     through their manager\n"
    "  --restart-always   with --restart-after, start them again also when COMMAND fails or\n"
    "                     is not run\n"
    "  --accept-uninspected\n"
    "                     with --restart-after, run COMMAND even though some processes could\n"
    "                     not be checked, taking the risk that one of them uses the folder\n"
    "  --json             print one JSON object a line: for each process pid, name, path,\n"
    "                     user, outcome, service, service_not_stopped, service_shared,\n"
    "                     service_transient and service_stopping, and for one respawned\n"
    "                     parent_pid, parent_name and parent_path; for each restart pid, name,\n"
    "                     restart (restarted or restart-failed), new_pid, reason and service\n"
    "  --help             show this help and exit\n"
    "  -V, --version      show the version and exit\n"
    "Options that take a value also take it as --option=VALUE.\n";

int usageError(std::string_view message) {
    std::cerr << "close-process: " << message << "\n"
              << "Try 'close-process --help' for more information.\n";
    return exitUsage;
}

// The exit status once the sequence is done, unless writing its output failed: then a failure,
// for a status that said success.
int written(int status) {
    return outputWritten("close-process") || status != exitNoneRuns ? status : exitFailure;
}

struct Request {
    const Argument* folder = nullptr;
    double timeoutSeconds = defaultTimeoutSeconds;
    double settleSeconds = defaultSettleSeconds;
    std::uint32_t flags = 0;
    std::uint32_t selectorFlags = 0;
    std::vector<const Argument*> names;
    Argument joinedFolder; // the folder of --under=DIR or --using=DIR
    bool restartAfter = false;
    bool restartNow = false; // --restart
    bool json = false;
    bool restartAlways = false;
    bool acceptUninspected = false;
    std::vector<const Argument*> command;
};

std::string_view reasonText(zvpc_status reason) {
    switch (reason) {
    case ZVPC_ERROR_NOT_RESTARTABLE:
        return "not-restartable";
    case ZVPC_ERROR_EXECUTABLE_MISSING:
        return "executable-missing";
    case ZVPC_ERROR_USER_SWITCH:
        return "user-switch-failed";
    case ZVPC_ERROR_SERVICE_MANAGER:
        return "service-manager";
    case ZVPC_ERROR_SERVICE_GONE:
        return "service-gone";
    default:
        return "start-failed";
    }
}

// Owns the records of a --restart-after close.
class RestartRecords {
public:
    explicit RestartRecords(bool jsonLines) : json(jsonLines) {
        if (zvpc_restart_list_create(&list) != ZVPC_OK) {
            throw std::bad_alloc();
        }
    }
    RestartRecords(const RestartRecords&) = delete;
    RestartRecords& operator=(const RestartRecords&) = delete;
    RestartRecords(RestartRecords&&) = delete;
    RestartRecords& operator=(RestartRecords&&) = delete;
    ~RestartRecords() { zvpc_restart_list_free(list); }

    [[nodiscard]] zvpc_restart_list* get() const { return list; }

    // Starts them again, prints a line for each, and says whether all started.
    bool restart() const {
        struct Lines {
            std::string text;
            bool json;
        } lines{{}, json};
        std::uint32_t failed = 0;
        const auto status = zvpc_restart_w(
            list,
            [](void* context, const zvpc_restart_result_w* result) {
                auto& [text, asJson] = *static_cast<Lines*>(context);
                const bool restarted = result->outcome == ZVPC_RESTART_RESTARTED;
                if (asJson) {
                    text += JsonLine()
                                .number("pid", result->pid)
                                .text("name", utf8FromUnits(result->name))
                                .text("restart", restarted ? "restarted" : "restart-failed")
                                .number("new_pid", result->new_pid)
                                .text("reason", restarted ? "" : reasonText(result->reason))
                                .text("service", utf8FromUnits(result->service))
                                .line();
                    return;
                }
                text +=
                    std::to_string(result->pid) + '\t' + column(utf8FromUnits(result->name)) + '\t';
                text += result->outcome == ZVPC_RESTART_RESTARTED
                            ? "restarted\t" + std::to_string(result->new_pid)
                            : "restart-failed\t" + std::string(reasonText(result->reason));
                if (result->service[0] != 0) {
                    text += '\t' + column(utf8FromUnits(result->service));
                }
                text += '\n';
            },
            &lines, &failed);
        std::cout << lines.text;
        if (status != ZVPC_OK) {
            std::cerr << "close-process: " << statusText(status, nullptr) << "\n";
            return false;
        }
        return failed == 0;
    }

private:
    zvpc_restart_list* list = nullptr;
    bool json;
};

// flags: the close's; processFlags: the process's.
std::string_view outcomeText(std::uint32_t outcome, std::uint32_t flags,
                             std::uint32_t processFlags = 0) {
    // Its manager goes on stopping it after the close.
    if (outcome == ZVPC_OUTCOME_STILL_RUNNING &&
        (processFlags & ZVPC_PROCESS_SERVICE_STOPPING) != 0) {
        return "stopping";
    }
    switch (outcome) {
    case ZVPC_OUTCOME_CLOSED:
        return "closed";
    case ZVPC_OUTCOME_FORCED:
        return "forced";
    case ZVPC_OUTCOME_GONE:
        return "gone";
    case ZVPC_OUTCOME_DENIED:
        return "denied";
    case ZVPC_OUTCOME_SPARED:
        return "spared";
    case ZVPC_OUTCOME_WOULD_CLOSE:
        return "would-close";
    case ZVPC_OUTCOME_UNINSPECTED:
        return "uninspected";
    case ZVPC_OUTCOME_STOPPED:
        return "stopped";
    case ZVPC_OUTCOME_WOULD_STOP:
        return "would-stop";
    case ZVPC_OUTCOME_REFUSED:
        return "refused";
    case ZVPC_OUTCOME_RESPAWNED:
        return "respawned";
    case ZVPC_OUTCOME_NEEDS_REBOOT:
        return "needs-reboot";
    case ZVPC_OUTCOME_NO_POLITE_WAY:
        // In a dry run, force is what would still end it.
        return (flags & (ZVPC_CLOSE_DRY_RUN | ZVPC_CLOSE_FORCE)) ==
                       (ZVPC_CLOSE_DRY_RUN | ZVPC_CLOSE_FORCE)
                   ? "would-force"
                   : "still-running";
    default:
        return "still-running";
    }
}

bool stillRuns(std::uint32_t outcome) {
    return outcome == ZVPC_OUTCOME_STILL_RUNNING || outcome == ZVPC_OUTCOME_NO_POLITE_WAY ||
           outcome == ZVPC_OUTCOME_REFUSED || outcome == ZVPC_OUTCOME_RESPAWNED;
}

// Which lines name the service: those of one stopped through its manager, and with --services a
// forced one (stopped, but it outlived the deadline) or one whose service still runs (its stop
// failed, or it came back).
bool showsService(const zvpc_process_w& process, std::uint32_t outcome, std::uint32_t flags) {
    if (outcome == ZVPC_OUTCOME_STOPPED || outcome == ZVPC_OUTCOME_WOULD_STOP ||
        (process.flags & ZVPC_PROCESS_SERVICE_STOPPING) != 0) {
        return true;
    }
    if ((flags & ZVPC_CLOSE_SERVICES) == 0 || process.service[0] == 0) {
        return false;
    }
    return outcome == ZVPC_OUTCOME_FORCED ||
           (stillRuns(outcome) && (process.flags & ZVPC_PROCESS_SERVICE_NOT_STOPPED) != 0);
}

// What standard error says of a process's service beyond its line.
std::string serviceNotesOf(const zvpc_process_w& process, std::uint32_t outcome) {
    const auto service = utf8FromUnits(process.service);
    const auto pid = std::to_string(process.pid);
    std::string notes;
    if ((process.flags & ZVPC_PROCESS_SERVICE_NOT_STOPPED) != 0) {
        notes += "close-process: " + service + " could not be stopped through its manager";
        if ((process.flags & ZVPC_PROCESS_SERVICE_SHARED) != 0) {
            notes += " (it runs processes or units that were not chosen)";
        }
        notes += stillRuns(outcome) ? "; process " + pid + " still runs\n"
                 : outcome == ZVPC_OUTCOME_WOULD_CLOSE
                     ? "; process " + pid + " would be closed as a program\n"
                     : "; process " + pid + " was closed as a program\n";
    }
    if ((process.flags & ZVPC_PROCESS_SERVICE_STOPPING) != 0) {
        notes += "close-process: " + service + " was still stopping at the deadline; its manager " +
                 "goes on stopping it (--force ends it through its manager)\n";
    }
    if ((process.flags & ZVPC_PROCESS_SERVICE_TRANSIENT) != 0) {
        notes += "close-process: " + service + " is a transient unit; it cannot be started again\n";
    }
    return notes;
}

// What a look just before the update found.
enum class LastLook : std::uint8_t { clean, running, uninspected, failed };

// One close of every NAME (with the folder, if any), or of the folder alone, in one walk, so that
// every process is asked at once and one deadline serves them all.
class Close {
public:
    Close(const std::vector<const Argument*>& names, const Argument* folder,
          std::uint32_t selectorFlags, const zvpc_close_options& closeOptions, bool jsonLines)
        : selector(names, folder, selectorFlags), options(closeOptions), json(jsonLines) {
        closeSummary.size = sizeof closeSummary;
    }

    void run() {
        closeStatus = zvpc_close_w(
            selector.get(), &options,
            [](void* context, const zvpc_process_w* process, uint32_t outcome) {
                auto& self = *static_cast<Close*>(context);
                // Stands for processes already reported uninspected.
                if ((process->flags & ZVPC_PROCESS_HELD_FILE) != 0) {
                    self.heldFiles.push_back(utf8FromUnits(process->use_path));
                    return;
                }
                // Grouped by NAME in the order given, as one close per NAME would print them.
                const auto name = self.selector.nameOf(process->name);
                if (self.json) {
                    const auto flags = process->flags;
                    self.lines.push_back(
                        {name.value_or(self.lines.size()), self.jsonOf(*process, outcome, flags)});
                }
                auto line = std::to_string(process->pid) + '\t' +
                            column(utf8FromUnits(process->name)) + '\t' +
                            std::string(outcomeText(outcome, self.options.flags, process->flags));
                if (showsService(*process, outcome, self.options.flags)) {
                    line += '\t' + column(utf8FromUnits(process->service));
                }
                self.notes += serviceNotesOf(*process, outcome);
                if (outcome == ZVPC_OUTCOME_RESPAWNED) {
                    self.notes += respawnNoteOf(*process);
                }
                if (outcome == ZVPC_OUTCOME_NEEDS_REBOOT) {
                    self.notes += "close-process: " + std::to_string(process->pid) + " " +
                                  column(utf8FromUnits(process->name)) +
                                  " runs outdated files and is left alone: PID 1, a container's "
                                  "first process or a service manager starts again only with "
                                  "what it runs (a reboot)\n";
                }
                if (outcome == ZVPC_OUTCOME_UNINSPECTED) {
                    self.uninspectedPids.push_back(process->pid);
                }
                if (!self.json) {
                    self.lines.push_back({name.value_or(self.lines.size()), line + '\n'});
                }
            },
            this, &closeSummary);
        std::stable_sort(lines.begin(), lines.end(), [](const Line& left, const Line& right) {
            return left.order < right.order;
        });
    }

    [[nodiscard]] zvpc_status status() const { return closeStatus; }

    // Counts once more what the close's selector chooses, the folder's files asked too.
    [[nodiscard]] LastLook lookOnceMore() const {
        std::uint32_t count = 0;
        const auto status = zvpc_count_w(selector.get(), &count);
        if (status != ZVPC_OK && status != ZVPC_ERROR_UNINSPECTED) {
            return LastLook::failed;
        }
        return count > 0                          ? LastLook::running
               : status == ZVPC_ERROR_UNINSPECTED ? LastLook::uninspected
                                                  : LastLook::clean;
    }
    [[nodiscard]] const std::string& serviceNotes() const { return notes; }
    [[nodiscard]] const zvpc_close_summary& summary() const { return closeSummary; }
    [[nodiscard]] Unread unread() const {
        return {closeSummary.unreadable_users,
                closeSummary.unreadable_paths,
                closeSummary.uninspected,
                uninspectedPids,
                heldFiles,
                (selector.get()->flags & ZVPC_OUTDATED) != 0};
    }
    [[nodiscard]] std::string output() const {
        std::string text;
        for (const auto& line : lines) {
            text += line.text;
        }
        return text;
    }

private:
    struct Line {
        std::size_t order;
        std::string text;
    };

    [[nodiscard]] std::string jsonOf(const zvpc_process_w& process, std::uint32_t outcome,
                                     std::uint32_t flags) const {
        JsonLine line;
        line.number("pid", process.pid)
            .text("name", utf8FromUnits(process.name))
            .text("path", utf8FromUnits(process.path))
            .text("user", utf8FromUnits(process.user))
            .text("outcome", outcomeText(outcome, options.flags, process.flags))
            .text("service", utf8FromUnits(process.service))
            .flag("service_not_stopped", (flags & ZVPC_PROCESS_SERVICE_NOT_STOPPED) != 0)
            .flag("service_shared", (flags & ZVPC_PROCESS_SERVICE_SHARED) != 0)
            .flag("service_transient", (flags & ZVPC_PROCESS_SERVICE_TRANSIENT) != 0)
            .flag("service_stopping", (flags & ZVPC_PROCESS_SERVICE_STOPPING) != 0);
        if (outcome == ZVPC_OUTCOME_RESPAWNED) {
            line.number("parent_pid", process.parent_pid)
                .text("parent_name", utf8FromUnits(process.parent_name))
                .text("parent_path", utf8FromUnits(process.parent_path));
        }
        return line.line();
    }

    // Where a copy that came back came from: the likely watchdog.
    static std::string respawnNoteOf(const zvpc_process_w& process) {
        std::string note = "close-process: " + std::to_string(process.pid) + " " +
                           column(utf8FromUnits(process.name)) +
                           " started again during the close and runs on";
        if (process.parent_name[0] != 0) {
            note += "; it was started by " + std::to_string(process.parent_pid) + " " +
                    column(utf8FromUnits(process.parent_name));
            if (process.parent_path[0] != 0) {
                note += " (" + column(utf8FromUnits(process.parent_path)) + ")";
            }
        }
        return note + "\n";
    }

    zvpc_status closeStatus = ZVPC_OK;
    zvpc_close_summary closeSummary{}; // its size is set by the constructor
    std::vector<Line> lines;
    std::string notes;
    std::vector<std::uint32_t> uninspectedPids;
    std::vector<std::string> heldFiles;
    Selector selector;
    zvpc_close_options options;
    bool json;
};

// The value of whichever of names arguments[i] is, in seconds from 0 to a day: moves i past it.
// Nothing when it is none of them; error says what is wrong with one whose value is not that.
std::optional<std::pair<std::string_view, double>>
secondsOption(const std::vector<Argument>& arguments, std::size_t& i,
              std::initializer_list<std::string_view> names, std::string& error) {
    for (const auto name : names) {
        std::string missing;
        const auto value = optionValue(arguments, i, name, missing);
        if (!value) {
            continue;
        }
        const std::string option(name);
        if (!missing.empty()) {
            error = option + " needs a number of seconds";
            return std::pair{name, 0.0};
        }
        const auto seconds = parseSeconds(*value, maxTimeoutSeconds);
        if (!seconds) {
            error = option + " takes a number of seconds from 0 to 86400, not '" + *value + "'";
        }
        return std::pair{name, seconds.value_or(0)};
    }
    return std::nullopt;
}

} // namespace

int run(const std::vector<Argument>& arguments) {
    Request request;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i].text;
        if (optionsEnded || argument.empty() || argument.front() != '-' || argument == "-") {
            request.names.push_back(&arguments[i]);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--restart-after") {
            if (i + 2 >= arguments.size() || arguments[i + 1].text != "--") {
                return usageError("--restart-after needs -- and then the update command");
            }
            request.restartAfter = true;
            for (i += 2; i < arguments.size(); ++i) {
                request.command.push_back(&arguments[i]);
            }
        } else if (argument == "--restart") {
            request.restartNow = true;
        } else if (argument == "--outdated") {
            request.selectorFlags |= ZVPC_OUTDATED;
        } else if (argument == "--restart-always") {
            request.restartAlways = true;
        } else if (argument == "--accept-uninspected") {
            request.acceptUninspected = true;
        } else if (argument == "--help" || argument == "-h") {
            std::cout << usage;
            return written(exitNoneRuns);
        } else if (argument == "--version" || argument == "-V") {
            std::cout << "close-process " << ZVRPF_VERSION << "\n";
            return written(exitNoneRuns);
        } else if (argument == "--force") {
            request.flags |= ZVPC_CLOSE_FORCE;
        } else if (argument == "--dry-run") {
            request.flags |= ZVPC_CLOSE_DRY_RUN;
        } else if (argument == "--services") {
            request.flags |= ZVPC_CLOSE_SERVICES;
        } else if (argument == "--json") {
            request.json = true;
        } else if (std::string error;
                   takeSelectionOption(arguments, i, request.folder, request.selectorFlags, error,
                                       request.joinedFolder)) {
            if (!error.empty()) {
                return usageError(error);
            }
        } else if (std::string missing; const auto seconds = secondsOption(
                                            arguments, i, {"--timeout", "--settle"}, missing)) {
            if (!missing.empty()) {
                return usageError(missing);
            }
            (seconds->first == "--timeout" ? request.timeoutSeconds : request.settleSeconds) =
                seconds->second;
        } else {
            return usageError("unknown option '" + std::string(argument) + "'");
        }
    }
    if (request.names.empty() && request.folder == nullptr &&
        (request.selectorFlags & ZVPC_OUTDATED) == 0) {
        return usageError("no process name given");
    }
    if (request.restartNow && request.restartAfter) {
        return usageError("--restart starts them again at once; --restart-after after a command: "
                          "give one of them");
    }
    if (const auto message = invalidText(request.names, request.folder)) {
        return usageError(*message);
    }
    if ((request.restartAlways || request.acceptUninspected) && !request.restartAfter) {
        return usageError(
            std::string(request.restartAlways ? "--restart-always" : "--accept-uninspected") +
            " goes with --restart-after");
    }
    if (request.restartAfter && (request.flags & ZVPC_CLOSE_DRY_RUN) != 0) {
        return usageError("--dry-run closes nothing to start again: leave out --restart-after");
    }

    // A dry run closes nothing, and so records nothing to start again.
    const bool restarts =
        request.restartAfter || (request.restartNow && (request.flags & ZVPC_CLOSE_DRY_RUN) == 0);
    const std::unique_ptr<RestartRecords> records =
        restarts ? std::make_unique<RestartRecords>(request.json) : nullptr;
    const auto settleMs = static_cast<std::uint32_t>(std::lround(request.settleSeconds * 1000));
    zvpc_close_options options{
        sizeof options, request.flags,
        static_cast<std::uint32_t>(std::lround(request.timeoutSeconds * 1000)),
        records ? records->get() : nullptr, settleMs == 0 ? ZVPC_SETTLE_NONE : settleMs};
    // Those that could not be inspected are listed, never signalled, with the folder's files that
    // stand for a process none could see.
    const auto reported = (request.selectorFlags & (ZVPC_USING_FOLDER | ZVPC_OUTDATED)) != 0
                              ? ZVPC_REPORT_UNINSPECTED
                              : 0U;
    const auto selectorFlags = request.selectorFlags | reported |
                               (request.folder != nullptr ? ZVPC_REPORT_HELD_FILES : 0U);
    Close close(request.names, request.folder, selectorFlags, options, request.json);
    close.run();
    std::cout << close.output();
    std::cerr << close.serviceNotes();
    if (close.status() != ZVPC_OK) {
        // Bad input fails before anything is signalled.
        if (isInputError(close.status())) {
            return usageError(statusText(close.status(), request.folder));
        }
        // Another close has the folder: nothing was asked, and it may still run.
        if (close.status() == ZVPC_ERROR_BUSY) {
            std::cerr << "close-process: " << statusText(close.status(), request.folder) << "\n";
            if (records && request.restartAlways) {
                records->restart();
            }
            return written(exitSomeRun);
        }
        std::cerr << "close-process: " << statusText(close.status(), request.folder) << "\n";
        // What it did close comes back all the same.
        if (records && request.restartNow) {
            records->restart();
        }
        return written(exitFailure);
    }
    noteUnread("close-process", close.unread());
    const bool someRun = close.summary().running > 0;
    // A process that could not be checked may hold the folder, and so may one that a held file of
    // it stands for.
    const bool uninspected = close.summary().uninspected > 0 ||
                             close.summary().unreadable_paths > 0 || close.summary().held_files > 0;
    if (!records) {
        return written(someRun ? exitSomeRun : uninspected ? exitUninspected : exitNoneRuns);
    }
    // What was closed comes back whatever else runs: no update waits for it.
    if (request.restartNow) {
        const bool restarted = records->restart();
        return written(someRun || !restarted ? exitSomeRun
                       : uninspected         ? exitUninspected
                                             : exitNoneRuns);
    }
    // The update runs only over a closed program: one still running may hold its files, and so
    // may one that could not be inspected.
    if (someRun || (uninspected && !request.acceptUninspected)) {
        std::cerr << "close-process: not running the command: "
                  << (someRun ? "some processes still run\n"
                              : "some processes could not be checked (--accept-uninspected "
                                "takes that risk)\n");
        if (request.restartAlways) {
            records->restart();
        }
        return written(someRun ? exitSomeRun : exitUninspected);
    }
    // The last look, walk and files, just before the update: nothing chosen may have come back.
    if (const auto lastLook = close.lookOnceMore();
        lastLook != LastLook::clean &&
        (lastLook != LastLook::uninspected || !request.acceptUninspected)) {
        std::cerr << "close-process: not running the command: "
                  << (lastLook == LastLook::running ? "a process it chose runs again\n"
                      : lastLook == LastLook::failed
                          ? "the last look before it failed\n"
                          : "some processes could not be checked (--accept-uninspected takes "
                            "that risk)\n");
        if (request.restartAlways) {
            records->restart();
        }
        return written(lastLook == LastLook::uninspected ? exitUninspected
                       : lastLook == LastLook::failed    ? exitFailure
                                                         : exitSomeRun);
    }
    // Before the command writes to the same output; a reader that has gone stops nothing.
    std::cout.flush();
    const auto result = runCommand(request.command);
    if (!result.started) {
        std::cerr << "close-process: cannot run '" << request.command.front()->text
                  << "': " << result.error << "\n";
    }
    if (result.exitStatus != 0) {
        if (request.restartAlways) {
            records->restart();
        }
        written(exitFailure);
        return result.exitStatus;
    }
    const bool restarted = records->restart();
    return written(restarted ? exitNoneRuns : exitSomeRun);
}

} // namespace zvrpf::cli
