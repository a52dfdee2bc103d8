// systemd's units: how a control group names a unit and its manager, and the programs stopping a
// supervised program through a user manager that the test starts, as root, in namespaces of its
// own, rather than by a signal its restart policy would undo.

#include "Systemd.h"
#include "support/ChildProcess.h"
#include "support/OwnProgram.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace systemd = zv::processcontrol::systemd;
namespace fs = std::filesystem;

TEST(Systemd, TakesTheGroupSystemdTracksAProcessBy) {
    const struct {
        const char* file;
        const char* group;
    } cases[]{
        {"0::/system.slice/cron.service\n", "/system.slice/cron.service"},
        {"12:pids:/x\n1:name=systemd:/system.slice/a.service\n0::/\n", "/system.slice/a.service"},
        {"1:name=systemd:/\n0::/\n", ""},
        {"0::/a:b.service\n", "/a:b.service"},
        {"", ""},
        {"garbage", ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.file);
        EXPECT_EQ(systemd::trackedGroup(test.file), test.group);
    }
}

TEST(Systemd, MapsAControlGroupToItsUnitAndManager) {
    const struct {
        const char* group;
        std::optional<systemd::UnitPlace> place;
        bool service;
    } cases[]{
        {"/system.slice/cron.service",
         systemd::UnitPlace{"", "cron.service", "/system.slice/cron.service"}, true},
        {"/init.scope", systemd::UnitPlace{"", "init.scope", "/init.scope"}, false},
        {"/user.slice/user-1000.slice/session-2.scope",
         systemd::UnitPlace{"", "session-2.scope", "/user.slice/user-1000.slice/session-2.scope"},
         false},
        // Names that could be a controller's files are escaped in the tree.
        {"/system.slice/_pids.service",
         systemd::UnitPlace{"", "pids.service", "/system.slice/_pids.service"}, true},
        {"/system.slice/__x.service/sub",
         systemd::UnitPlace{"", "_x.service", "/system.slice/__x.service"}, true},
        // A user manager's units, and the manager itself.
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/sync.service",
         systemd::UnitPlace{"/user.slice/user-1000.slice/user@1000.service", "sync.service",
                            "/user.slice/user-1000.slice/user@1000.service/app.slice/sync.service"},
         true},
        {"/user.slice/user-1000.slice/user@1000.service/init.scope",
         systemd::UnitPlace{"/user.slice/user-1000.slice/user@1000.service", "init.scope",
                            "/user.slice/user-1000.slice/user@1000.service/init.scope"},
         false},
        {"/user.slice/user-1000.slice/user@1000.service/session.slice/a.service",
         systemd::UnitPlace{
             "/user.slice/user-1000.slice/user@1000.service", "a.service",
             "/user.slice/user-1000.slice/user@1000.service/session.slice/a.service"},
         true},
        // A manager in a group that is no unit of another, as in a container.
        {"/zvpc-test/app.slice/x.service",
         systemd::UnitPlace{"/zvpc-test", "x.service", "/zvpc-test/app.slice/x.service"}, true},
        // A service's own delegated groups are still the service's.
        {"/system.slice/docker.service/payload",
         systemd::UnitPlace{"", "docker.service", "/system.slice/docker.service"}, true},
        {"/system.slice/user@1000.service",
         systemd::UnitPlace{"", "user@1000.service", "/system.slice/user@1000.service"}, true},
        {"/", std::nullopt, false},
        {"", std::nullopt, false},
        {"/user.slice", std::nullopt, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.group);
        const auto place = systemd::unitOf(test.group);
        ASSERT_EQ(place.has_value(), test.place.has_value());
        if (place) {
            EXPECT_EQ(place->managerGroup, test.place->managerGroup);
            EXPECT_EQ(place->unit, test.place->unit);
            EXPECT_EQ(place->group, test.place->group);
            EXPECT_EQ(systemd::isService(place->unit), test.service);
        }
    }
}

TEST(Systemd, NamesTheUserAManagerMustRunAs) {
    const struct {
        const char* managerGroup;
        std::optional<std::uint32_t> user;
    } cases[]{
        {"", 0U},
        {"/zvpc-test", 0U},
        {"/user.slice/user-1000.slice/user@1000.service", 1000U},
        // A manager that a user's unit runs is still that user's.
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/evil.service", 1000U},
        {"/user.slice/user-1000.slice/user@x.service", std::nullopt},
        {"/user.slice/user-1000.slice/user@.service", 0U},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.managerGroup);
        EXPECT_EQ(systemd::managerUser(test.managerGroup), test.user);
    }
}

TEST(Systemd, NamesAUnitsBusObject) {
    EXPECT_EQ(systemd::unitObjectPath("zvsvc.service"),
              "/org/freedesktop/systemd1/unit/zvsvc_2eservice");
    EXPECT_EQ(systemd::unitObjectPath("user@1000.service"),
              "/org/freedesktop/systemd1/unit/user_401000_2eservice");
}

