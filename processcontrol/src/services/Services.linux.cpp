// systemd's services: a process's unit from its control group, and the unit stopped and started
// through the manager that runs it, over that manager's private bus socket. No library is loaded:
// a machine without systemd has no units, and nothing else is needed.
//
// A unit is stopped only when its stop ends nothing but what was chosen: every process of its
// control group is a target of the close, and no active unit requires it, is bound to it or is
// part of it. The socket, path and timer units that would start it again are stopped with it and
// started again before it.

#include "services/Services.h"

#include "services/Systemd.h"
#include "services/SystemdBus.linux.h"
#include "system/ProcFiles.linux.h"

#include <fcntl.h>
#include <procfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <vector>

namespace zv::processcontrol {

struct ServiceDetails {
    systemd::ManagerProcess manager;
    std::string unit;
    std::string group; // the unit's control group, as this process's /proc names it
    // Stopped with the unit and started again before it.
    std::vector<std::string> triggers;
};

namespace systemd {

namespace {

bool endsWith(std::string_view text, std::string_view end) noexcept {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool isSlice(std::string_view component) noexcept {
    return endsWith(component, ".slice");
}

} // namespace

std::string_view trackedGroup(std::string_view cgroupFile) noexcept {
    std::string_view unified;
    std::string_view legacy;
    while (!cgroupFile.empty()) {
        const auto end = cgroupFile.find('\n');
        const auto line = cgroupFile.substr(0, end);
        cgroupFile =
            end == std::string_view::npos ? std::string_view() : cgroupFile.substr(end + 1);
        // ID:CONTROLLERS:PATH, where only the path may hold ':'.
        const auto first = line.find(':');
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        const auto controllers = line.substr(first + 1, second - first - 1);
        const auto path = line.substr(second + 1);
        if (line.substr(0, first) == "0" && controllers.empty()) {
            unified = path;
        } else if (controllers == "name=systemd") {
            legacy = path;
        }
    }
    const auto below = [](std::string_view path) { return path.size() > 1 && path[0] == '/'; };
    return below(unified) ? unified : below(legacy) ? legacy : std::string_view();
}

std::optional<UnitPlace> unitOf(std::string_view group) {
    std::vector<std::string_view> components;
    while (!group.empty()) {
        const auto slash = group.find('/');
        const auto component = group.substr(0, slash);
        if (!component.empty()) {
            components.push_back(component);
        }
        group = slash == std::string_view::npos ? std::string_view() : group.substr(slash + 1);
    }
    std::optional<UnitPlace> place;
    std::size_t managerEnd = 0; // components that make up the manager's group
    for (std::size_t at = 0; at < components.size();) {
        while (at < components.size() && isSlice(components[at])) {
            ++at;
        }
        if (at == components.size()) {
            break;
        }
        place.emplace();
        for (std::size_t i = 0; i <= at; ++i) {
            place->group.append("/").append(components[i]);
            if (i + 1 == managerEnd) {
                place->managerGroup = place->group;
            }
        }
        const auto unit = components[at];
        place->unit.assign(unit.substr(unit[0] == '_' ? 1 : 0));
        const bool holdsManager =
            at + 1 < components.size() &&
            (isSlice(components[at + 1]) || components[at + 1] == "init.scope");
        if (!holdsManager) {
            break;
        }
        managerEnd = at + 1;
        at = managerEnd;
    }
    return place;
}

std::optional<std::uint32_t> managerUser(std::string_view managerGroup) noexcept {
    constexpr std::string_view prefix = "/user@";
    constexpr std::string_view suffix = ".service";
    for (auto end = managerGroup.size(); end != 0 && end != std::string_view::npos;) {
        const auto start = managerGroup.rfind('/', end - 1);
        if (start == std::string_view::npos) {
            break;
        }
        const auto component = managerGroup.substr(start, end - start);
        end = start;
        if (component.size() <= prefix.size() + suffix.size() ||
            component.substr(0, prefix.size()) != prefix || !endsWith(component, suffix)) {
            continue;
        }
        const auto digits =
            component.substr(prefix.size(), component.size() - prefix.size() - suffix.size());
        std::uint32_t uid = 0;
        const auto* const last = digits.data() + digits.size();
        const auto parsed = std::from_chars(digits.data(), last, uid);
        if (parsed.ec != std::errc() || parsed.ptr != last) {
            return std::nullopt;
        }
        return uid;
    }
    return 0U;
}

bool isService(std::string_view unit) noexcept {
    return endsWith(unit, ".service");
}

std::string unitObjectPath(std::string_view unit) {
    static constexpr std::string_view hex = "0123456789abcdef";
    std::string path = "/org/freedesktop/systemd1/unit/";
    for (const char byte : unit) {
        const auto value = static_cast<unsigned char>(byte);
        const bool alphanumeric = (value >= 'a' && value <= 'z') ||
                                  (value >= 'A' && value <= 'Z') || (value >= '0' && value <= '9');
        if (alphanumeric) {
            path.push_back(byte);
        } else {
            path.push_back('_');
            path.push_back(hex[value >> 4U]);
            path.push_back(hex[value & 0xFU]);
        }
    }
    return path;
}

} // namespace systemd

namespace {

namespace procfs = install::platformutil::procfs;

// How long a restart waits for the manager's start job to be done.
constexpr std::chrono::seconds startWait(10);
constexpr std::chrono::milliseconds startPoll(50);

constexpr std::string_view unitInterface = "org.freedesktop.systemd1.Unit";
constexpr std::string_view serviceInterface = "org.freedesktop.systemd1.Service";
constexpr std::string_view jobInterface = "org.freedesktop.systemd1.Job";
constexpr std::string_view noSuchUnit = "org.freedesktop.systemd1.NoSuchUnit";
constexpr std::string_view unknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";

// The control group that systemd tracks a process by, or empty.
std::string groupOf(std::uint32_t pid) {
    std::string text;
    if (!readWhole(procPath(pid, "cgroup"), text)) {
        return {};
    }
    return std::string(systemd::trackedGroup(text));
}

// The service unit of a process, or nothing when no manager runs it in one.
std::optional<systemd::UnitPlace> placeOf(std::uint32_t pid) {
    auto place = systemd::unitOf(groupOf(pid));
    // A manager's own process belongs to the unit that runs it, user@UID.service, whose stop
    // takes down every unit it runs.
    if (place && place->unit == "init.scope" && !place->managerGroup.empty()) {
        place = systemd::unitOf(place->managerGroup);
    }
    if (place && !systemd::isService(place->unit)) {
        place.reset();
    }
    return place;
}

bool isWithin(std::string_view group, std::string_view unitGroup) {
    return group == unitGroup ||
           (group.size() > unitGroup.size() && group.substr(0, unitGroup.size()) == unitGroup &&
            group[unitGroup.size()] == '/');
}

// The value of one variable in a NUL-separated environment block.
std::string_view variable(std::string_view environment, std::string_view name) {
    while (!environment.empty()) {
        const auto end = environment.find('\0');
        const auto entry = environment.substr(0, end);
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
            entry[name.size()] == '=') {
            return entry.substr(name.size() + 1);
        }
        environment =
            end == std::string_view::npos ? std::string_view() : environment.substr(end + 1);
    }
    return {};
}

// Whether two paths both lead to files, and to the same one or not.
enum class Files : std::uint8_t { unreadable, same, different };

Files compareFiles(const std::string& one, const std::string& other) {
    struct stat first {};
    struct stat second {};
    if (::stat(one.c_str(), &first) != 0 || ::stat(other.c_str(), &second) != 0) {
        return Files::unreadable;
    }
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino ? Files::same
                                                                          : Files::different;
}

bool sameFile(const std::string& one, const std::string& other) {
    return compareFiles(one, other) == Files::same;
}

// Whether the process runs a program of its own, neither the manager's nor the helper through
// which newer managers start a unit's: a zombie, whose program cannot be read, runs none.
bool runsOwnProgram(std::uint32_t pid, std::uint32_t manager) {
    const auto program = procPath(pid, "exe");
    return compareFiles(program, procPath(manager, "exe")) == Files::different &&
           !sameFile(program, "/usr/lib/systemd/systemd-executor");
}

// Whether the process runs the system's own systemd program, as the user given: a process that
// merely names itself "systemd" in a group its user may create is no manager to obey.
bool isManagerProgram(std::uint32_t pid, std::uint32_t user) {
    const auto program = procPath(pid, "exe");
    std::string status;
    std::vector<unsigned long> ids;
    if (!sameFile(program, "/usr/lib/systemd/systemd") &&
        !sameFile(program, "/lib/systemd/systemd")) {
        return false;
    }
    // Real, effective, saved and file-system IDs alike.
    return readWhole(procPath(pid, "status"), status) && statusNumbers(status, "Uid:", ids) &&
           ids.size() == 4 &&
           std::all_of(ids.begin(), ids.end(), [&](unsigned long id) { return id == user; });
}

// The manager process whose tree is managerGroup: systemd keeps itself in the tree's
// init.scope (an older one in the tree's own group). Its private socket is reached through its
// own root, since it may have a mount namespace of its own.
bool findManager(const std::string& managerGroup, systemd::ManagerProcess& manager) {
    const auto user = systemd::managerUser(managerGroup);
    const procfs::FileDescriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!user || !proc.isOpen()) {
        return false;
    }
    procfs::ProcessDirectory directory(procfs::FileDescriptor(::dup(proc.get())));
    if (!directory.rewind()) {
        return false;
    }
    const auto initScope = managerGroup + "/init.scope";
    std::string text;
    for (const char* pidName = directory.nextPid(); pidName != nullptr;
         pidName = directory.nextPid()) {
        std::uint32_t pid = 0;
        std::from_chars(pidName, pidName + std::strlen(pidName), pid);
        const auto group = groupOf(pid);
        const bool inPlace = group == initScope || (!managerGroup.empty() && group == managerGroup);
        if (!inPlace || !readWhole(procPath(pid, "comm"), text) || text != "systemd\n" ||
            !isManagerProgram(pid, *user)) {
            continue;
        }
        std::string arguments;
        if (!readWhole(procPath(pid, "cmdline"), arguments) ||
            !startTimeOf(pid, manager.startTime)) {
            continue;
        }
        std::string runtime = "/run";
        if (arguments.find(std::string_view("\0--user\0", 8)) != std::string::npos) {
            // A user manager's socket lies in its runtime folder.
            std::string environment;
            const auto given = readWhole(procPath(pid, "environ"), environment)
                                   ? variable(environment, "XDG_RUNTIME_DIR")
                                   : std::string_view();
            if (!given.empty() && given[0] == '/') {
                runtime.assign(given);
            } else {
                runtime.append("/user/").append(std::to_string(*user));
            }
        }
        manager.pid = pid;
        manager.socketPath = procPath(pid, "root") + runtime + "/systemd/private";
        return true;
    }
    return false;
}

// Where this process sees the hierarchy that systemd tracks processes by, or empty.
std::string hierarchyRoot() {
    std::string mounts;
    if (!readWhole("/proc/self/mountinfo", mounts)) {
        return {};
    }
    std::string legacy;
    std::istringstream lines(mounts);
    for (std::string line; std::getline(lines, line);) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS... - TYPE SOURCE SUPER-OPTIONS
        std::istringstream fields(line);
        std::string id;
        std::string parent;
        std::string device;
        std::string root;
        std::string mountPoint;
        fields >> id >> parent >> device >> root >> mountPoint;
        const auto dash = line.find(" - ");
        if (root != "/" || dash == std::string::npos) {
            continue;
        }
        const auto tail = std::string_view(line).substr(dash + 3);
        if (tail.substr(0, 8) == "cgroup2 ") {
            return mountPoint;
        }
        if (tail.substr(0, 7) == "cgroup " && tail.find("name=systemd") != std::string::npos) {
            legacy = mountPoint;
        }
    }
    return legacy;
}

