#include "Common.h"
#include "Program.h"

#include <install/platformutil/DetectRunningProcess.h>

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

namespace platformutil = install::platformutil;

constexpr int exitAllRunning = 0;
constexpr int exitSomeNotRunning = 1;
constexpr int exitUsage = 2;

// Often enough that an installer notices a closed program at once, rarely enough to cost
// nothing.
constexpr std::chrono::milliseconds pollInterval(200);
constexpr double maxWaitSeconds = 1e7;

constexpr std::string_view usage =
    "Usage: is-process-running [--wait-exit SECONDS] [--under DIR] [--no-ancestors] NAME...\n"
    "       is-process-running --list [--under DIR] [--no-ancestors] [NAME...]\n"
    "       is-process-running [--wait-exit SECONDS] --under DIR [--no-ancestors]\n"
    "\n"
    "Tells whether a program with the executable file name NAME (extension included, no\n"
    "directory; ASCII letters in any case) is running on this machine.\n"
    "\n"
    "Prints \"NAME: running\" or \"NAME: not running\" for each NAME (\"DIR: ...\" for --under\n"
    "alone). Exit status: 0 if every NAME is running, 1 if any is not, 2 on a usage error.\n"
    "\n"
    "  --wait-exit SECONDS  wait up to SECONDS until none of the NAMEs is running;\n"
    "                       exit status 0 once they have all stopped, 1 on timeout\n"
    "  --under DIR          only programs whose executable lies inside the folder DIR;\n"
    "                       with no NAME, any program inside DIR\n"
    "  --no-ancestors       leave out this program and the processes that started it\n"
    "  --list               print PID<TAB>NAME<TAB>PATH for each matching process (PATH\n"
    "                       empty when it cannot be read); exit status 0 if any matched\n"
    "  --help               show this help and exit\n"
    "  --version            show the version and exit\n";

struct Request {
    std::optional<double> waitSeconds;
    const Argument* folder = nullptr;
    bool list = false;
    bool noAncestors = false;
    std::vector<const Argument*> names;
};

int usageError(std::string_view message) {
    std::cerr << "is-process-running: " << message << "\n"
              << "Try 'is-process-running --help' for more information.\n";
    return exitUsage;
}

// One thing asked about: a NAME, or the folder of --under alone.
struct Query {
    std::string_view label;
    std::function<bool()> isRunning;
};

std::vector<bool> queryAll(const std::vector<Query>& queries) {
    std::vector<bool> running;
    running.reserve(queries.size());
    for (const auto& query : queries) {
        running.push_back(query.isRunning());
    }
    return running;
}

void print(const std::vector<Query>& queries, const std::vector<bool>& running) {
    for (std::size_t i = 0; i < queries.size(); ++i) {
        std::cout << queries[i].label << (running[i] ? ": running\n" : ": not running\n");
    }
}

bool contains(const std::vector<bool>& running, bool value) {
    return std::find(running.begin(), running.end(), value) != running.end();
}

// Prints the states of the last poll, so that the output always agrees with the exit status.
int waitForExit(const std::vector<Query>& queries, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    for (;;) {
        const auto running = queryAll(queries);
        if (!contains(running, true)) {
            print(queries, running);
            return exitAllRunning;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            print(queries, running);
            return exitSomeNotRunning;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pollInterval, deadline - now));
    }
}

// The selector for a NAME (or none) and the folder of --under (or none).
std::unique_ptr<Selector> makeSelector(const Argument* name, const Argument* folder,
                                       bool noAncestors) {
    return std::make_unique<Selector>(name != nullptr ? &*name->name : nullptr,
                                      folder != nullptr ? &*folder->name : nullptr,
                                      noAncestors ? 0U : ZVPC_INCLUDE_CALLER);
}

