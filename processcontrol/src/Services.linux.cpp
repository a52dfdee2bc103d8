// systemd's services: a process's unit from its control group, and the unit stopped and started
// through the manager that runs it, over that manager's private bus socket, which speaks the
// D-Bus wire protocol peer to peer. No library is loaded: a machine without systemd has no
// units, and nothing else is needed.

#include "Services.h"

#include "ProcFiles.linux.h"
#include "Systemd.h"

#include <fcntl.h>
#include <poll.h>
#include <procfs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <vector>

namespace zv::processcontrol {

struct ServiceDetails {
    std::uint32_t managerPid = 0;
    std::uint64_t managerStart = 0;
    std::string socketPath; // the manager's private socket, through its own root
    std::string unit;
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
        for (std::size_t i = 0; i < managerEnd; ++i) {
            place->managerGroup.append("/").append(components[i]);
        }
        place->unit.assign(components[at]);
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

// Longest message read from the manager: its answers to what is asked here are a few hundred
// bytes.
constexpr std::uint32_t messageLimit = 1U << 20U;
// How long the manager may take to answer one call, within any deadline of the caller's.
constexpr std::chrono::seconds callLimit(10);
// How long a restart waits for the manager to name the service's new main process.
constexpr std::chrono::seconds mainProcessWait(10);
constexpr std::chrono::milliseconds mainProcessPoll(50);

// The unit of a process, or nothing when no manager runs it.
std::optional<systemd::UnitPlace> placeOf(std::uint32_t pid) {
    std::string text;
    if (!readWhole(procPath(pid, "cgroup"), text)) {
        return std::nullopt;
    }
    auto place = systemd::unitOf(systemd::trackedGroup(text));
    if (place && !systemd::isService(place->unit)) {
        place.reset();
    }
    return place;
}

bool startTimeOf(std::uint32_t pid, std::uint64_t& startTime) {
    std::string text;
    procfs::StatFields fields;
    if (!readWhole(procPath(pid, "stat"), text) || !procfs::parseStat(text, fields)) {
        return false;
    }
    startTime = fields.startTime;
    return true;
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

// The manager process whose tree is managerGroup: systemd keeps itself in the tree's
// init.scope (an older one in the tree's own group), under the name "systemd". Its private
// socket is reached through its own root, since it may have a mount namespace of its own.
bool findManager(const std::string& managerGroup, ServiceDetails& details) {
    const procfs::FileDescriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.isOpen()) {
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
        if (!readWhole(procPath(pid, "cgroup"), text)) {
            continue;
        }
        const auto group = systemd::trackedGroup(text);
        const bool inPlace = group == initScope || (!managerGroup.empty() && group == managerGroup);
        if (!inPlace || !readWhole(procPath(pid, "comm"), text) || text != "systemd\n") {
            continue;
        }
        std::string arguments;
        struct stat owner {};
        if (!readWhole(procPath(pid, "cmdline"), arguments) ||
            ::stat(procPath(pid, "").c_str(), &owner) != 0 ||
            !startTimeOf(pid, details.managerStart)) {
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
                runtime.append("/user/").append(std::to_string(owner.st_uid));
            }
        }
        details.managerPid = pid;
        details.socketPath = procPath(pid, "root") + runtime + "/systemd/private";
        return true;
    }
    return false;
}

// A message of the bus's wire format, little-endian, written or read in place.
class Message {
public:
    static constexpr std::uint8_t methodCall = 1;
    static constexpr std::uint8_t methodReturn = 2;
    static constexpr std::uint8_t error = 3;

    // A call to the manager's object or one of its units'.
    Message(std::uint32_t serial, std::string_view path, std::string_view interface,
            std::string_view member, std::string_view signature) {
        bytes.assign({'l', static_cast<char>(methodCall), 0, 1});
        put32(0); // body length, set by finish
        put32(serial);
        put32(0); // header fields' length
        field(1, 'o', path);
        field(2, 's', interface);
        field(3, 's', member);
        if (!signature.empty()) {
            align(8);
            bytes.push_back(8);
            putSignature("g");
            putSignature(signature);
        }
        store32(12, static_cast<std::uint32_t>(bytes.size() - 16));
        align(8);
        bodyStart = bytes.size();
    }

    void putString(std::string_view text) {
        put32(static_cast<std::uint32_t>(text.size()));
        bytes.append(text).push_back('\0');
    }

