#pragma once

// How the layer turns /proc into process entries. Declared here, apart from the Windows-shaped
// functions, so that tests can reach each rule directly.

#include "toolhelp.h"

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace install::platformutil::procfs {

// The kernel keeps this many bytes of a program's name; a name of exactly this length may have
// been cut.
inline constexpr std::size_t kernelNameLength = 15;

// Read at most this much of a process's arguments: any process can make them huge.
inline constexpr std::size_t cmdlineReadLimit = 4096;

// The fields of one /proc/PID/stat line the layer needs. name points into the parsed text.
struct StatFields {
    std::string_view name;
    char state = '\0';
    DWORD parentProcessId = 0;
    unsigned long flags = 0;
    long threadCount = 0;
    // Clock ticks from boot to the process's start: with the PID, it tells this process apart
    // from a later one that reuses the PID.
    unsigned long long startTime = 0;
};

// Parses a /proc/PID/stat line, which need not be complete past the start time. The name is
// the bytes between the first '(' and the last ')': it may hold ')', '(', spaces and newlines.
// False when the text does not have that shape.
bool parseStat(std::string_view text, StatFields& fields) noexcept;

// False for kernel threads and for processes that have ended but are not yet reaped.
bool isRunningProgram(const StatFields& fields) noexcept;

// The full name behind a name the kernel may have cut to 15 bytes: the last component of the
// executable's path (a " (deleted)" suffix removed), else of the first argument (a leading '-'
// removed). A candidate counts only if it begins with the cut name; otherwise the cut name
// stands. exeTarget and firstArgument are empty where they could not be read.
std::string_view recoverFullName(std::string_view cutName, std::string_view exeTarget,
                                 std::string_view firstArgument) noexcept;

// A /proc link's target without the " (deleted)" that the kernel appends once the file it names
// was replaced or removed.
std::string_view withoutDeletedMark(std::string_view target) noexcept;

// The first argument in the bytes read from /proc/PID/cmdline, or empty when the read was cut
// off before the argument ended.
std::string_view firstArgument(std::string_view cmdline, bool readWasCut) noexcept;

// Decodes UTF-8 into out, NUL-terminated, with each undecodable byte b stored as the lone
// surrogate 0xDC00 + b. False, leaving out unspecified, when the text and its NUL do not fit in
// capacity wide characters.
bool decodeUtf8(std::string_view bytes, wchar_t* out, std::size_t capacity) noexcept;

// The longest PID the layer reads, in decimal digits.
inline constexpr std::size_t maxPidDigits = 10;

// Reads a file below the directory descriptor with a single read: the length read, or -1.
ssize_t readOnce(int directory, const char* path, char* out, std::size_t size) noexcept;

// Builds "PID/leaf" paths for one process, for the leaves the layer reads (stat, exe, cmdline).
class EntryPath {
public:
    explicit EntryPath(const char* pidName) noexcept;
    // leaf is at most as long as "cmdline".
    const char* leaf(std::string_view name) noexcept;

private:
    std::size_t pidLength;
    std::array<char, maxPidDigits + sizeof("/cmdline")> path{};
};

// Owns one open file descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int openDescriptor) noexcept : descriptor(openDescriptor) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : descriptor(other.descriptor) {
        other.descriptor = -1;
    }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    ~FileDescriptor();

    [[nodiscard]] bool isOpen() const noexcept { return descriptor >= 0; }
    [[nodiscard]] int get() const noexcept { return descriptor; }
    // Gives up the descriptor to a new owner.
    int release() noexcept {
        const int released = descriptor;
        descriptor = -1;
        return released;
    }

private:
    int descriptor;
};

// Lists the PID entries of an open process directory, reading them in batches as the walk
// reaches them, so memory stays the same however many processes there are. One pass yields
// each thread-group leader once, in increasing PID order.
class ProcessDirectory {
public:
    // NOLINTNEXTLINE(*-member-init): the buffer is filled by getdents64 before it is read.
    explicit ProcessDirectory(FileDescriptor&& processDirectory) noexcept
        : directory(std::move(processDirectory)) {}

    // Starts the walk over; false when the directory cannot be read.
    bool rewind() noexcept;
    // The next entry's PID as text, NUL-terminated and valid until the next call; null at the
    // end of the list or on failure.
    const char* nextPid() noexcept;
    // The directory, for reading files below it.
    [[nodiscard]] int descriptor() const noexcept { return directory.get(); }

private:
    FileDescriptor directory;
    std::size_t bufferUsed = 0;
    std::size_t bufferPosition = 0;
    // Large enough that one getdents64 call lists a few hundred processes. Not cleared: only
    // what getdents64 stored is read.
    alignas(8) std::array<char, 32768> buffer; // NOLINT(*-member-init)
};

// A walk over the process directory that fills Windows-shaped process records.
class ProcessSnapshot {
public:
    explicit ProcessSnapshot(FileDescriptor&& processDirectory) noexcept
        : directory(std::move(processDirectory)) {}

    bool first(PROCESSENTRY32W& entry) noexcept;
    bool next(PROCESSENTRY32W& entry) noexcept;

private:
    bool readEntry(const char* pidName, PROCESSENTRY32W& entry) const noexcept;

    ProcessDirectory directory;
};

// Opens a snapshot over the process directory at procRoot ("/proc" outside tests).
HANDLE openSnapshot(const char* procRoot) noexcept;

} // namespace install::platformutil::procfs