// Whether every process in the group and the groups below it is one of chosen; false when any
// group cannot be read.
bool holdsOnly(const std::string& group, const std::unordered_set<std::uint32_t>& chosen) {
    const auto root = hierarchyRoot();
    if (root.empty()) {
        return false;
    }
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path top = root + group;
    std::vector<fs::path> groups{top};
    for (fs::recursive_directory_iterator entry(top, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->is_directory(error)) {
            groups.push_back(entry->path());
        }
    }
    if (error) {
        return false;
    }
    std::string procs;
    for (const auto& each : groups) {
        if (!readWhole((each / "cgroup.procs").string(), procs)) {
            return false;
        }
        std::istringstream pids(procs);
        for (std::uint32_t pid = 0; pids >> pid;) {
            if (chosen.count(pid) == 0) {
                return false;
            }
        }
    }
    return true;
}

bool isRunning(std::string_view activeState) {
    return activeState == "active" || activeState == "activating" || activeState == "reloading" ||
           activeState == "refreshing";
}

// What the manager says of a unit that stopping it would touch.
struct UnitView {
    std::string unit;
    bool running = false;
    bool refusesStop = false;
    bool transient = false;
    std::uint32_t mainPid = 0;
    // Active units that its stop would stop too, and that would start it again.
    bool dependents = false;
    std::vector<std::string> triggers;
};

