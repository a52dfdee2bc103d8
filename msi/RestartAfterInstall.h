#pragma once

// Starting the closed programs again once the install has ended. An older version's removal may
// run after the restart action (Windows runs a RemoveExistingProducts that follows the restart in
// the sequence after it; a package may place either anywhere), and its own close would end what
// the restart started. So during a major upgrade the restart action hands the records to a
// waiter: this DLL, copied into a folder of its own and run by rundll32, which waits for the
// processes of the install to end, at most a deadline, and then starts the programs, logging to
// a file beside its folder.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <zv/processcontrol.h>

namespace zv::msi {

// How long the restart of a major upgrade waits for the install to end, unless the package says.
constexpr std::uint32_t defaultRestartTimeout = 300000;

// Where the lines of what an action did go: the install's log, or the waiter's file.
class Log {
public:
    virtual void line(std::wstring_view text) const = 0;

protected:
    Log() = default;
    Log(const Log&) = default;
    Log& operator=(const Log&) = default;
    Log(Log&&) = default;
    Log& operator=(Log&&) = default;
    ~Log() = default;
};

std::wstring fromUtf8(const std::string& text);
std::string toUtf8(const std::wstring& text);

// A new folder below the user's temporary folder, named prefix and a unique tail, open only to
// the system, administrators and its owner (the installing user); empty when none could be made.
std::wstring privateFolder(std::wstring_view prefix);

// Starts again what list holds, a line each, adding the new processes' IDs to started when
// given; returns how many were not started.
std::uint32_t restartRecords(const Log& log, zvpc_restart_list& list,
                             std::vector<std::uint32_t>* started = nullptr);

// Hands count records (their text form) to a waiter, which starts them once the processes of
// this install have ended, or after timeout milliseconds: this custom-action host, its parent
// when that is an msiexec other than the Windows Installer service (Wine runs the sequence
// there), and the client when it is an msiexec (it waits for the install's end; a bootstrapper
// may stay long after). True, with the waiter's log file named in log, once the waiter holds the
// records; otherwise false, the reason logged, and the records are the caller's to start.
bool startWaiter(const Log& log, const std::wstring& records, std::size_t count,
                 std::uint32_t timeout, std::uint32_t clientPid);

// The programs that waiters of this user have started while their install still ran (their
// deadline passed), which an older version's removal in that install leaves alone.
std::vector<std::uint32_t> startedByWaiters();

// The waiter, from rundll32's command line: the deadline, then PID:creation time of each
// process to wait for.
void runWaiter(std::wstring_view arguments) noexcept;

} // namespace zv::msi
