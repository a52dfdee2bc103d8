// The bus's wire format, little-endian out and either order in, with every offset read checked
// against the message, since the answer comes from another process.

#include "services/SystemdBus.linux.h"

#include "system/ProcFiles.linux.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace zv::processcontrol::systemd {

namespace {

// Longest message read from the manager: its answers to what is asked here are a few hundred
// bytes.
constexpr std::uint32_t messageLimit = 1U << 20U;
// How long the manager may take to answer one call, within any deadline of the caller's.
constexpr std::chrono::seconds callLimit(10);

constexpr std::string_view managerPath = "/org/freedesktop/systemd1";
constexpr std::string_view managerInterface = "org.freedesktop.systemd1.Manager";
constexpr std::string_view propertiesInterface = "org.freedesktop.DBus.Properties";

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
    void putNumber(std::uint32_t value) { put32(value); }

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

} // namespace

struct ManagerBus::Argument {
    // A string, or with type 'u' or 'i' a number.
    char type = 's';
    std::string_view text;
    std::uint32_t number = 0;
};

namespace {

ManagerBus::Argument textArgument(std::string_view text) {
    ManagerBus::Argument argument;
    argument.text = text;
    return argument;
}

} // namespace

zvpc_status ManagerBus::open(const ManagerProcess& manager, Clock::time_point until) {
    deadline = until;
    socket = install::platformutil::procfs::FileDescriptor(
        ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.isOpen()) {
        return errno == EMFILE || errno == ENFILE ? ZVPC_ERROR_OUT_OF_DESCRIPTORS
                                                  : ZVPC_ERROR_SERVICE_MANAGER;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (manager.socketPath.size() >= sizeof address.sun_path) {
        return ZVPC_ERROR_SERVICE_MANAGER;
    }
    std::memcpy(address.sun_path, manager.socketPath.c_str(), manager.socketPath.size() + 1);
    // NOLINTNEXTLINE(*-reinterpret-cast): the socket API's own address cast
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return ZVPC_ERROR_SERVICE_MANAGER;
    }
    // The socket must be the manager's own, whatever its path led to.
    ucred peer{};
    socklen_t length = sizeof peer;
    std::uint64_t startTime = 0;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        static_cast<std::uint32_t>(peer.pid) != manager.pid ||
        !startTimeOf(manager.pid, startTime) || startTime != manager.startTime) {
        return ZVPC_ERROR_SERVICE_MANAGER;
    }
    std::string hexUser;
    for (const char digit : std::to_string(::geteuid())) {
        static constexpr std::string_view hex = "0123456789abcdef";
        hexUser.push_back(hex[static_cast<unsigned char>(digit) >> 4U]);
        hexUser.push_back(hex[static_cast<unsigned char>(digit) & 0xFU]);
    }
    // BEGIN goes with AUTH, as sd-bus's own clients send it: the manager reads both at once.
    // Sent alone, it could reach the manager together with the first call, which the manager
    // then leaves unread until more arrives.
    std::string line;
    if (!send(std::string(1, '\0') + "AUTH EXTERNAL " + hexUser + "\r\nBEGIN\r\n") ||
        !receiveLine(line) || line.compare(0, 3, "OK ") != 0) {
        return ZVPC_ERROR_SERVICE_MANAGER;
    }
    return ZVPC_OK;
}

bool ManagerBus::bodyText(std::string& value) {
    Reader reader(received, received[0] == 'B');
    reader.seek(bodyStart);
    std::string_view read;
    if (!reader.string(read)) {
        return false;
    }
    value.assign(read);
    return true;
}

bool ManagerBus::bodyNumber(std::uint32_t& value) {
    Reader reader(received, received[0] == 'B');
    reader.seek(bodyStart);
    return reader.u32(value);
}

bool ManagerBus::unitByPid(std::uint32_t pid, std::string& unitPath) {
    Argument argument;
    argument.type = 'u';
    argument.number = pid;
    return call(managerPath, managerInterface, "GetUnitByPID", {argument}, "o") &&
           bodyText(unitPath);
}

bool ManagerBus::stopUnit(std::string_view unit) {
    return call(managerPath, managerInterface, "StopUnit",
                {textArgument(unit), textArgument("replace")}, "o");
}

