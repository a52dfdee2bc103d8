// systemd's units: how a control group names a unit and its manager, and the programs stopping a
// supervised program through a user manager that the test starts, as root, in namespaces of its
// own, rather than by a signal its restart policy would undo.

#include "services/Systemd.h"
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
#include <map>
#include <memory>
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

    [[nodiscard]] pid_t pid() const { return manager; }

    // systemctl --user against this manager, as an installer outside it would reach it.
    [[nodiscard]] zvrpf::test::ProgramResult
    systemctl(const std::vector<std::string>& arguments) const {
        std::vector<std::string> all{"XDG_RUNTIME_DIR=/proc/" + std::to_string(manager) +
                                         "/root/run/user/0",
                                     "systemctl", "--user"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return zvrpf::test::runProgram("/usr/bin/env", all);
    }

    // A transient unit, as systemd-run --user starts one.
    [[nodiscard]] zvrpf::test::ProgramResult run(const std::string& unit,
                                                 const std::vector<std::string>& command) const {
        std::vector<std::string> all{"XDG_RUNTIME_DIR=/proc/" + std::to_string(manager) +
                                         "/root/run/user/0",
                                     "systemd-run",
                                     "--user",
                                     "--quiet",
                                     "--unit=" + unit,
                                     "--property=DefaultDependencies=no"};
        all.insert(all.end(), command.begin(), command.end());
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

    // Closed as a program with a single look for copies, a Restart=always service is back at once.
    result = run(ZVRPF_CLOSE_NAME, {"--under", inside.path(), "--timeout", "10", "--settle", "0"});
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

// One user manager for the cases below, each with units and folders of its own: a folder holds a
// copy of the fixture that lives while the folder's file "alive" exists.
class ServicesLinuxUnits : public ::testing::Test {
protected:
    struct Suite {
        zvrpf::test::TemporaryDirectory units;
        zvrpf::test::TemporaryDirectory outside;
        std::map<std::string, std::unique_ptr<zvrpf::test::TemporaryDirectory>> folders;
        std::unique_ptr<UserManager> manager;
        std::string whyNot;
    };

    static void SetUpTestSuite() {
        suite = std::make_unique<Suite>();
        const auto inside = [](const std::string& name) {
            auto& folder = suite->folders[name];
            folder = std::make_unique<zvrpf::test::TemporaryDirectory>();
            return command(*folder, "zvpc-u-" + name);
        };
        const auto outside = [](const std::string& name) {
            return command(suite->outside, "zvpc-u-" + name);
        };
        const auto unit = [](const std::string& name, const std::string& body) {
            std::ofstream(suite->units.path() / name) << "[Unit]\nDefaultDependencies=no\n" << body;
        };
        unit("zvpc-idle.target", "");
        unit("zvpc-u-shared.service", "[Service]\nExecStart=/bin/sh -c '" + inside("shchild") +
                                          " & exec " + outside("shmain") + "'\n");
        unit("zvpc-u-shmain.service", "[Service]\nExecStart=/bin/sh -c '" + outside("shhelper") +
                                          " & exec " + inside("shmain") + "'\n");
        unit("zvpc-u-base.service", "[Service]\nExecStart=" + inside("base") + "\n");
        unit("zvpc-u-req.service", "Requires=zvpc-u-base.service\nAfter=zvpc-u-base.service\n"
                                   "[Service]\nExecStart=" +
                                       outside("req") + "\n");
        unit("zvpc-u-bind.service", "BindsTo=zvpc-u-base.service\nAfter=zvpc-u-base.service\n"
                                    "[Service]\nExecStart=" +
                                        outside("bind") + "\n");
        unit("zvpc-u-upheld.service", "[Service]\nExecStart=" + inside("upheld") + "\n");
        unit("zvpc-u-upholder.service",
             "Upholds=zvpc-u-upheld.service\n[Service]\nExecStart=" + outside("upholder") + "\n");
        unit("zvpc-u-propagating.service", "[Service]\nExecStart=" + inside("propagating") + "\n");
        unit("zvpc-u-propagated.service",
             "StopPropagatedFrom=zvpc-u-propagating.service\n[Service]\nExecStart=" +
                 outside("propagated") + "\n");
        unit("zvpc-u-tsock.socket",
             "[Socket]\nListenStream=@zvpc-u-tsock-" + std::to_string(::getpid()) + "\n");
        unit("zvpc-u-tsock.service", "[Service]\nExecStart=" + inside("tsock") + "\n");
        unit("zvpc-u-tneed.service", "Requires=zvpc-u-tsock.socket\nAfter=zvpc-u-tsock.socket\n"
                                     "[Service]\nExecStart=" +
                                         outside("tneed") + "\n");
        unit("pids.service", "[Service]\nExecStart=" + inside("escaped") + "\n");
        unit("zvpc-u-sock.socket",
             "[Socket]\nListenStream=@zvpc-u-sock-" + std::to_string(::getpid()) + "\n");
        unit("zvpc-u-sock.service", "[Service]\nExecStart=" + inside("sock") + "\n");
        unit("zvpc-u-refuse.service",
             "RefuseManualStop=yes\n[Service]\nExecStart=" + inside("refuse") +
                 "\nRestart=always\nRestartSec=100ms\n");
        unit("zvpc-u-left.service", "[Service]\nKillMode=process\nExecStart=/bin/sh -c '" +
                                        inside("left") + " & exec " + outside("leftmain") + "'\n");
        unit("zvpc-u-gone.service",
             "[Service]\nExecStart=" + inside("gone") + "\nRestart=always\nRestartSec=100ms\n");
        // Its stop outlasts any deadline of a test.
        unit("zvpc-u-slow.service", "[Service]\nExecStart=" + inside("slow") +
                                        "\nExecStop=/bin/sleep 30\nTimeoutStopSec=60\n");
        inside("stalled");
        for (const auto* name : {"zvpc-u-stalled1.service", "zvpc-u-stalled2.service"}) {
            unit(name, "[Service]\nExecStart=" + command(*suite->folders["stalled"], name) + "\n");
        }
        inside("transient");
        // Its library is replaced under it, as an update does.
        const auto outdated = inside("outdated");
        const auto library = folder("outdated") / "lib.so";
        fs::copy_file(zvrpf::test::programBesideThisOne(ZVRPF_MODULE_FIXTURE_NAME), library);
        const auto program = outdated.substr(0, outdated.find(' '));
        unit("zvpc-u-outdated.service", "[Service]\nExecStart=" + program + " --load " +
                                            library.string() + outdated.substr(program.size()) +
                                            "\n");
        suite->manager = std::make_unique<UserManager>(suite->units.path(), suite->whyNot);
    }

    static void TearDownTestSuite() {
        if (suite->manager) {
            (void)suite->manager->systemctl({"stop", "--all", "zvpc-u-*"});
        }
        suite.reset();
    }

    void SetUp() override {
        if (!suite->whyNot.empty()) {
            GTEST_SKIP() << suite->whyNot;
        }
    }

    // The command line of a copy of the fixture in folder that lives while folder/alive exists.
    static std::string command(const zvrpf::test::TemporaryDirectory& folder,
                               const std::string& name) {
        const auto program = folder.path() / name;
        if (!fs::exists(program)) {
            fs::copy_file(zvrpf::test::programBesideThisOne(ZVRPF_PROCESS_FIXTURE_NAME), program);
        }
        const auto alive = folder.path() / "alive";
        std::ofstream(alive).flush();
        return program.string() + " --while " + alive.string();
    }

    static fs::path folder(const std::string& name) { return suite->folders.at(name)->path(); }
    static const UserManager& manager() { return *suite->manager; }

    static void start(const std::vector<std::string>& units, const std::string& name,
                      std::size_t inside = 1) {
        std::vector<std::string> arguments{"start"};
        arguments.insert(arguments.end(), units.begin(), units.end());
        ASSERT_EQ(manager().systemctl(arguments).exitCode, 0) << units.front();
        ASSERT_TRUE(waitUntil([&] { return listed(folder(name)).size() == inside; },
                              std::chrono::seconds(5)))
            << name;
    }

    static std::string activeState(const std::string& unit) {
        auto state = manager().systemctl({"is-active", unit}).output;
        return state.empty() ? state : state.substr(0, state.size() - 1);
    }

    static zvrpf::test::ProgramResult close(const std::string& name,
                                            const std::vector<std::string>& more = {}) {
        std::vector<std::string> arguments{"--services", "--under", folder(name).string(),
                                           "--timeout", "5"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return run(ZVRPF_CLOSE_NAME, arguments);
    }

    static inline std::unique_ptr<Suite> suite;
};

// A line of close-process's output: the outcome, and what follows it.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream text(line);
    for (std::string word; std::getline(text, word, '\t');) {
        words.push_back(word);
    }
    return words;
}

std::vector<std::vector<std::string>> outputLines(const std::string& output) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream text(output);
    for (std::string line; std::getline(text, line);) {
        lines.push_back(fields(line));
    }
    return lines;
}

TEST_F(ServicesLinuxUnits, StopsAUnitOnlyWhenItsStopEndsNothingButWhatWasChosen) {
    const struct {
        const char* folder;
        std::vector<std::string> units; // started; all still active after the close
        const char* outcome;
    } cases[]{
        // Another of the unit's processes may be closed alone.
        {"shchild", {"zvpc-u-shared.service"}, "closed"},
        // Its main process ending would end the whole unit.
        {"shmain", {"zvpc-u-shmain.service"}, "still-running"},
        // Its stop, or its main process ending, would stop those that require or bind it.
        {"base",
         {"zvpc-u-req.service", "zvpc-u-bind.service", "zvpc-u-base.service"},
         "still-running"},
        // Another unit would start it again at once, or stops with it.
        {"upheld", {"zvpc-u-upholder.service", "zvpc-u-upheld.service"}, "still-running"},
        {"propagating",
         {"zvpc-u-propagated.service", "zvpc-u-propagating.service"},
         "still-running"},
        // Its socket, which would stop with it, is required by another unit.
        {"tsock",
         {"zvpc-u-tneed.service", "zvpc-u-tsock.socket", "zvpc-u-tsock.service"},
         "still-running"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.folder);
        start(test.units, test.folder);
        const auto before = listed(suite->outside.path());
        const auto result = close(test.folder, {"--restart-after", "--", "/bin/true"});
        // Not closed, or never started again as a program outside its unit.
        EXPECT_EQ(result.exitCode, 1) << result.output << result.errors;
        const auto lines = outputLines(result.output);
        ASSERT_FALSE(lines.empty());
        ASSERT_GE(lines.front().size(), 3U);
        EXPECT_EQ(lines.front()[2], test.outcome);
        EXPECT_NE(result.errors.find("not chosen"), std::string::npos) << result.errors;
        EXPECT_EQ(result.output.find("\trestarted\t"), std::string::npos) << result.output;
        for (const auto& unit : test.units) {
            EXPECT_EQ(activeState(unit), "active") << unit;
        }
        for (const auto& process : before) {
            EXPECT_TRUE(::kill(static_cast<pid_t>(process.first), 0) == 0) << process.second;
        }
    }
}

TEST_F(ServicesLinuxUnits, StopsAndStartsAgainWhatTheManagerNamesWithWhatWouldStartIt) {
    const struct {
        const char* folder;
        std::vector<std::string> stopped; // stopped during the update, active after it
        std::string services;             // the close's and the restart's
    } cases[]{
        // Its group is "_pids.service", as "pids" is a controller's name.
        {"escaped", {"pids.service"}, "pids.service"},
        // The socket would start the service again during the update.
        {"sock",
         {"zvpc-u-sock.service", "zvpc-u-sock.socket"},
         "zvpc-u-sock.service/zvpc-u-sock.socket"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.folder);
        start({test.stopped.rbegin(), test.stopped.rend()}, test.folder);
        const auto pid = listed(folder(test.folder)).front().first;
        const auto during = folder(test.folder) / "during";
        std::string states = "XDG_RUNTIME_DIR=/proc/" + std::to_string(manager().pid()) +
                             "/root/run/user/0 systemctl --user is-active";
        for (const auto& unit : test.stopped) {
            states += " " + unit;
        }
        const auto result = close(test.folder, {"--restart-after", "--", "/bin/sh", "-c",
                                                states + " > " + during.string() + "; true"});
        EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
        const auto lines = outputLines(result.output);
        ASSERT_EQ(lines.size(), 2U) << result.output;
        // Named with the units that would start it again, which stop with it.
        EXPECT_EQ(lines[0], (std::vector<std::string>{std::to_string(pid),
                                                      "zvpc-u-" + std::string(test.folder),
                                                      "stopped", test.services}));
        ASSERT_EQ(lines[1].size(), 5U) << result.output;
        EXPECT_EQ(lines[1][2], "restarted");
        EXPECT_EQ(lines[1][4], test.services);
        const auto now = listed(folder(test.folder));
        ASSERT_EQ(now.size(), 1U);
        EXPECT_EQ(lines[1][3], std::to_string(now.front().first));
        std::string inactive;
        for (std::size_t i = 0; i < test.stopped.size(); ++i) {
            inactive += "inactive\n";
        }
        EXPECT_EQ(readFile(during), inactive);
        for (const auto& unit : test.stopped) {
            EXPECT_EQ(activeState(unit), "active") << unit;
        }
    }
}

TEST_F(ServicesLinuxUnits, CountsAServiceThatComesBackAfterARefusedStopAsRunning) {
    start({"zvpc-u-refuse.service"}, "refuse");
    const auto updated = folder("refuse") / "updated";
    const auto result =
        close("refuse", {"--restart-after", "--",
                         zvrpf::test::programBesideThisOne(ZVRPF_PROCESS_FIXTURE_NAME).string(),
                         "--update", updated.string()});
    EXPECT_NE(result.exitCode, 0) << result.output;
    EXPECT_FALSE(fs::exists(updated));
    EXPECT_NE(result.errors.find("could not be stopped"), std::string::npos) << result.errors;
    const auto lines = outputLines(result.output);
    ASSERT_GE(lines.size(), 2U) << result.output;
    EXPECT_EQ(lines[0][2], "closed");
    EXPECT_EQ(lines[1][2], "still-running");
    EXPECT_EQ(lines[1].back(), "zvpc-u-refuse.service");
}

TEST_F(ServicesLinuxUnits, StartsAgainOnlyAUnitThatRanBeforeTheClose) {
    start({"zvpc-u-left.service"}, "left");
    // KillMode=process leaves its other process in the unit's group.
    ASSERT_EQ(manager().systemctl({"stop", "zvpc-u-left.service"}).exitCode, 0);
    const auto result = close("left", {"--restart-after", "--", "/bin/true"});
    const auto lines = outputLines(result.output);
    ASSERT_EQ(lines.size(), 2U) << result.output;
    EXPECT_EQ(lines[0][2], "closed");
    // Whether it comes back as a program depends on this manager's mount namespace; never as
    // its unit.
    EXPECT_EQ(lines[1].size(), 4U) << result.output;
    EXPECT_EQ(activeState("zvpc-u-left.service"), "inactive");
    fs::remove(folder("left") / "alive");
}

TEST_F(ServicesLinuxUnits, SaysATransientUnitCannotBeStartedAgain) {
    const auto started =
        manager().run("zvpc-u-transient", {(folder("transient") / "zvpc-u-transient").string(),
                                           "--while", (folder("transient") / "alive").string()});
    ASSERT_EQ(started.exitCode, 0) << started.errors;
    ASSERT_TRUE(waitUntil([&] { return listed(folder("transient")).size() == 1; },
                          std::chrono::seconds(5)));
    auto result = close("transient", {"--dry-run"});
    EXPECT_EQ(outputLines(result.output).front()[2], "would-stop") << result.output;
    EXPECT_NE(result.errors.find("transient"), std::string::npos) << result.errors;
    result = close("transient", {"--restart-after", "--", "/bin/true"});
    EXPECT_NE(result.errors.find("transient"), std::string::npos) << result.errors;
    const auto lines = outputLines(result.output);
    ASSERT_EQ(lines.size(), 2U) << result.output;
    EXPECT_EQ(lines[0][2], "stopped");
    EXPECT_EQ(lines[1][2], "restart-failed");
    EXPECT_EQ(lines[1][3], "service-gone");
}

TEST_F(ServicesLinuxUnits, CallsARestartFailedWhenTheUnitDoesNotRun) {
    start({"zvpc-u-gone.service"}, "gone");
    // The update removes the program: the manager's start fails, and it waits to try again.
    const auto result = close(
        "gone", {"--restart-after", "--", "/bin/rm", (folder("gone") / "zvpc-u-gone").string()});
    EXPECT_NE(result.exitCode, 0);
    const auto lines = outputLines(result.output);
    ASSERT_EQ(lines.size(), 2U) << result.output;
    EXPECT_EQ(lines[0][2], "stopped");
    EXPECT_EQ(lines[1][2], "restart-failed");
    EXPECT_EQ(lines[1][3], "start-failed");
    (void)manager().systemctl({"stop", "zvpc-u-gone.service"});
}

// A unit whose stop outlasts the deadline is still stopping, never a bare "still running", and
// no update runs over it; with force it is ended through its manager, the update runs once the
// manager says it has stopped, and it is started again once.
TEST_F(ServicesLinuxUnits, SaysAStopThatOutlastsTheDeadlineIsStillStoppingAndEndsItOnlyByForce) {
    start({"zvpc-u-slow.service"}, "slow");
    const auto updated = folder("slow") / "slow";
    const auto mark = folder("slow") / "slow.updated";
    const auto update = zvrpf::test::programBesideThisOne(ZVRPF_PROCESS_FIXTURE_NAME).string();
    auto result =
        run(ZVRPF_CLOSE_NAME, {"--services", "--under", folder("slow").string(), "--timeout", "2",
                               "--restart-after", "--", update, "--update", updated.string()});
    EXPECT_EQ(result.exitCode, 1) << result.output << result.errors;
    EXPECT_FALSE(fs::exists(mark));
    auto lines = outputLines(result.output);
    ASSERT_EQ(lines.size(), 1U) << result.output;
    EXPECT_EQ(lines[0][2], "stopping");
    EXPECT_EQ(lines[0].back(), "zvpc-u-slow.service");
    EXPECT_NE(result.errors.find("still stopping"), std::string::npos) << result.errors;
    EXPECT_EQ(activeState("zvpc-u-slow.service"), "deactivating");

    ASSERT_EQ(manager().systemctl({"kill", "--signal=SIGKILL", "zvpc-u-slow.service"}).exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return activeState("zvpc-u-slow.service") != "deactivating"; },
                          std::chrono::seconds(5)));
    start({"zvpc-u-slow.service"}, "slow");
    result = run(ZVRPF_CLOSE_NAME,
                 {"--services", "--force", "--under", folder("slow").string(), "--timeout", "2",
                  "--restart-after", "--", update, "--update", updated.string()});
    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    EXPECT_TRUE(fs::exists(mark));
    lines = outputLines(result.output);
    ASSERT_EQ(lines.size(), 2U) << result.output;
    EXPECT_EQ(lines[0][2], "forced");
    EXPECT_EQ(lines[1][2], "restarted");
    EXPECT_EQ(activeState("zvpc-u-slow.service"), "active");
    EXPECT_EQ(listed(folder("slow")).size(), 1U);
    (void)manager().systemctl({"kill", "--signal=SIGKILL", "zvpc-u-slow.service"});
    (void)manager().systemctl({"stop", "zvpc-u-slow.service"});
}

