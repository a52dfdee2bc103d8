#pragma once

// A client of one systemd manager's private bus socket, which speaks the D-Bus wire protocol peer
// to peer: no bus daemon and no library in between. It asks the manager's object and its units'
// what services policy needs and nothing else.

#include "walk/Platform.h"

#include <procfs.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <zv/processcontrol.h>

namespace zv::processcontrol::systemd {

// The manager process to speak to, and the socket it listens on, through its own root.
struct ManagerProcess {
    std::uint32_t pid = 0;
    std::uint64_t startTime = 0;
    std::string socketPath;
};

// One connection; every wait ends at the deadline given to open, and at most ten seconds a call.
class ManagerBus {
public:
    // Connects and authenticates as the caller's user; ZVPC_ERROR_SERVICE_MANAGER when the socket
    // is not the manager process's own or refuses.
    zvpc_status open(const ManagerProcess& manager, Clock::time_point until);

    // The manager's own calls. False on any failure; errorName() then says what the manager
    // answered, or is empty when it did not.
    bool unitByPid(std::uint32_t pid, std::string& unitPath);
    bool stopUnit(std::string_view unit);
    // jobPath: the manager's job for the start, whose object is gone once the job is done.
    bool startUnit(std::string_view unit, std::string& jobPath);
    // Sends signal to every process of the unit, those of its stop commands included.
    bool killUnit(std::string_view unit, int signal);
    // Cancels a job of the manager's that is not done yet.
    bool cancelJob(std::string_view jobPath);

    // Properties of an object of the manager's: a unit's ("org.freedesktop.systemd1.Unit",
    // "org.freedesktop.systemd1.Service") or a job's ("org.freedesktop.systemd1.Job").
    bool text(std::string_view unitPath, std::string_view interface, std::string_view property,
              std::string& value);
    bool number(std::string_view unitPath, std::string_view interface, std::string_view property,
                std::uint32_t& value);
    bool flag(std::string_view unitPath, std::string_view interface, std::string_view property,
              bool& value);
    bool names(std::string_view unitPath, std::string_view interface, std::string_view property,
               std::vector<std::string>& value);

    // The error the manager answered the last call with, or empty.
    [[nodiscard]] const std::string& errorName() const noexcept { return lastError; }
    // Whether a wait ran out: the manager did not answer in time.
    [[nodiscard]] bool timedOut() const noexcept { return waitRanOut; }

    struct Argument;

private:
    bool call(std::string_view path, std::string_view interface, std::string_view member,
              const std::vector<Argument>& arguments, std::string_view replySignature);
    bool property(std::string_view unitPath, std::string_view interface, std::string_view name,
                  std::string_view type);
    // The string or number that the last reply's answer starts with.
    bool bodyText(std::string& value);
    bool bodyNumber(std::uint32_t& value);
    bool waitFor(short events);
    bool send(std::string_view bytes);
    bool fill(std::size_t count);
    bool receiveLine(std::string& line);
    bool receiveMessage();

    install::platformutil::procfs::FileDescriptor socket{-1};
    Clock::time_point deadline;
    std::string buffered;
    std::string received;
    std::size_t bodyStart = 0; // of received
    std::string lastError;
    bool waitRanOut = false;
    std::uint32_t lastSerial = 0;
};

} // namespace zv::processcontrol::systemd