bool ManagerBus::startUnit(std::string_view unit, std::string& jobPath) {
    return call(managerPath, managerInterface, "StartUnit",
                {textArgument(unit), textArgument("replace")}, "o") &&
           bodyText(jobPath);
}

bool ManagerBus::killUnit(std::string_view unit, int signal) {
    ManagerBus::Argument number;
    number.type = 'i';
    number.number = static_cast<std::uint32_t>(signal);
    return call(managerPath, managerInterface, "KillUnit",
                {textArgument(unit), textArgument("all"), number}, "");
}

bool ManagerBus::cancelJob(std::string_view jobPath) {
    return call(jobPath, "org.freedesktop.systemd1.Job", "Cancel", {}, "");
}

bool ManagerBus::property(std::string_view unitPath, std::string_view interface,
                          std::string_view name, std::string_view type) {
    if (!call(unitPath, propertiesInterface, "Get", {textArgument(interface), textArgument(name)},
              "v")) {
        return false;
    }
    Reader reader(received, received[0] == 'B');
    reader.seek(bodyStart);
    std::string_view signature;
    if (!reader.signature(signature) || signature != type) {
        return false;
    }
    bodyStart = reader.offset();
    return true;
}

bool ManagerBus::text(std::string_view unitPath, std::string_view interface,
                      std::string_view property, std::string& value) {
    return this->property(unitPath, interface, property, "s") && bodyText(value);
}

bool ManagerBus::number(std::string_view unitPath, std::string_view interface,
                        std::string_view property, std::uint32_t& value) {
    return this->property(unitPath, interface, property, "u") && bodyNumber(value);
}

bool ManagerBus::flag(std::string_view unitPath, std::string_view interface,
                      std::string_view property, bool& value) {
    std::uint32_t read = 0;
    if (!this->property(unitPath, interface, property, "b") || !bodyNumber(read) || read > 1) {
        return false;
    }
    value = read == 1;
    return true;
}

bool ManagerBus::names(std::string_view unitPath, std::string_view interface,
                       std::string_view property, std::vector<std::string>& value) {
    if (!this->property(unitPath, interface, property, "as")) {
        return false;
    }
    Reader reader(received, received[0] == 'B');
    reader.seek(bodyStart);
    std::uint32_t length = 0;
    if (!reader.u32(length) || !reader.align(4) ||
        received.size() - reader.offset() < std::size_t{length}) {
        return false;
    }
    const auto end = reader.offset() + length;
    value.clear();
    while (reader.offset() < end) {
        std::string_view name;
        if (!reader.string(name) || reader.offset() > end) {
            return false;
        }
        value.emplace_back(name);
    }
    return true;
}

bool ManagerBus::call(std::string_view path, std::string_view interface, std::string_view member,
                      const std::vector<Argument>& arguments, std::string_view replySignature) {
    lastError.clear();
    const auto serial = ++lastSerial;
    std::string signature;
    for (const auto& argument : arguments) {
        signature.push_back(argument.type);
    }
    Message message(serial, path, interface, member, signature);
    for (const auto& argument : arguments) {
        if (argument.type == 'u' || argument.type == 'i') {
            message.putNumber(argument.number);
        } else {
            message.putString(argument.text);
        }
    }
    if (!send(message.finish())) {
        return false;
    }
    for (;;) {
        Reply reply;
        if (!receiveMessage() || !parseReply(received, reply)) {
            return false;
        }
        // Signals and others' answers are passed by.
        if ((reply.type != Message::methodReturn && reply.type != Message::error) ||
            reply.replySerial != serial) {
            continue;
        }
        if (reply.type == Message::error) {
            lastError.assign(reply.errorName.empty() ? "error" : reply.errorName);
            return false;
        }
        bodyStart = reply.bodyStart;
        return reply.signature == replySignature;
    }
}

bool ManagerBus::waitFor(short events) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::min(deadline, Clock::now() + callLimit) - Clock::now());
        pollfd entry{socket.get(), events, 0};
        const auto ready =
            ::poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        waitRanOut = waitRanOut || ready == 0;
        return ready > 0;
    }
}

bool ManagerBus::send(std::string_view bytes) {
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
bool ManagerBus::fill(std::size_t count) {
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

bool ManagerBus::receiveLine(std::string& line) {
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

bool ManagerBus::receiveMessage() {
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

} // namespace zv::processcontrol::systemd