// Whether an active unit other than except would stop with the unit of unitPath, or start it again
// at once (UpheldBy). A unit whose state cannot be told may be active; a property that an older
// manager does not have names none.
bool hasDependents(systemd::ManagerBus& bus, const std::string& unitPath, std::string_view except,
                   bool& dependents) {
    std::vector<std::string> names;
    std::string state;
    for (const auto* property :
         {"RequiredBy", "BoundBy", "ConsistsOf", "PropagatesStopTo", "RequisiteOf", "UpheldBy"}) {
        if (!bus.names(unitPath, unitInterface, property, names)) {
            if (bus.errorName() == unknownProperty) {
                continue;
            }
            return false;
        }
        for (const auto& name : names) {
            if (name != except &&
                (!bus.text(systemd::unitObjectPath(name), unitInterface, "ActiveState", state) ||
                 isRunning(state))) {
                dependents = true;
            }
        }
    }
    return true;
}

bool viewUnit(systemd::ManagerBus& bus, std::uint32_t pid, UnitView& view) {
    std::string unitPath;
    std::string state;
    if (!bus.unitByPid(pid, unitPath) || !bus.text(unitPath, unitInterface, "Id", view.unit) ||
        !bus.text(unitPath, unitInterface, "ActiveState", state) ||
        !bus.flag(unitPath, unitInterface, "RefuseManualStop", view.refusesStop) ||
        !bus.flag(unitPath, unitInterface, "Transient", view.transient) ||
        !bus.number(unitPath, serviceInterface, "MainPID", view.mainPid) ||
        !hasDependents(bus, unitPath, {}, view.dependents)) {
        return false;
    }
    view.running = isRunning(state);
    std::vector<std::string> triggers;
    if (!bus.names(unitPath, unitInterface, "TriggeredBy", triggers)) {
        return false;
    }
    // A trigger is stopped with the unit, so what depends on it counts as the unit's.
    for (auto& trigger : triggers) {
        const auto triggerPath = systemd::unitObjectPath(trigger);
        if (!bus.text(triggerPath, unitInterface, "ActiveState", state) ||
            !hasDependents(bus, triggerPath, view.unit, view.dependents)) {
            view.dependents = true;
        } else if (isRunning(state)) {
            view.triggers.push_back(std::move(trigger));
        }
    }
    return true;
}

} // namespace

