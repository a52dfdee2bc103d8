#include "IsProcessRunning.h"

#include <install/platformutil/DetectRunningProcess.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
    "Usage: is-process-running [--wait-exit SECONDS] NAME...\n"
    "\n"
    "Tells whether a program with the executable file name NAME (extension included, no\n"
    "directory; ASCII letters in any case) is running on this machine.\n"
    "\n"
    "Prints \"NAME: running\" or \"NAME: not running\" for each NAME.\n"
    "Exit status: 0 if every NAME is running, 1 if any is not, 2 on a usage error.\n"
    "\n"
    "  --wait-exit SECONDS  wait up to SECONDS until none of the NAMEs is running;\n"
    "                       exit status 0 once they have all stopped, 1 on timeout\n"
    "  --help               show this help and exit\n"
    "  --version            show the version and exit\n";

struct Request {
    std::optional<double> waitSeconds;
    std::vector<const Argument*> names;
};

std::optional<double> parseSeconds(const std::string& text) {
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(seconds) ||
        seconds < 0 || seconds > maxWaitSeconds) {
        return std::nullopt;
    }
    return seconds;
}

int usageError(std::string_view message) {
    std::cerr << "is-process-running: " << message << "\n"
              << "Try 'is-process-running --help' for more information.\n";
    return exitUsage;
}

struct Detector {
    std::string_view name;
    std::unique_ptr<platformutil::DetectRunningProcess> detector;
};

std::vector<bool> queryAll(const std::vector<Detector>& detectors) {
    std::vector<bool> running;
    running.reserve(detectors.size());
    for (const auto& entry : detectors) {
        running.push_back(entry.detector->isProcessRunning());
    }
    return running;
}

void print(const std::vector<Detector>& detectors, const std::vector<bool>& running) {
    for (std::size_t i = 0; i < detectors.size(); ++i) {
        std::cout << detectors[i].name << (running[i] ? ": running\n" : ": not running\n");
    }
}

bool contains(const std::vector<bool>& running, bool value) {
    return std::find(running.begin(), running.end(), value) != running.end();
}

// Prints the states of the last poll, so that the output always agrees with the exit status.
int waitForExit(const std::vector<Detector>& detectors, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    for (;;) {
        const auto running = queryAll(detectors);
        if (!contains(running, true)) {
            print(detectors, running);
            return exitAllRunning;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            print(detectors, running);
            return exitSomeNotRunning;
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
            return exitAllRunning;
        } else if (argument == "--version") {
            std::cout << "is-process-running " << ZVRPF_VERSION << "\n";
            return exitAllRunning;
        } else if (argument == "--wait-exit" || argument.substr(0, 12) == "--wait-exit=") {
            std::string value;
            if (argument.size() > 11) {
                value = std::string(argument.substr(12));
            } else if (++i < arguments.size()) {
                value = arguments[i].text;
            } else {
                return usageError("--wait-exit needs a number of seconds");
            }
            request.waitSeconds = parseSeconds(value);
            if (!request.waitSeconds) {
                return usageError(
                    "--wait-exit takes a number of seconds from 0 to 10000000, not '" + value +
                    "'");
            }
        } else {
            return usageError("unknown option '" + std::string(argument) + "'");
        }
    }
    if (request.names.empty()) {
        return usageError("no process name given");
    }

    std::vector<Detector> detectors;
    for (std::size_t i = 0; i < request.names.size(); ++i) {
        const Argument& argument = *request.names[i];
        if (!argument.name) {
            return usageError("process name " + std::to_string(i + 1) + " is not valid UTF-8");
        }
        detectors.push_back(
            {argument.text, platformutil::createDetectRunningProcessStrategy(*argument.name)});
    }

    if (request.waitSeconds) {
        return waitForExit(detectors, *request.waitSeconds);
    }
    const auto running = queryAll(detectors);
    print(detectors, running);
    return contains(running, false) ? exitSomeNotRunning : exitAllRunning;
}

} // namespace zvrpf::cli
