#include "Common.h"
#include "Program.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <zv/processcontrol.h>

namespace zvrpf::cli {
namespace {

constexpr int exitAllRunning = 0;
constexpr int exitSomeNotRunning = 1;
constexpr int exitUsage = 2;
constexpr int exitUnknown = 3;
constexpr int exitFailure = 4;

// Often enough that an installer notices a closed program at once, rarely enough to cost
// nothing.
constexpr std::chrono::milliseconds pollInterval(200);
constexpr double maxWaitSeconds = 1e7;

constexpr std::string_view usage =
    "Usage: is-process-running [--wait-exit SECONDS] [OPTION...] NAME...\n"
    "       is-process-running --list [OPTION...] [NAME...]\n"
    "       is-process-running [--wait-exit SECONDS] (--under | --using) DIR [OPTION...]\n"
    "       is-process-running --outdated [OPTION...] [NAME...]\n"
    "\n"
    "Tells whether a program with the executable file name NAME (extension included, no\n"
    "directory; on Linux exactly, unless -i) is running on this machine.\n"
    "\n"
    "Prints \"NAME: running\", \"NAME: not running\" or \"NAME: unknown\" for each NAME\n"
    "(\"DIR: ...\" for a folder alone). Exit status: 0 if every NAME is running, 1 if any is\n"
    "not, 2 on a usage error, 3 if any is unknown: some processes could not be checked\n"
    "(whose executable with --under or whose use of the folder with --using could not be read,\n"
    "and that the folder's files could not vouch for; leave other users' out with\n"
    "--same-user), or a file of the folder is held by a process none could see, and none of\n"
    "those seen matches, 4 when the process list could not be read or the output could not be\n"
    "written. Every answer about a folder also asks the folder's own files. A NAME that is a\n"
    "path, holds a wildcard or is no file name (on Windows also one without an extension) is\n"
    "refused: give the file name, or the folder with --under.\n"
    "\n"
    "  --wait-exit SECONDS  wait up to SECONDS until none of the NAMEs is running;\n"
    "                       exit status 0 once they have all stopped, 1 on timeout, 3 when\n"
    "                       only processes that could not be inspected are left\n"
    "  --using DIR          only programs that use the folder DIR: their executable, a\n"
    "                       library or file loaded, mapped or open, their working folder or\n"
    "                       root inside it; --list adds USES: exe, module, file, cwd, root,\n"
    "                       or uninspected for a process that could not be inspected, and\n"
    "                       USE_PATH: one path inside DIR that it uses (empty if none read)\n"
    "  --under DIR          only programs whose executable lies inside the folder DIR;\n"
    "                       with no NAME, any program inside DIR. A root or a folder that\n"
    "                       holds the system's or the users' top folders is refused\n"
    "  --allow-broad        take such a folder all the same\n"
    "  --no-ancestors       leave out this program and the processes that started it\n"
    "  --tree               also list the processes that the matching ones started\n"
    "  --same-user          only processes of the user who runs is-process-running\n"
    "  -i, --ignore-case    a NAME matches with ASCII letters in any case (Linux; Windows\n"
    "                       always matches so)\n"
    "  --list               print PID<TAB>NAME<TAB>PATH for each matching process (PATH\n"
    "                       empty when it cannot be read); exit status 0 if any matched,\n"
    "                       else 3 if any could not be checked, else 1. NAME and PATH\n"
    "                       escape backslash (POSIX), tab, newline and other control\n"
    "                       characters (\\\\, \\t, \\n, \\xHH), so that each process is\n"
    "                       one line\n"
    "  --outdated           list the processes that run a file an update replaced or\n"
    "                       removed: their executable or a library (a file mapped to run\n"
    "                       code) whose path now names another file or none, looked up in\n"
    "                       the process's own root (a container's files for a container's\n"
    "                       processes); USES says exe or module, USE_PATH names the first\n"
    "                       of the outdated files. With NAMEs only those programs; with\n"
    "                       --using only DIR's files count, with --under also only programs\n"
    "                       inside DIR. Exit status as with --list\n"
    "  --services           with --list or --outdated, add SERVICE: the service that a\n"
    "                       service manager runs in the process (a systemd unit, Windows\n"
    "                       services separated by /), empty for one that no manager runs\n"
    "  --json               print one JSON object a line: {\"query\", \"state\"} for each NAME\n"
    "                       (state running, not-running or unknown), or with --list one\n"
    "                       for each process: pid, parent_pid, name, path, service, and\n"
    "                       with --using uninspected, uses, use_path and use_paths (every\n"
    "                       path inside DIR that it uses); with --outdated also uses,\n"
    "                       use_path, use_paths (at most 8), outdated_count and\n"
    "                       needs_reboot (PID 1, a container's first process or a service\n"
    "                       manager, which close-process leaves alone)\n"
    "  -0, --null           with --list, end each column with a NUL instead of a tab or\n"
    "                       newline, unescaped: a line of N columns is N NUL-ended fields\n"
    "  --help               show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "Options that take a value also take it as --option=VALUE.\n";

struct Request {
    std::optional<double> waitSeconds;
    const Argument* folder = nullptr;
    bool list = false;
    bool noAncestors = false;
    bool services = false;
    bool json = false;
    bool null = false;
    bool outdated = false;
    std::uint32_t selectorFlags = 0;
    std::vector<const Argument*> names;
    Argument joinedFolder; // the folder of --under=DIR or --using=DIR
};

int usageError(std::string_view message) {
    std::cerr << "is-process-running: " << message << "\n"
              << "Try 'is-process-running --help' for more information.\n";
    return exitUsage;
}

// One thing asked about: a NAME, or the folder of --under alone.
struct Query {
    std::string_view label;
};

// What became of one query. Unknown: none was seen, but some processes could not be inspected.
enum class State : std::uint8_t { notRunning, unknown, running };

std::string_view stateText(State state) {
    return state == State::running   ? "running"
           : state == State::unknown ? "unknown"
                                     : "not-running";
}

void print(const std::vector<Query>& queries, const std::vector<State>& states, bool json) {
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (json) {
            std::cout << JsonLine()
                             .text("query", queries[i].label)
                             .text("state", stateText(states[i]))
                             .line();
            continue;
        }
        std::cout << queries[i].label
                  << (states[i] == State::running   ? ": running\n"
                      : states[i] == State::unknown ? ": unknown\n"
                                                    : ": not running\n");
    }
}

bool contains(const std::vector<State>& states, State value) {
    return std::find(states.begin(), states.end(), value) != states.end();
}

// One answer for every query, from one walk of the process list for all of them. A failed walk
// is an error, never "not running".
class Answers {
public:
    Answers(const Request& request, std::vector<Query>& queries) : folder(request.folder) {
        // Those that could not be inspected are reported too, so that each query learns whether
        // it has any.
        const auto uninspected = ((request.selectorFlags & (ZVPC_USING_FOLDER | ZVPC_OUTDATED)) != 0
                                      ? ZVPC_REPORT_UNINSPECTED
                                      : 0U) |
                                 (request.folder != nullptr ? ZVPC_REPORT_HELD_FILES : 0U);
        selector = std::make_unique<Selector>(request.names, request.folder,
                                              request.selectorFlags | uninspected |
                                                  (request.noAncestors ? 0U : ZVPC_INCLUDE_CALLER));
        if (request.names.empty()) {
            // Kept as a view: the folder's own text, which outlives the queries.
            queries.push_back({request.folder != nullptr ? std::string_view(request.folder->text)
                                                         : std::string_view("outdated")});
        }
        for (const auto* name : request.names) {
            queries.push_back({name->text});
        }
    }