struct ServiceManagers::State {
    std::string services;
    std::unordered_set<std::uint32_t> chosen;
    // Managers that did not answer in time, by process.
    std::unordered_set<std::uint32_t> silent;
    // The manager of each tree, found once a call: finding one walks the process list.
    std::map<std::string, std::optional<systemd::ManagerProcess>> managers;

    const std::optional<systemd::ManagerProcess>& managerOf(const std::string& managerGroup) {
        auto known = managers.find(managerGroup);
        if (known == managers.end()) {
            systemd::ManagerProcess manager;
            known = managers
                        .emplace(managerGroup, findManager(managerGroup, manager)
                                                   ? std::optional(manager)
                                                   : std::nullopt)
                        .first;
        }
        return known->second;
    }
    // What each unit's first process was answered, so that its others share it.
    struct Answer {
        ServiceStop stop;
        std::string services;
        std::shared_ptr<const ServiceDetails> details;
    };
    std::map<std::string, Answer> answers;
};

ServiceManagers::ServiceManagers() : state(std::make_unique<State>()) {}
ServiceManagers::~ServiceManagers() = default;

std::string_view ServiceManagers::servicesOf(std::uint32_t pid) {
    const auto place = placeOf(pid);
    state->services.assign(place ? place->unit : std::string());
    return state->services;
}