TEST_F(ServicesLinuxUnits, ClosesAsProgramsWhatAManagerThatDoesNotAnswerRuns) {
    start({"zvpc-u-stalled1.service", "zvpc-u-stalled2.service"}, "stalled", 2);
    ASSERT_EQ(::kill(manager().pid(), SIGSTOP), 0);
    auto result = run(ZVRPF_CLOSE_NAME, {"--services", "--force", "--timeout", "2", "--under",
                                         folder("stalled").string()});
    ::kill(manager().pid(), SIGCONT);
    const auto lines = outputLines(result.output);
    ASSERT_EQ(lines.size(), 2U) << result.output;
    for (const auto& line : lines) {
        EXPECT_TRUE(line[2] == "closed" || line[2] == "forced") << line[2];
    }
    std::size_t notes = 0;
    for (auto at = result.errors.find("could not be stopped"); at != std::string::npos;
         at = result.errors.find("could not be stopped", at + 1)) {
        ++notes;
    }
    EXPECT_EQ(notes, 2U) << result.errors;
}

// A process that names itself "systemd" in a group its user may make is not obeyed: as root,
// a program of nobody's, its folder and a listening socket where a user manager's would be.
TEST(ServicesLinux, ObeysNoProcessThatOnlyNamesItselfAManager) {
    const auto hierarchy = unifiedHierarchy();
    if (::geteuid() != 0 || hierarchy.empty() || !fs::exists("/usr/bin/python3")) {
        GTEST_SKIP() << "needs root, python3 and a cgroup2 hierarchy";
    }
    const zvrpf::test::TemporaryDirectory fake;
    const zvrpf::test::TemporaryDirectory app;
    fs::permissions(fake.path(), fs::perms::all);
    const auto runtime = fake.path() / "run";
    fs::create_directories(runtime / "systemd");
    fs::permissions(runtime / "systemd", fs::perms::all);
    const auto impostor = fake.copyProgram("/usr/bin/python3", "systemd");
    const auto log = fake.path() / "asked";
    // It ends with its standard input, as the fixture does.
    const std::string script = "import os,socket,sys,threading\n"
                               "threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)),"
                               " daemon=True).start()\n"
                               "s=socket.socket(socket.AF_UNIX)\n"
                               "s.bind(sys.argv[1])\n"
                               "s.listen(8)\n"
                               "print('ready',flush=True)\n"
                               "while True:\n"
                               "    c,_=s.accept()\n"
                               "    open(sys.argv[2],'a').write('asked\\n')\n"
                               "    c.close()\n";
    const auto base = hierarchy / ("zvpc-forge-" + std::to_string(::getpid()));
    const auto manager =
        base / "user.slice/user-65534.slice/user@65534.service/app.slice/evil.service";
    fs::create_directories(manager / "init.scope");
    fs::create_directories(manager / "app.slice/victim.service");
    struct Groups {
        fs::path base;
        ~Groups() {
            std::vector<fs::path> all;
            std::error_code error;
            for (fs::recursive_directory_iterator entry(base, error), end; !error && entry != end;
                 entry.increment(error)) {
                all.push_back(entry->path());
            }
            for (auto each = all.rbegin(); each != all.rend(); ++each) {
                ::rmdir(each->c_str());
            }
            ::rmdir(base.c_str());
        }
    } groups{base};
    zvrpf::test::ChildProcess forged(
        "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
                             "XDG_RUNTIME_DIR=" + runtime.string(), impostor.string(), "-c", script,
                             (runtime / "systemd/private").string(), log.string(), "--user"});
    std::ofstream(manager / "init.scope/cgroup.procs") << forged.pid() << std::flush;
    const auto program = app.copyFixture("zvpc-u-victim");
    zvrpf::test::ChildProcess victim(program);
    std::ofstream(manager / "app.slice/victim.service/cgroup.procs") << victim.pid() << std::flush;
    ASSERT_EQ(listed(app.path()), (std::vector<std::pair<std::uint32_t, std::string>>{
                                      {victim.pid(), "victim.service"}}));

    const auto result =
        run(ZVRPF_CLOSE_NAME, {"--services", "--under", app.path().string(), "--timeout", "5"});
    EXPECT_EQ(result.output, std::to_string(victim.pid()) + "\tzvpc-u-victim\tclosed\n");
    EXPECT_NE(result.errors.find("could not be stopped"), std::string::npos) << result.errors;
    EXPECT_FALSE(fs::exists(log)) << readFile(log);
}