    // What each query comes to now; the status of the walk, if one failed. within: the time the
    // folder's files may take, for a wait that polls within its deadline.
    zvpc_status ask(std::vector<State>& states, bool list, bool services, bool json = false,
                    bool null = false, std::optional<std::uint32_t> within = std::nullopt) {
        uninspectedPids.clear();
        heldFiles.clear();
        struct Walk {
            Answers* self;
            std::vector<State>* states;
            bool list;
            bool services;
            bool json;
            bool null;
        } walk{this, &states, list, services, json, null};
        const auto names = selector->get()->name_count;
        states.assign(std::max<std::uint32_t>(names, 1), State::notRunning);
        const auto visit = [](void* context, const zvpc_process_w* process) -> int32_t {
            auto& state = *static_cast<Walk*>(context);
            // Stands for processes already reported uninspected.
            if ((process->flags & ZVPC_PROCESS_HELD_FILE) != 0) {
                state.self->heldFiles.push_back(utf8FromUnits(process->use_path));
                return 0;
            }
            const bool uninspected = (process->flags & ZVPC_PROCESS_UNINSPECTED) != 0;
            if (uninspected) {
                state.self->uninspectedPids.push_back(process->pid);
            }
            const auto flags = state.self->selector->get()->flags;
            const bool outdated = (flags & ZVPC_OUTDATED) != 0;
            const bool usingFolder = (flags & ZVPC_USING_FOLDER) != 0 || outdated;
            if (state.list && state.json) {
                JsonLine line;
                line.number("pid", process->pid)
                    .number("parent_pid", process->parent_pid)
                    .text("name", utf8FromUnits(process->name))
                    .text("path", utf8FromUnits(process->path))
                    .text("user", utf8FromUnits(process->user))
                    .text("service", utf8FromUnits(process->service));
                if (usingFolder) {
                    std::vector<std::string> usePaths;
                    for (std::uint32_t i = 0; i < process->use_path_count; ++i) {
                        usePaths.push_back(utf8FromUnits(process->use_paths[i]));
                    }
                    line.flag("uninspected", uninspected)
                        .texts("uses", usesWords(process->uses))
                        .text("use_path", utf8FromUnits(process->use_path))
                        .texts("use_paths", usePaths);
                }
                if (outdated) {
                    line.number("outdated_count", process->outdated_count)
                        .flag("needs_reboot", (process->flags & ZVPC_PROCESS_NEEDS_REBOOT) != 0);
                }
                std::cout << line.line();
            } else if (state.list) {
                // Escaped between tabs, or with --null as they are, each ended by a NUL.
                const auto field = [&](const std::string& text, bool first = false) {
                    if (state.null) {
                        std::cout << text << '\0';
                    } else {
                        std::cout << (first ? "" : "\t") << column(text);
                    }
                };
                field(std::to_string(process->pid), true);
                field(utf8FromUnits(process->name));
                field(utf8FromUnits(process->path));
                if (usingFolder) {
                    field(uninspected ? std::string("uninspected") : usesText(process->uses));
                    field(utf8FromUnits(process->use_path));
                }
                if (state.services) {
                    field(utf8FromUnits(process->service));
                }
                if (!state.null) {
                    std::cout << '\n';
                }
            }
            const auto found = uninspected ? State::unknown : State::running;
            if (state.states->size() == 1 && state.self->selector->get()->name_count == 0) {
                (*state.states)[0] = std::max((*state.states)[0], found);
            }
            // Every NAME that it is: two may differ only in case.
            for (auto query = state.self->selector->nameOf(process->name); query;
                 query = state.self->selector->nameOf(process->name, *query + 1)) {
                auto& answer = (*state.states)[*query];
                answer = std::max(answer, found);
            }
            return 0;
        };
        const auto status =
            within ? zvpc_find_within_w(selector->get(), *within, visit, &walk, &summary)
                   : zvpc_find_w(selector->get(), visit, &walk, &summary);
        // A process whose executable could not be read may be the one asked about, and so may
        // one that a held file of the folder stands for.
        if (status == ZVPC_OK && (summary.unreadable_paths > 0 || summary.held_files > 0)) {
            for (auto& answer : states) {
                answer = std::max(answer, State::unknown);
            }
        }
        return status;
    }