void ServiceManagers::choose(std::vector<std::uint32_t> pids) {
    state->chosen.clear();
    state->chosen.insert(pids.begin(), pids.end());
}

ServiceStop ServiceManagers::stop(std::uint32_t pid, std::string_view /*services*/,
                                  Clock::time_point deadline, bool dryRun, RestartRecord& record) {
    // Read again while the caller holds the process, so that the unit is its own.
    const auto place = placeOf(pid);
    if (!place) {
        return {ServiceStop::Result::notRunning, 0};
    }
    const auto key = place->managerGroup + '\0' + place->group;
    if (const auto known = state->answers.find(key); known != state->answers.end()) {
        if (known->second.stop.result == ServiceStop::Result::stopping && !dryRun) {
            record.services = known->second.services;
            record.serviceDetails = known->second.details;
        }
        return known->second.stop;
    }
    auto& answer = state->answers[key];
    const bool onlyChosen = holdsOnly(place->group, state->chosen);
    // Without its manager, what the process's own group holds is all there is to go by: one that
    // holds others is left alone, since its main process cannot be told.
    if (!onlyChosen) {
        answer.stop = {ServiceStop::Result::leftRunning, ZVPC_PROCESS_SERVICE_SHARED};
    }
    const auto& manager = state->managerOf(place->managerGroup);
    if (!manager || state->silent.count(manager->pid) != 0) {
        return answer.stop;
    }
    auto details = std::make_shared<ServiceDetails>();
    details->group = place->group;
    details->manager = *manager;
    systemd::ManagerBus bus;
    UnitView view;
    const auto opened = bus.open(details->manager, deadline);
    const bool viewed = opened == ZVPC_OK && viewUnit(bus, pid, view);
    if (opened != ZVPC_OK || !viewed || !systemd::isService(view.unit)) {
        if (bus.timedOut()) {
            state->silent.insert(details->manager.pid);
        }
        const auto unreached = answer.stop;
        // Out of descriptors, it may be told apart next time.
        if (opened == ZVPC_ERROR_OUT_OF_DESCRIPTORS) {
            state->answers.erase(key);
        }
        return unreached;
    }
    answer.stop = {};
    if (!view.running) {
        answer.stop = {ServiceStop::Result::notRunning, 0};
        return answer.stop;
    }
    answer.stop.flags = view.transient ? ZVPC_PROCESS_SERVICE_TRANSIENT : 0U;
    if (view.dependents || !onlyChosen) {
        answer.stop.flags |= ZVPC_PROCESS_SERVICE_SHARED;
        // The manager stops the whole unit, and what depends on it, once its main process ends;
        // another of its processes may be closed alone. Not kept, since another may answer for
        // the same unit.
        ServiceStop shared = answer.stop;
        if (view.dependents || view.mainPid == pid) {
            shared.result = ServiceStop::Result::leftRunning;
        }
        state->answers.erase(key);
        return shared;
    }
    if (view.refusesStop) {
        return answer.stop;
    }
    details->unit = view.unit;
    details->triggers = view.triggers;
    std::string services = view.unit;
    for (const auto& trigger : view.triggers) {
        services.append("/").append(trigger);
    }
    if (!dryRun) {
        // The triggers first, so that none starts the unit again while it stops.
        std::size_t stopped = 0;
        while (stopped < view.triggers.size() && bus.stopUnit(view.triggers[stopped])) {
            ++stopped;
        }
        if (stopped < view.triggers.size() || !bus.stopUnit(view.unit)) {
            std::string job;
            for (std::size_t i = 0; i < stopped; ++i) {
                bus.startUnit(view.triggers[i], job);
            }
            if (bus.timedOut()) {
                state->silent.insert(details->manager.pid);
            }
            return answer.stop;
        }
        record.services = services;
        record.serviceDetails = details;
    }
    answer.stop.result = ServiceStop::Result::stopping;
    answer.services = std::move(services);
    answer.details = std::move(details);
    return answer.stop;
}