int listProcesses(const std::vector<std::unique_ptr<Selector>>& selectors) {
    bool any = false;
    for (const auto& selector : selectors) {
        const auto status = zvpc_find_w(
            selector->get(),
            [](void* found, const zvpc_process_w* process) -> int32_t {
                *static_cast<bool*>(found) = true;
                std::cout << process->pid << '\t' << utf8FromUnits(process->name) << '\t'
                          << utf8FromUnits(process->path) << '\n';
                return 0;
            },
            &any, nullptr);
        if (status != ZVPC_OK) {
            return usageError(zvpc_status_message(status));
        }
    }
    return any ? exitAllRunning : exitSomeNotRunning;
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
            return exitAllRunning;
        } else if (argument == "--version") {
            std::cout << "is-process-running " << ZVRPF_VERSION << "\n";
            return exitAllRunning;
        } else if (argument == "--list") {
            request.list = true;
        } else if (argument == "--no-ancestors") {
            request.noAncestors = true;
        } else if (argument == "--under") {
            if (++i == arguments.size()) {
                return usageError("--under needs a folder");
            }
            request.folder = &arguments[i];
        } else if (argument == "--wait-exit" || argument.substr(0, 12) == "--wait-exit=") {
            std::string value;
            if (argument.size() > 11) {
                value = std::string(argument.substr(12));
            } else if (++i < arguments.size()) {
                value = arguments[i].text;
            } else {
                return usageError("--wait-exit needs a number of seconds");
            }
            request.waitSeconds = parseSeconds(value, maxWaitSeconds);
            if (!request.waitSeconds) {
                return usageError(
                    "--wait-exit takes a number of seconds from 0 to 10000000, not '" + value +
                    "'");
            }
        } else {
            return usageError("unknown option '" + std::string(argument) + "'");
        }
    }
    if (request.list && request.waitSeconds) {
        return usageError("--list and --wait-exit do not go together");
    }
    if (request.names.empty() && request.folder == nullptr && !request.list) {
        return usageError("no process name given");
    }
    if (const auto message = invalidText(request.names, request.folder)) {
        return usageError(*message);
    }

    std::vector<Query> queries;
    std::vector<std::unique_ptr<platformutil::DetectRunningProcess>> detectors;
    std::vector<std::unique_ptr<Selector>> selectors;
    if (request.folder == nullptr && !request.list && !request.noAncestors) {
        // The plain question is the detector's.
        for (const auto* name : request.names) {
            detectors.push_back(platformutil::createDetectRunningProcessStrategy(*name->name));
            auto* detector = detectors.back().get();
            queries.push_back({name->text, [detector] { return detector->isProcessRunning(); }});
        }
    } else {
        if (request.names.empty() && request.folder != nullptr) {
            selectors.push_back(makeSelector(nullptr, request.folder, request.noAncestors));
            queries.push_back({request.folder->text, {}});
        }
        if (request.names.empty() && request.folder == nullptr) {
            return usageError("--list needs a NAME or --under DIR");
        }
        for (const auto* name : request.names) {
            selectors.push_back(makeSelector(name, request.folder, request.noAncestors));
            queries.push_back({name->text, {}});
        }
        for (std::size_t i = 0; i < selectors.size(); ++i) {
            const auto* selector = selectors[i]->get();
            std::uint32_t count = 0;
            // Asked once here, so that bad input is a usage error before any answer.
            if (const auto status = zvpc_count_w(selector, &count); status != ZVPC_OK) {
                return usageError(zvpc_status_message(status));
            }
            queries[i].isRunning = [selector] {
                std::uint32_t running = 0;
                return zvpc_count_w(selector, &running) == ZVPC_OK && running > 0;
            };
        }
        if (request.list) {
            return listProcesses(selectors);
        }
    }

    if (request.waitSeconds) {
        return waitForExit(queries, *request.waitSeconds);
    }
    const auto running = queryAll(queries);
    print(queries, running);
    return contains(running, false) ? exitSomeNotRunning : exitAllRunning;
}

} // namespace zvrpf::cli