    [[nodiscard]] Unread unread() const {
        return {summary.unreadable_users,
                summary.unreadable_paths,
                summary.uninspected,
                uninspectedPids,
                heldFiles,
                (selector->get()->flags & ZVPC_OUTDATED) != 0};
    }
    [[nodiscard]] const Argument* folderArgument() const { return folder; }

private:
    const Argument* folder;
    std::unique_ptr<Selector> selector;
    std::vector<std::uint32_t> uninspectedPids;
    std::vector<std::string> heldFiles;
    zvpc_find_summary summary{sizeof(zvpc_find_summary), 0, 0, 0, 0, 0, 0};
};

// Bad input is a usage error; anything else a failure to look, never "not running".
int walkError(const Answers& answers, zvpc_status status) {
    if (isInputError(status)) {
        return usageError(statusText(status, answers.folderArgument()));
    }
    std::cerr << "is-process-running: " << statusText(status, answers.folderArgument()) << "\n";
    return exitFailure;
}

// The exit status, unless writing the output failed.
int written(int status) {
    return outputWritten("is-process-running") ? status : exitFailure;
}

// A query that may run is not "not running": unknown decides before not running does.
int exitStatusOf(const std::vector<State>& states) {
    if (contains(states, State::unknown)) {
        return exitUnknown;
    }
    return contains(states, State::notRunning) ? exitSomeNotRunning : exitAllRunning;
}

// Prints the states of the last poll, so that the output always agrees with the exit status.
int waitForExit(Answers& answers, const std::vector<Query>& queries, double seconds, bool json) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    std::vector<State> states;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            std::max(deadline - std::chrono::steady_clock::now(),
                     std::chrono::steady_clock::duration::zero()));
        const auto within =
            static_cast<std::uint32_t>(std::min<long long>(left.count(), ZVPC_TIMEOUT_MAX));
        if (const auto status = answers.ask(states, false, false, json, false, within);
            status != ZVPC_OK) {
            return walkError(answers, status);
        }
        if (!contains(states, State::running) && !contains(states, State::unknown)) {
            print(queries, states, json);
            return written(exitAllRunning);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            print(queries, states, json);
            noteUnread("is-process-running", answers.unread());
            return written(contains(states, State::running) ? exitSomeNotRunning : exitUnknown);
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pollInterval, deadline - now));
    }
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
        } else if (argument == "--help" || argument == "-h") {
            std::cout << usage;
            return written(exitAllRunning);
        } else if (argument == "--version" || argument == "-V") {
            std::cout << "is-process-running " << ZVRPF_VERSION << "\n";
            return written(exitAllRunning);
        } else if (argument == "--list") {
            request.list = true;
        } else if (argument == "--services") {
            request.services = true;
        } else if (argument == "--json") {
            request.json = true;
        } else if (argument == "--null" || argument == "-0") {
            request.null = true;
        } else if (argument == "--no-ancestors") {
            request.noAncestors = true;
        } else if (argument == "--outdated") {
            request.outdated = true;
            request.list = true;
            request.selectorFlags |= ZVPC_OUTDATED;
        } else if (std::string error;
                   takeSelectionOption(arguments, i, request.folder, request.selectorFlags, error,
                                       request.joinedFolder)) {
            if (!error.empty()) {
                return usageError(error);
            }
        } else if (std::string missing;
                   const auto value = optionValue(arguments, i, "--wait-exit", missing)) {
            if (!missing.empty()) {
                return usageError("--wait-exit needs a number of seconds");
            }
            request.waitSeconds = parseSeconds(*value, maxWaitSeconds);
            if (!request.waitSeconds) {
                return usageError(
                    "--wait-exit takes a number of seconds from 0 to 10000000, not '" + *value +
                    "'");
            }
        } else {
            return usageError("unknown option '" + std::string(argument) + "'");
        }
    }
    if (request.services && !request.list) {
        return usageError("--services goes with --list");
    }
    if (request.null && (!request.list || request.json)) {
        return usageError("--null goes with --list, and not with --json");
    }
    if (request.outdated && request.waitSeconds) {
        return usageError("--outdated lists: it does not go with --wait-exit");
    }
    if (request.list && request.waitSeconds) {
        return usageError("--list and --wait-exit do not go together");
    }
    if (request.names.empty() && request.folder == nullptr && !request.list && !request.outdated) {
        return usageError("no process name given");
    }
    if (const auto message = invalidText(request.names, request.folder)) {
        return usageError(*message);
    }

    if (request.list && request.names.empty() && request.folder == nullptr && !request.outdated) {
        return usageError("--list needs a NAME or --under DIR");
    }

    std::vector<Query> queries;
    Answers answers(request, queries);
    if (request.waitSeconds) {
        return waitForExit(answers, queries, *request.waitSeconds, request.json);
    }
    std::vector<State> states;
    if (const auto status =
            answers.ask(states, request.list, request.services, request.json, request.null);
        status != ZVPC_OK) {
        return walkError(answers, status);
    }
    noteUnread("is-process-running", answers.unread());
    if (request.list) {
        return written(contains(states, State::running)   ? exitAllRunning
                       : contains(states, State::unknown) ? exitUnknown
                                                          : exitSomeNotRunning);
    }
    print(queries, states, request.json);
    return written(exitStatusOf(states));
}

} // namespace zvrpf::cli