    const std::string& finish() {
        store32(4, static_cast<std::uint32_t>(bytes.size() - bodyStart));
        return bytes;
    }

private:
    void align(std::size_t boundary) {
        while (bytes.size() % boundary != 0) {
            bytes.push_back('\0');
        }
    }
    void put32(std::uint32_t value) {
        align(4);
        for (unsigned shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<char>((value >> shift) & 0xFFU));
        }
    }
    void store32(std::size_t at, std::uint32_t value) {
        for (unsigned shift = 0; shift < 32; shift += 8) {
            bytes[at + shift / 8] = static_cast<char>((value >> shift) & 0xFFU);
        }
    }
    void putSignature(std::string_view signature) {
        bytes.push_back(static_cast<char>(signature.size()));
        bytes.append(signature).push_back('\0');
    }
    void field(std::uint8_t code, char type, std::string_view value) {
        align(8);
        bytes.push_back(static_cast<char>(code));
        putSignature(std::string_view(&type, 1));
        putString(value);
    }

    std::string bytes;
    std::size_t bodyStart = 0;
};

// Reads the wire format with every offset checked.
class Reader {
public:
    Reader(std::string_view message, bool bigEndian) : bytes(message), big(bigEndian) {}

    bool align(std::size_t boundary) {
        at = (at + boundary - 1) / boundary * boundary;
        return at <= bytes.size();
    }
    bool byte(std::uint8_t& value) {
        if (at >= bytes.size()) {
            return false;
        }
        value = static_cast<std::uint8_t>(bytes[at++]);
        return true;
    }
    bool u32(std::uint32_t& value) {
        if (!align(4) || bytes.size() - at < 4) {
            return false;
        }
        value = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const auto part = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
            value |= part << (8U * static_cast<unsigned>(big ? 3 - i : i));
        }
        at += 4;
        return true;
    }
    bool string(std::string_view& value) {
        std::uint32_t length = 0;
        return u32(length) && take(length, value);
    }
    bool signature(std::string_view& value) {
        std::uint8_t length = 0;
        return byte(length) && take(length, value);
    }
    void seek(std::size_t offset) { at = offset; }
    [[nodiscard]] std::size_t offset() const { return at; }

private:
    // length bytes and the NUL after them.
    bool take(std::size_t length, std::string_view& value) {
        if (bytes.size() - at <= length || bytes[at + length] != '\0') {
            return false;
        }
        value = bytes.substr(at, length);
        at += length + 1;
        return true;
    }

    std::string_view bytes;
    bool big;
    std::size_t at = 0;
};

struct Reply {
    std::uint8_t type = 0;
    std::uint32_t replySerial = 0;
    std::string_view signature;
    std::string_view errorName;
    std::size_t bodyStart = 0;
};

bool parseReply(std::string_view message, Reply& reply) {
    Reader reader(message, message[0] == 'B');
    reader.seek(1);
    std::uint32_t fieldsLength = 0;
    if (!reader.byte(reply.type)) {
        return false;
    }
    reader.seek(12);
    if (!reader.u32(fieldsLength)) {
        return false;
    }
    const std::size_t fieldsEnd = 16 + std::size_t{fieldsLength};
    while (reader.offset() < fieldsEnd) {
        std::uint8_t code = 0;
        std::string_view type;
        if (!reader.align(8) || reader.offset() >= fieldsEnd || !reader.byte(code) ||
            !reader.signature(type) || type.size() != 1) {
            return false;
        }
        std::string_view text;
        std::uint32_t number = 0;
        bool read = false;
        switch (type[0]) {
        case 's':
        case 'o':
            read = reader.string(text);
            break;
        case 'g':
            read = reader.signature(text);
            break;
        case 'u':
            read = reader.u32(number);
            break;
        default:
            return false;
        }
        if (!read) {
            return false;
        }
        if (code == 4) {
            reply.errorName = text;
        } else if (code == 5) {
            reply.replySerial = number;
        } else if (code == 8) {
            reply.signature = text;
        }
    }
    reply.bodyStart = (fieldsEnd + 7) / 8 * 8;
    return reply.bodyStart <= message.size();
}