// An update replaced the library that a unit's program runs: the unit is listed with its outdated
// file, and close-process --outdated --services --restart stops it and starts it again through its
// manager at once, with a process that runs the new file.
TEST_F(ServicesLinuxUnits, RestartsAnOutdatedUnitThroughItsManager) {
    start({"zvpc-u-outdated.service"}, "outdated");
    const auto pid = std::to_string(listed(folder("outdated")).front().first);
    const auto library = folder("outdated") / "lib.so";
    fs::copy_file(library, library.string() + ".new");
    fs::rename(library.string() + ".new", library);
    auto result = run(ZVRPF_CLI_NAME, {"--outdated", "--services", "zvpc-u-outdated"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.output, pid + "\tzvpc-u-outdated\t" +
                                 (folder("outdated") / "zvpc-u-outdated").string() + "\tmodule\t" +
                                 library.string() + "\tzvpc-u-outdated.service\n");

    result = run(ZVRPF_CLOSE_NAME,
                 {"--outdated", "--services", "--restart", "--timeout", "5", "zvpc-u-outdated"});
    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    const auto lines = outputLines(result.output);
    ASSERT_EQ(lines.size(), 2U) << result.output;
    EXPECT_EQ(lines[0], (std::vector<std::string>{pid, "zvpc-u-outdated", "stopped",
                                                  "zvpc-u-outdated.service"}));
    ASSERT_EQ(lines[1].size(), 5U) << result.output;
    EXPECT_EQ(lines[1][2], "restarted");
    EXPECT_EQ(lines[1][4], "zvpc-u-outdated.service");
    const auto now = listed(folder("outdated"));
    ASSERT_EQ(now.size(), 1U);
    EXPECT_EQ(lines[1][3], std::to_string(now.front().first));
    EXPECT_EQ(now.front().second, "zvpc-u-outdated.service");
    EXPECT_EQ(activeState("zvpc-u-outdated.service"), "active");
    EXPECT_EQ(run(ZVRPF_CLI_NAME, {"--outdated", "zvpc-u-outdated"}).exitCode, 1);
}

} // namespace