void ServiceManagers::keep(std::uint32_t pid, std::string_view /*services*/,
                           RestartRecord& record) {
    const auto place = placeOf(pid);
    if (!place) {
        return;
    }
    const auto& manager = state->managerOf(place->managerGroup);
    if (!manager) {
        return;
    }
    auto details = std::make_shared<ServiceDetails>();
    details->manager = *manager;
    details->unit = place->unit;
    details->group = place->group;
    record.services = details->unit;
    record.serviceDetails = std::move(details);
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): not so on every platform
bool ServiceManagers::endStopping(const RestartRecord& record, Clock::time_point until) {
    if (!record.serviceDetails) {
        return false;
    }
    const auto& details = *record.serviceDetails;
    systemd::ManagerBus bus;
    if (bus.open(details.manager, until) != ZVPC_OK) {
        return false;
    }
    // What a stop that outlasts its time still runs ends with its main process: the stop job is
    // done once nothing of the unit is left.
    static_cast<void>(bus.killUnit(details.unit, SIGKILL));
    const auto unitPath = systemd::unitObjectPath(details.unit);
    std::string active;
    while (bus.text(unitPath, unitInterface, "ActiveState", active)) {
        if (active == "inactive" || active == "failed") {
            return true;
        }
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(startPoll);
    }
    return false;
}

bool sameServices(const RestartRecord& one, const RestartRecord& other) noexcept {
    return one.serviceDetails->manager.pid == other.serviceDetails->manager.pid &&
           one.serviceDetails->unit == other.serviceDetails->unit;
}

RestartOutcome startServices(const RestartRecord& record) {
    RestartOutcome outcome;
    outcome.reason = ZVPC_ERROR_SERVICE_MANAGER;
    const auto& details = *record.serviceDetails;
    const auto deadline = Clock::now() + startWait;
    systemd::ManagerBus bus;
    if (bus.open(details.manager, deadline) != ZVPC_OK) {
        return outcome;
    }
    std::string job;
    for (const auto& unit : details.triggers) {
        if (!bus.startUnit(unit, job)) {
            outcome.reason = bus.errorName() == noSuchUnit ? ZVPC_ERROR_SERVICE_GONE
                                                           : ZVPC_ERROR_SERVICE_MANAGER;
            return outcome;
        }
    }
    if (!bus.startUnit(details.unit, job)) {
        // A transient unit is forgotten once stopped.
        outcome.reason =
            bus.errorName() == noSuchUnit ? ZVPC_ERROR_SERVICE_GONE : ZVPC_ERROR_SERVICE_MANAGER;
        return outcome;
    }
    // Once the start job is done, the unit runs when it is active and its main process lives in
    // the unit's group; one that failed, or waits to try again, did not start.
    outcome.reason = ZVPC_ERROR_START_FAILED;
    std::string state;
    while (bus.text(job, jobInterface, "State", state)) {
        if (Clock::now() >= deadline) {
            // Not left queued to start it later, after the caller was told that it did not.
            static_cast<void>(bus.cancelJob(job));
            return outcome;
        }
        std::this_thread::sleep_for(startPoll);
    }
    const auto unitPath = systemd::unitObjectPath(details.unit);
    std::uint32_t mainPid = 0;
    std::string type;
    std::string subState;
    while (!bus.timedOut() && bus.text(unitPath, unitInterface, "ActiveState", state) &&
           bus.text(unitPath, unitInterface, "SubState", subState)) {
        if (state == "active" && bus.number(unitPath, serviceInterface, "MainPID", mainPid) &&
            bus.text(unitPath, serviceInterface, "Type", type)) {
            // A simple unit is active from the fork on: its main process runs the program only
            // once it runs a program other than the manager's, and not once it has ended. A oneshot
            // unit that stays active has no main process once its command is done.
            if ((mainPid != 0 && isWithin(groupOf(mainPid), details.group) &&
                 runsOwnProgram(mainPid, details.manager.pid)) ||
                (mainPid == 0 && type == "oneshot")) {
                outcome.outcome = ZVPC_RESTART_RESTARTED;
                outcome.reason = ZVPC_OK;
                outcome.newPid = mainPid;
                break;
            }
        } else if (!isRunning(state) || subState == "auto-restart") {
            break;
        }
        if (Clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(startPoll);
    }
    return outcome;
}

} // namespace zv::processcontrol
