// What a query costs against the least that any walk of /proc must do: list /proc once and read
// each process's stat once. A query is the detector's, or a find by name with process IDs and
// paths through the process-control library. Both are measured in the same run, with the machine's
// own processes and with idle children that the benchmark starts itself, and a summary gives each
// query's time as a ratio to floor walks timed beside it, and the heap allocations it makes.

#include "procfs.h"
#include "toolhelp.h"

#include <install/platformutil/DetectRunningProcess.h>

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include <zv/processcontrol.h>

namespace {

std::atomic<std::size_t> allocationCount{0};
std::atomic<std::size_t> allocatedBytes{0};

void* allocate(std::size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    allocatedBytes.fetch_add(size, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

} // namespace

// Every allocation of the program is counted, the library's included.
void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t /*size*/) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t /*size*/) noexcept {
    std::free(memory);
}

namespace {

namespace platformutil = install::platformutil;

constexpr const char* idleName = "zvrpf-idle";
constexpr const char* lastName = "zvrpf-last";

pid_t startIdleChild(const char* name) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::prctl(PR_SET_NAME, name);
        for (;;) {
            ::pause();
        }
    }
    return child;
}

void stopChild(pid_t child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// Idle processes that stand in for a busy machine, and one newest process that a walk reaches
// last.
class Machine {
public:
    Machine() = default;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;
    ~Machine() { prepare(0); }

    void prepare(std::size_t extraProcesses) {
        if (prepared && extraProcesses == idle.size()) {
            return;
        }
        prepared = true;
        while (idle.size() > extraProcesses) {
            stopChild(idle.back());
            idle.pop_back();
        }
        while (idle.size() < extraProcesses) {
            idle.push_back(startIdleChild(idleName));
        }
        if (last > 0) {
            stopChild(last);
            last = 0;
        }
        if (extraProcesses > 0) {
            restartLast();
        }
    }

    void restartLast() {
        if (last > 0) {
            stopChild(last);
        }
        last = startIdleChild(lastName);
    }

private:
    std::vector<pid_t> idle;
    pid_t last = 0;
    bool prepared = false;
};

Machine& machine() {
    static Machine instance;
    return instance;
}

// The names of the processes in walk order, as the library's /proc layer gives them.
std::vector<std::wstring> walkNames() {
    std::vector<std::wstring> names;
    const auto snapshot =
        platformutil::CreateToolhelp32Snapshot(platformutil::TH32CS_SNAPPROCESS, 0);
    platformutil::PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (auto more = platformutil::Process32FirstW(snapshot, &entry); more != 0;
         more = platformutil::Process32NextW(snapshot, &entry)) {
        names.emplace_back(entry.szExeFile);
    }
    platformutil::CloseHandle(snapshot);
    return names;
}

std::u16string narrow16(const std::wstring& text) {
    return {text.begin(), text.end()};
}

// The floor: open /proc, and for each numeric entry open, read once and close PID/stat.
std::size_t floorWalk() {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::array<char, 32768> records; // NOLINT(*-member-init)
    std::array<char, 1024> stat;     // NOLINT(*-member-init)
    std::array<char, 32> path{};
    std::size_t processes = 0;
    for (;;) {
        const auto count = ::getdents64(proc, records.data(), records.size());
        if (count <= 0) {
            break;
        }
        for (std::size_t offset = 0; offset < static_cast<std::size_t>(count);) {
            unsigned short length = 0;
            std::memcpy(&length, records.data() + offset + offsetof(dirent64, d_reclen),
                        sizeof length);
            const char* name = records.data() + offset + offsetof(dirent64, d_name);
            offset += length;
            if (name[0] < '0' || name[0] > '9') {
                continue;
            }
            const std::size_t nameLength = std::strlen(name);
            std::memcpy(path.data(), name, nameLength);
            std::memcpy(path.data() + nameLength, "/stat", sizeof "/stat");
            const int file = ::openat(proc, path.data(), O_RDONLY | O_CLOEXEC);
            if (file >= 0) {
                benchmark::DoNotOptimize(::read(file, stat.data(), stat.size()));
                ::close(file);
                ++processes;
            }
        }
    }
    ::close(proc);
    return processes;
}

void Floor(benchmark::State& state) {
    machine().prepare(static_cast<std::size_t>(state.range(0)));
    std::size_t processes = 0;
    for (auto _ : state) {
        processes = floorWalk();
    }
    state.counters["processes"] = static_cast<double>(processes);
}

// Times each query against floor walks made beside it, before and after in turn, so that the
// ratio compares the two under the same conditions however the machine drifts. A floor walk is
// made only while the floor has had less time than the queries, so that a query which stops
// early is not drowned in floor walks.
void runQuery(benchmark::State& state, const std::function<bool()>& query, bool expected) {
    using Clock = std::chrono::steady_clock;
    if (query() != expected) {
        state.SkipWithError("the query does not give the expected answer");
        return;
    }
    std::size_t allocations = 0;
    std::size_t bytes = 0;
    Clock::duration queryTime{};
    Clock::duration floorTime{};
    std::size_t floorWalks = 0;
    const auto timeFloor = [&] {
        const auto start = Clock::now();
        floorWalk();
        floorTime += Clock::now() - start;
        ++floorWalks;
    };
    bool floorFirst = false;
    for (auto _ : state) {
        floorFirst = !floorFirst;
        if (floorFirst && floorTime <= queryTime) {
            timeFloor();
        }
        const auto allocationsBefore = allocationCount.load();
        const auto bytesBefore = allocatedBytes.load();
        const auto start = Clock::now();
        benchmark::DoNotOptimize(query());
        const auto elapsed = Clock::now() - start;
        allocations += allocationCount.load() - allocationsBefore;
        bytes += allocatedBytes.load() - bytesBefore;
        queryTime += elapsed;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        if (!floorFirst && floorTime <= queryTime) {
            timeFloor();
        }
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["allocs/query"] = static_cast<double>(allocations) / iterations;
    state.counters["bytes/query"] = static_cast<double>(bytes) / iterations;
    state.counters["vs_floor"] =
        (std::chrono::duration<double>(queryTime).count() / iterations) /
        (std::chrono::duration<double>(floorTime).count() / static_cast<double>(floorWalks));
}

std::function<bool()> detectorQuery(const std::u16string& name) {
    std::shared_ptr<platformutil::DetectRunningProcess> detector =
        platformutil::createDetectRunningProcessStrategy(name);
    return [detector] { return detector->isProcessRunning(); };
}

void QueryMissing(benchmark::State& state) {
    machine().prepare(static_cast<std::size_t>(state.range(0)));
    runQuery(state, detectorQuery(u"zvrpf-never-running.exe"), false);
}

void QueryFoundFirst(benchmark::State& state) {
    machine().prepare(static_cast<std::size_t>(state.range(0)));
    const auto names = walkNames();
    runQuery(state, detectorQuery(narrow16(names.front())), true);
}

// Any process started elsewhere after the newest child comes after it in the walk.
bool newestChildIsLast() {
    for (int attempt = 0; attempt < 5 && walkNames().back() != L"zvrpf-last"; ++attempt) {
        machine().restartLast();
    }
    return walkNames().back() == L"zvrpf-last";
}

void QueryFoundLast(benchmark::State& state) {
    machine().prepare(static_cast<std::size_t>(state.range(0)));
    if (!newestChildIsLast()) {
        state.SkipWithError("other processes keep starting after the newest child");
        return;
    }
    runQuery(state, detectorQuery(u"zvrpf-last"), true);
}

// A find walks every process whatever it finds; the one it finds is the newest child, whose
// path it reads as well. With more names it still walks once.
void findByNames(benchmark::State& state, const std::vector<const char*>& names) {
    machine().prepare(static_cast<std::size_t>(state.range(0)));
    struct Found {
        std::uint32_t pid = 0;
        std::array<char, 4096> path{};
    };
    const auto query = [&names] {
        Found found;
        const zvpc_selector selector{sizeof selector, 0,
                                     nullptr,         nullptr,
                                     names.data(),    static_cast<std::uint32_t>(names.size()),
                                     nullptr,         0};
        const auto status = zvpc_find(
            &selector,
            [](void* context, const zvpc_process* process) -> int32_t {
                auto& result = *static_cast<Found*>(context);
                result.pid = process->pid;
                std::strncpy(result.path.data(), process->path, result.path.size() - 1);
                return 0;
            },
            &found, nullptr);
        return status == ZVPC_OK && found.pid != 0 && found.path[0] == '/';
    };
    runQuery(state, query, state.range(0) > 0);
}

void FindByName(benchmark::State& state) {
    findByNames(state, {lastName});
}

void FindByThreeNames(benchmark::State& state) {
    findByNames(state, {"zvrpf-updater", lastName, "zvrpf-helper"});
}

// Grouped by process count, so that the floor and the queries at one count see the same
// processes. With no extra processes there is no newest child to find last.
void registerBenchmarks() {
    for (const int extra : {0, 500, 2000}) {
        benchmark::RegisterBenchmark("Floor", Floor)->Arg(extra);
        benchmark::RegisterBenchmark("QueryMissing", QueryMissing)->Arg(extra)->UseManualTime();
        benchmark::RegisterBenchmark("QueryFoundFirst", QueryFoundFirst)
            ->Arg(extra)
            ->UseManualTime();
        if (extra > 0) {
            benchmark::RegisterBenchmark("QueryFoundLast", QueryFoundLast)
                ->Arg(extra)
                ->UseManualTime();
        }
        benchmark::RegisterBenchmark("FindByName", FindByName)->Arg(extra)->UseManualTime();
        benchmark::RegisterBenchmark("FindByThreeNames", FindByThreeNames)
            ->Arg(extra)
            ->UseManualTime();
    }
}

// Prints the runs as usual and keeps their times for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred ||
                (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")) {
                continue;
            }
            Result& result = results[run.run_name.function_name][std::stoi(run.run_name.args)];
            result.nanoseconds = run.GetAdjustedRealTime();
            for (const auto& [counter, value] : run.counters) {
                result.counters[counter] = value.value;
            }
        }
    }

    // One row per process count at which both the floor and the missing-name query ran.
    void printSummary() const {
        const auto floors = results.find("Floor");
        const auto misses = results.find("QueryMissing");
        if (floors == results.end() || misses == results.end()) {
            return;
        }
        std::printf("\n%-10s %-10s %12s %14s %14s %14s %14s %12s %12s %12s %12s %12s\n", "extra",
                    "processes", "floor (us)", "miss (us)", "miss/floor", "first/floor",
                    "last/floor", "allocs/query", "bytes/query", "find/floor", "find3/floor",
                    "allocs/find");
        for (const auto& [extra, floor] : floors->second) {
            const auto missing = misses->second.find(extra);
            if (missing == misses->second.end()) {
                continue;
            }
            const auto ratio = [&, count = extra](const char* query) {
                const auto found = results.find(query);
                if (found == results.end() || found->second.count(count) == 0) {
                    return std::string("-");
                }
                return std::to_string(found->second.at(count).counters.at("vs_floor")).substr(0, 5);
            };
            const auto& miss = missing->second;
            const auto finds = results.find("FindByName");
            const auto findAllocations =
                finds == results.end() || finds->second.count(extra) == 0
                    ? std::string("-")
                    : std::to_string(finds->second.at(extra).counters.at("allocs/query"))
                          .substr(0, 4);
            std::printf("%-10d %-10.0f %12.1f %14.1f %14s %14s %14s %12.1f %12.0f %12s %12s %12s\n",
                        extra, floor.counters.at("processes"), floor.nanoseconds / 1000,
                        miss.nanoseconds / 1000, ratio("QueryMissing").c_str(),
                        ratio("QueryFoundFirst").c_str(), ratio("QueryFoundLast").c_str(),
                        miss.counters.at("allocs/query"), miss.counters.at("bytes/query"),
                        ratio("FindByName").c_str(), ratio("FindByThreeNames").c_str(),
                        findAllocations.c_str());
        }
    }

private:
    struct Result {
        double nanoseconds = 0;
        std::map<std::string, double> counters;
    };
    // By benchmark, then by process count.
    std::map<std::string, std::map<int, Result>> results;
};

} // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    machine().prepare(0);
    reporter.printSummary();
    benchmark::Shutdown();
    return 0;
}