// One connection to a manager's private socket.
class ManagerBus {
public:
    // Connects and authenticates as the caller's user; ZVPC_ERROR_SERVICE_MANAGER when the
    // socket is not the manager's own or refuses.
    zvpc_status open(const ServiceDetails& details, Clock::time_point until) {
        deadline = until;
        socket = procfs::FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!socket.isOpen()) {
            return errno == EMFILE || errno == ENFILE ? ZVPC_ERROR_OUT_OF_DESCRIPTORS
                                                      : ZVPC_ERROR_SERVICE_MANAGER;
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (details.socketPath.size() >= sizeof address.sun_path) {
            return ZVPC_ERROR_SERVICE_MANAGER;
        }
        std::memcpy(address.sun_path, details.socketPath.c_str(), details.socketPath.size() + 1);
        // NOLINTNEXTLINE(*-reinterpret-cast): the socket API's own address cast
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
            0) {
            return ZVPC_ERROR_SERVICE_MANAGER;
        }
        // The socket must be the manager's own, whatever its path led to.
        ucred peer{};
        socklen_t length = sizeof peer;
        std::uint64_t startTime = 0;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            static_cast<std::uint32_t>(peer.pid) != details.managerPid ||
            !startTimeOf(details.managerPid, startTime) || startTime != details.managerStart) {
            return ZVPC_ERROR_SERVICE_MANAGER;
        }
        std::string hexUser;
        for (const char digit : std::to_string(::geteuid())) {
            static constexpr std::string_view hex = "0123456789abcdef";
            hexUser.push_back(hex[static_cast<unsigned char>(digit) >> 4U]);
            hexUser.push_back(hex[static_cast<unsigned char>(digit) & 0xFU]);
        }
        // BEGIN goes with AUTH, as sd-bus's own clients send it: the manager reads both at once.
        // Sent alone, it could reach the manager together with the first call, which the
        // manager then leaves unread until more arrives.
        std::string line;
        if (!send(std::string(1, '\0') + "AUTH EXTERNAL " + hexUser + "\r\nBEGIN\r\n") ||
            !receiveLine(line) || line.compare(0, 3, "OK ") != 0) {
            return ZVPC_ERROR_SERVICE_MANAGER;
        }
        return ZVPC_OK;
    }

    // Calls a method with string arguments; on success reply and body hold the answer.
    bool call(std::string_view path, std::string_view interface, std::string_view member,
              std::initializer_list<std::string_view> arguments, Reply& reply) {
        const auto serial = ++lastSerial;
        Message message(serial, path, interface, member, std::string(arguments.size(), 's'));
        for (const auto argument : arguments) {
            message.putString(argument);
        }
        if (!send(message.finish())) {
            return false;
        }
        for (;;) {
            if (!receiveMessage()) {
                return false;
            }
            if (!parseReply(received, reply)) {
                return false;
            }
            // Signals and others' answers are passed by.
            if ((reply.type == Message::methodReturn || reply.type == Message::error) &&
                reply.replySerial == serial) {
                return reply.type == Message::methodReturn;
            }
        }
    }

    // A property of the last reply to org.freedesktop.DBus.Properties.Get: a variant.
    bool variantNumber(const Reply& reply, std::uint32_t& value) {
        std::string_view type;
        Reader reader(received, received[0] == 'B');
        reader.seek(reply.bodyStart);
        return reply.signature == "v" && reader.signature(type) && type == "u" && reader.u32(value);
    }
    bool variantText(const Reply& reply, std::string_view& value) {
        std::string_view type;
        Reader reader(received, received[0] == 'B');
        reader.seek(reply.bodyStart);
        return reply.signature == "v" && reader.signature(type) && type == "s" &&
               reader.string(value);
    }

private:
    bool waitFor(short events) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min(deadline, Clock::now() + callLimit) - Clock::now());
            pollfd entry{socket.get(), events, 0};
            const auto ready =
                ::poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            return ready > 0;
        }
    }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            if (!waitFor(POLLOUT)) {
                return false;
            }
            const auto sent = ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Reads until at least count bytes are buffered.
    bool fill(std::size_t count) {
        std::array<char, 4096> chunk{};
        while (buffered.size() < count) {
            if (!waitFor(POLLIN)) {
                return false;
            }
            const auto got = ::recv(socket.get(), chunk.data(), chunk.size(), 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            buffered.append(chunk.data(), static_cast<std::size_t>(got));
        }
        return true;
    }

    bool receiveLine(std::string& line) {
        for (;;) {
            const auto end = buffered.find("\r\n");
            if (end != std::string::npos) {
                line = buffered.substr(0, end);
                buffered.erase(0, end + 2);
                return true;
            }
            if (buffered.size() > 4096 || !fill(buffered.size() + 1)) {
                return false;
            }
        }
    }

    bool receiveMessage() {
        if (!fill(16) || (buffered[0] != 'l' && buffered[0] != 'B')) {
            return false;
        }
        Reader reader(buffered, buffered[0] == 'B');
        std::uint32_t bodyLength = 0;
        std::uint32_t fieldsLength = 0;
        reader.seek(4);
        reader.u32(bodyLength);
        reader.seek(12);
        reader.u32(fieldsLength);
        if (bodyLength > messageLimit || fieldsLength > messageLimit) {
            return false;
        }
        const std::size_t total = (16 + std::size_t{fieldsLength} + 7) / 8 * 8 + bodyLength;
        if (!fill(total)) {
            return false;
        }
        received = buffered.substr(0, total);
        buffered.erase(0, total);
        return true;
    }

    procfs::FileDescriptor socket{-1};
    Clock::time_point deadline;
    std::string buffered;
    std::string received;
    std::uint32_t lastSerial = 0;
};