zvrpf::test::ProgramResult run(const char* program, const std::vector<std::string>& arguments) {
    return zvrpf::test::runProgram(zvrpf::test::programBesideThisOne(program), arguments);
}

std::string readFile(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The mount point of the unified control-group hierarchy, or empty.
fs::path unifiedHierarchy() {
    std::istringstream mounts(readFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
        const auto dash = line.find(" - cgroup2 ");
        if (dash == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(0, dash));
        std::string field;
        std::string mountPoint;
        for (int i = 0; i < 5 && fields >> field; ++i) {
            mountPoint = field;
        }
        return mountPoint;
    }
    return {};
}

std::optional<fs::path> systemdProgram() {
    for (const char* path : {"/usr/lib/systemd/systemd", "/lib/systemd/systemd"}) {
        if (fs::exists(path)) {
            return fs::path(path);
        }
    }
    return std::nullopt;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A systemd user manager of root's, in a control group, mount and cgroup namespace of its own
// below the test's, with a tmpfs /run so that nothing of the machine's is touched. Its units run
// DefaultDependencies=no, and it starts only an empty target, so that nothing of the system's
// (tmpfiles above all, which would empty /tmp) runs.
class UserManager {
public:
    UserManager(const fs::path& units, std::string& whyNot) {
        const auto hierarchy = unifiedHierarchy();
        const auto program = systemdProgram();
        if (::geteuid() != 0 || !program || hierarchy.empty()) {
            whyNot = "needs root, systemd and a cgroup2 hierarchy";
            return;
        }
        group = hierarchy / ("zvpc-services-" + std::to_string(::getpid()));
        std::error_code error;
        fs::create_directory(group, error);
        if (error) {
            whyNot = "cannot make a control group: " + error.message();
            return;
        }
        const std::string script = "mount -t cgroup2 none /sys/fs/cgroup && mount -t tmpfs none "
                                   "/run && mkdir -p /run/systemd/system "
                                   "/run/user/0/systemd/user && cp \"$0\"/* "
                                   "/run/user/0/systemd/user/ && XDG_RUNTIME_DIR=/run/user/0 "
                                   "exec \"$1\" --user --unit=zvpc-idle.target";
        const auto procs = (group / "cgroup.procs").string();
        manager = ::fork();
        if (manager == 0) {
            std::ofstream(procs) << ::getpid() << std::flush;
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("unshare", "unshare", "--mount", "--cgroup", "--propagation", "private", "sh",
                     "-c", script.c_str(), units.c_str(), program->c_str(), nullptr);
            ::_exit(127);
        }
        socket = "/proc/" + std::to_string(manager) + "/root/run/user/0/systemd/private";
        if (!waitUntil([&] { return fs::exists(socket) || hasEnded(); },
                       std::chrono::seconds(20)) ||
            hasEnded()) {
            whyNot = "the user manager did not start (no mount or cgroup namespace here?)";
        }
    }
    UserManager(const UserManager&) = delete;
    UserManager& operator=(const UserManager&) = delete;

    ~UserManager() {
        if (manager > 0) {
            ::kill(manager, SIGTERM);
            if (!waitUntil([&] { return hasEnded(); }, std::chrono::seconds(10))) {
                ::kill(manager, SIGKILL);
            }
            ::waitpid(manager, nullptr, 0);
        }
        if (!group.empty()) {
            // Whatever is left in the manager's groups, then the groups, deepest first.
            std::vector<fs::path> groups;
            std::error_code error;
            for (fs::recursive_directory_iterator entry(group, error), end; !error && entry != end;
                 entry.increment(error)) {
                if (entry->is_directory()) {
                    groups.push_back(entry->path());
                }
            }
            groups.insert(groups.begin(), group);
            for (const auto& each : groups) {
                std::istringstream pids(readFile(each / "cgroup.procs"));
                for (pid_t pid = 0; pids >> pid;) {
                    ::kill(pid, SIGKILL);
                }
            }
            for (auto each = groups.rbegin(); each != groups.rend(); ++each) {
                waitUntil([&] { return ::rmdir(each->c_str()) == 0 || errno != EBUSY; },
                          std::chrono::seconds(5));
            }
        }
    }

    // systemctl --user against this manager, as an installer outside it would reach it.
    [[nodiscard]] zvrpf::test::ProgramResult
    systemctl(const std::vector<std::string>& arguments) const {
        std::vector<std::string> all{"XDG_RUNTIME_DIR=/proc/" + std::to_string(manager) +
                                         "/root/run/user/0",
                                     "systemctl", "--user"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return zvrpf::test::runProgram("/usr/bin/env", all);
    }

private:
    bool hasEnded() {
        if (reaped) {
            return true;
        }
        int status = 0;
        reaped = ::waitpid(manager, &status, WNOHANG) == manager;
        if (reaped) {
            manager = -1;
        }
        return reaped;
    }

    fs::path group;
    pid_t manager = -1;
    bool reaped = false;
    std::string socket;
};

// A Restart=always service that runs a copy of the fixture from a folder of its own.
void writeService(const fs::path& units, const std::string& unit, const fs::path& program,
                  const fs::path& alive) {
    std::ofstream(units / unit) << "[Unit]\nDefaultDependencies=no\n[Service]\nExecStart="
                                << program.string() << " --while " << alive.string()
                                << "\nRestart=always\nRestartSec=300ms\n";
}

// The PIDs and services that is-process-running lists inside the folder.
std::vector<std::pair<std::uint32_t, std::string>> listed(const fs::path& folder) {
    const auto result = run(ZVRPF_CLI_NAME, {"--list", "--services", "--under", folder.string()});
    std::vector<std::pair<std::uint32_t, std::string>> found;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        const auto pid = static_cast<std::uint32_t>(std::stoul(line));
        found.emplace_back(pid, line.substr(line.rfind('\t') + 1));
    }
    return found;
}

TEST(ServicesLinux, CloseProcessStopsAServiceThroughItsManagerAndStartsItAgain) {
    const zvrpf::test::TemporaryDirectory units;
    const zvrpf::test::TemporaryDirectory inside;
    const zvrpf::test::TemporaryDirectory outside;
    const auto program = inside.copyFixture("zvpc-svc-inside");
    const auto alive = inside.path() / "alive";
    const auto otherAlive = outside.path() / "alive";
    std::ofstream(alive).flush();
    std::ofstream(otherAlive).flush();
    writeService(units.path(), "zvpc-svc-inside.service", program, alive);
    writeService(units.path(), "zvpc-svc-outside.service", outside.copyFixture("zvpc-svc-outside"),
                 otherAlive);
    std::ofstream(units.path() / "zvpc-idle.target") << "[Unit]\nDefaultDependencies=no\n";
    std::string whyNot;
    const UserManager manager(units.path(), whyNot);
    if (!whyNot.empty()) {
        GTEST_SKIP() << whyNot;
    }
    ASSERT_EQ(manager.systemctl({"start", "zvpc-svc-inside.service", "zvpc-svc-outside.service"})
                  .exitCode,
              0);
    const auto running = [&] { return listed(inside.path()); };
    ASSERT_TRUE(waitUntil([&] { return running().size() == 1; }, std::chrono::seconds(5)));
    const auto first = running().front();
    EXPECT_EQ(first.second, "zvpc-svc-inside.service");
    const auto outsider = listed(outside.path());
    ASSERT_EQ(outsider.size(), 1U);
    const auto line = std::to_string(first.first) + "\tzvpc-svc-inside\t";

    auto result = run(ZVRPF_CLOSE_NAME, {"--services", "--dry-run", "--under", inside.path()});
    EXPECT_EQ(result.output, line + "would-stop\tzvpc-svc-inside.service\n");

    // Stopped for good: still stopped after several RestartSec.
    result = run(ZVRPF_CLOSE_NAME, {"--services", "--under", inside.path(), "--timeout", "10"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.output, line + "stopped\tzvpc-svc-inside.service\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(running().empty());
    EXPECT_EQ(manager.systemctl({"is-active", "zvpc-svc-inside.service"}).output, "inactive\n");

    // Started again after the update, through the manager, which names its new process.
    ASSERT_EQ(manager.systemctl({"start", "zvpc-svc-inside.service"}).exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return running().size() == 1; }, std::chrono::seconds(5)));
    const auto second = running().front();
    result = run(ZVRPF_CLOSE_NAME, {"--services", "--under", inside.path(), "--restart-after", "--",
                                    "/bin/sh", "-c", "sleep 1"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    std::istringstream lines(result.output);
    std::string stopped;
    std::string restarted;
    std::getline(lines, stopped);
    std::getline(lines, restarted);
    EXPECT_EQ(stopped,
              std::to_string(second.first) + "\tzvpc-svc-inside\tstopped\tzvpc-svc-inside.service");
    const auto prefix = std::to_string(second.first) + "\tzvpc-svc-inside\trestarted\t";
    ASSERT_EQ(restarted.compare(0, prefix.size(), prefix), 0) << restarted;
    const auto third = running();
    ASSERT_EQ(third.size(), 1U);
    EXPECT_EQ(restarted,
              prefix + std::to_string(third.front().first) + "\tzvpc-svc-inside.service");

    // Closed as a program, a Restart=always service is back at once.
    result = run(ZVRPF_CLOSE_NAME, {"--under", inside.path(), "--timeout", "10"});
    EXPECT_EQ(result.output, std::to_string(third.front().first) + "\tzvpc-svc-inside\tclosed\n");
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto now = running();
            return now.size() == 1 && now.front().first != third.front().first;
        },
        std::chrono::seconds(5)));

    EXPECT_EQ(listed(outside.path()), outsider);
    fs::remove(alive);
    fs::remove(otherAlive);
}

} // namespace