constexpr std::string_view managerPath = "/org/freedesktop/systemd1";
constexpr std::string_view managerInterface = "org.freedesktop.systemd1.Manager";
constexpr std::string_view propertiesInterface = "org.freedesktop.DBus.Properties";

} // namespace

struct ServiceLookup::State {
    std::string services;
};

ServiceLookup::ServiceLookup() : state(std::make_unique<State>()) {}
ServiceLookup::~ServiceLookup() = default;

std::string_view ServiceLookup::servicesOf(std::uint32_t pid) {
    const auto place = placeOf(pid);
    state->services.assign(place ? place->unit : std::string());
    return state->services;
}

zvpc_status stopServices(std::uint32_t pid, std::string_view /*services*/,
                         Clock::time_point deadline, RestartRecord& record) {
    // Read again while the caller holds the process, so that the unit is its own.
    const auto place = placeOf(pid);
    auto details = std::make_shared<ServiceDetails>();
    if (!place || !findManager(place->managerGroup, *details)) {
        return ZVPC_ERROR_SERVICE_MANAGER;
    }
    details->unit = place->unit;
    ManagerBus bus;
    Reply reply;
    if (const auto status = bus.open(*details, deadline); status != ZVPC_OK) {
        return status;
    }
    if (!bus.call(managerPath, managerInterface, "StopUnit", {details->unit, "replace"}, reply)) {
        return ZVPC_ERROR_SERVICE_MANAGER;
    }
    record.services = details->unit;
    record.serviceDetails = std::move(details);
    return ZVPC_OK;
}

bool sameServices(const RestartRecord& one, const RestartRecord& other) noexcept {
    return one.serviceDetails->managerPid == other.serviceDetails->managerPid &&
           one.serviceDetails->unit == other.serviceDetails->unit;
}

RestartOutcome startServices(const RestartRecord& record) {
    RestartOutcome outcome;
    outcome.reason = ZVPC_ERROR_SERVICE_MANAGER;
    const auto& details = *record.serviceDetails;
    const auto deadline = Clock::now() + mainProcessWait;
    ManagerBus bus;
    Reply reply;
    if (bus.open(details, deadline) != ZVPC_OK ||
        !bus.call(managerPath, managerInterface, "StartUnit", {details.unit, "replace"}, reply)) {
        return outcome;
    }
    // Started once the manager names a main process; a unit that fails to start says so.
    const auto unitPath = systemd::unitObjectPath(details.unit);
    outcome.outcome = ZVPC_RESTART_RESTARTED;
    outcome.reason = ZVPC_OK;
    while (Clock::now() < deadline) {
        std::uint32_t mainPid = 0;
        std::string_view state;
        if (bus.call(unitPath, propertiesInterface, "Get",
                     {"org.freedesktop.systemd1.Service", "MainPID"}, reply) &&
            bus.variantNumber(reply, mainPid) && mainPid != 0) {
            outcome.newPid = mainPid;
            break;
        }
        if (bus.call(unitPath, propertiesInterface, "Get",
                     {"org.freedesktop.systemd1.Unit", "ActiveState"}, reply) &&
            bus.variantText(reply, state) && state == "failed") {
            outcome.outcome = ZVPC_RESTART_FAILED;
            outcome.reason = ZVPC_ERROR_START_FAILED;
            break;
        }
        std::this_thread::sleep_for(mainProcessPoll);
    }
    return outcome;
}

} // namespace zv::processcontrol
