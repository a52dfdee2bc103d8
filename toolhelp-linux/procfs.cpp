#include "procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h> // NOLINT(modernize-deprecated-headers): memrchr is not in <cstring>
#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace install::platformutil::procfs {
namespace {

constexpr unsigned long kernelThreadFlag = 0x00200000; // PF_KTHREAD
constexpr std::size_t statReadLimit = 1024;            // well past the start time

bool startsWith(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
}

std::string_view lastComponent(std::string_view path) noexcept {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

template <typename Number>
bool parseNumber(std::string_view field, Number& number) noexcept {
    const auto* const end = field.data() + field.size();
    const auto result = std::from_chars(field.data(), end, number);
    return !field.empty() && result.ec == std::errc() && result.ptr == end;
}

bool isPidName(const char* name) noexcept {
    std::size_t length = 0;
    for (; name[length] != '\0'; ++length) {
        if (name[length] < '0' || name[length] > '9' || length == maxPidDigits) {
            return false;
        }
    }
    return length > 0;
}

} // namespace

ssize_t readOnce(int directory, const char* path, char* out, std::size_t size) noexcept {
    const FileDescriptor file(::openat(directory, path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    return file.isOpen() ? ::read(file.get(), out, size) : -1;
}

EntryPath::EntryPath(const char* pidName) noexcept : pidLength(std::strlen(pidName)) {
    std::memcpy(path.data(), pidName, pidLength);
    path[pidLength] = '/';
}

const char* EntryPath::leaf(std::string_view name) noexcept {
    std::memcpy(path.data() + pidLength + 1, name.data(), name.size());
    path[pidLength + 1 + name.size()] = '\0';
    return path.data();
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (isOpen()) {
            ::close(descriptor);
        }
        descriptor = other.descriptor;
        other.descriptor = -1;
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (isOpen()) {
        ::close(descriptor);
    }
}

bool parseStat(std::string_view text, StatFields& fields) noexcept {
    if (text.empty()) {
        return false;
    }
    const auto open = text.find('(');
    // memrchr: the line is a few hundred bytes and this runs once per process.
    const auto* close = static_cast<const char*>(::memrchr(text.data(), ')', text.size()));
    if (open == std::string_view::npos || close == nullptr || close < text.data() + open) {
        return false;
    }
    const auto closeIndex = static_cast<std::size_t>(close - text.data());
    fields.name = text.substr(open + 1, closeIndex - open - 1);

    // The fields after the name, each after one blank, are numbered from 3 (state) in proc(5).
    constexpr int stateField = 3;
    constexpr int parentField = 4;
    constexpr int flagsField = 9;
    constexpr int threadsField = 20;
    constexpr int startTimeField = 22;
    const std::string_view rest = text.substr(closeIndex + 1);
    std::size_t begin = 0;
    for (int field = stateField; field <= startTimeField; ++field) {
        if (begin >= rest.size() || rest[begin] != ' ') {
            return false;
        }
        ++begin;
        std::size_t end = begin;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') {
            ++end;
        }
        const auto value = rest.substr(begin, end - begin);
        bool parsed = true;
        if (field == stateField) {
            parsed = value.size() == 1;
            fields.state = parsed ? value.front() : '\0';
        } else if (field == parentField) {
            parsed = parseNumber(value, fields.parentProcessId);
        } else if (field == flagsField) {
            parsed = parseNumber(value, fields.flags);
        } else if (field == threadsField) {
            parsed = parseNumber(value, fields.threadCount);
        } else if (field == startTimeField) {
            parsed = parseNumber(value, fields.startTime);
        }
        if (!parsed) {
            return false;
        }
        begin = end;
    }
    return true;
}

bool isRunningProgram(const StatFields& fields) noexcept {
    if ((fields.flags & kernelThreadFlag) != 0) {
        return false;
    }
    switch (fields.state) {
    case 'X':
    case 'x':
        return false;
    case 'Z':
        // A thread-group leader that called pthread_exit shows as a zombie while the
        // program's other threads still run; only a zombie left alone has ended.
        return fields.threadCount > 1;
    default:
        return true;
    }
}

std::string_view withoutDeletedMark(std::string_view target) noexcept {
    constexpr std::string_view deleted = " (deleted)";
    if (target.size() >= deleted.size() &&
        target.substr(target.size() - deleted.size()) == deleted) {
        target.remove_suffix(deleted.size());
    }
    return target;
}

std::string_view recoverFullName(std::string_view cutName, std::string_view exeTarget,
                                 std::string_view firstArgument) noexcept {
    // The kernel marks an executable whose file was replaced or removed while it runs.
    const auto fromExe = lastComponent(withoutDeletedMark(exeTarget));
    if (startsWith(fromExe, cutName)) {
        return fromExe;
    }

    // Login shells start with "-" before their name.
    auto fromArgument = lastComponent(firstArgument);
    if (startsWith(fromArgument, "-")) {
        fromArgument.remove_prefix(1);
    }
    if (startsWith(fromArgument, cutName)) {
        return fromArgument;
    }
    return cutName;
}

std::string_view firstArgument(std::string_view cmdline, bool readWasCut) noexcept {
    const auto end = cmdline.find('\0');
    if (end != std::string_view::npos) {
        return cmdline.substr(0, end);
    }
    return readWasCut ? std::string_view() : cmdline;
}

bool decodeUtf8(std::string_view bytes, wchar_t* out, std::size_t capacity) noexcept {
    std::size_t written = 0;
    const auto put = [&](char32_t value) {
        if (written + 1 >= capacity) {
            return false;
        }
        out[written++] = static_cast<wchar_t>(value);
        return true;
    };
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };

    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned char lead = byteAt(i);
        std::size_t length = 0;
        char32_t value = 0;
        unsigned char low = 0x80; // bounds of the first continuation byte
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            length = 1;
            value = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            value = lead & 0x1FU;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            value = lead & 0x0FU;
            low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
            high = lead == 0xED ? 0x9F : 0xBF; // no encoded surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            value = lead & 0x07U;
            low = lead == 0xF0 ? 0x90 : 0x80;  // no overlong forms
            high = lead == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
        }

        bool valid = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const unsigned char next = byteAt(i + k);
            valid = next >= (k == 1 ? low : 0x80) && next <= (k == 1 ? high : 0xBF);
            value = (value << 6U) | (next & 0x3FU);
        }

        if (valid) {
            i += length;
        } else {
            // Escaped so that a broken name can never equal a well-formed one.
            value = 0xDC00 + lead;
            i += 1;
        }
        if (!put(value)) {
            return false;
        }
    }
    if (capacity == 0) {
        return false;
    }
    out[written] = L'\0';
    return true;
}

bool ProcessDirectory::rewind() noexcept {
    bufferUsed = 0;
    bufferPosition = 0;
    return ::lseek(directory.get(), 0, SEEK_SET) == 0;
}

const char* ProcessDirectory::nextPid() noexcept {
    for (;;) {
        if (bufferPosition >= bufferUsed) {
            const auto count = ::getdents64(directory.get(), buffer.data(), buffer.size());
            if (count <= 0) {
                return nullptr;
            }
            bufferUsed = static_cast<std::size_t>(count);
            bufferPosition = 0;
        }

        // Fields are copied out rather than cast: the buffer holds raw kernel records.
        const char* record = buffer.data() + bufferPosition;
        unsigned short recordLength = 0;
        unsigned char type = 0;
        std::memcpy(&recordLength, record + offsetof(dirent64, d_reclen), sizeof recordLength);
        std::memcpy(&type, record + offsetof(dirent64, d_type), sizeof type);
        const char* name = record + offsetof(dirent64, d_name);
        if (recordLength == 0) {
            return nullptr;
        }
        bufferPosition += recordLength;

        if ((type == DT_DIR || type == DT_UNKNOWN) && isPidName(name)) {
            return name;
        }
    }
}

bool ProcessSnapshot::first(PROCESSENTRY32W& entry) noexcept {
    return directory.rewind() && next(entry);
}

bool ProcessSnapshot::next(PROCESSENTRY32W& entry) noexcept {
    for (const char* pid = directory.nextPid(); pid != nullptr; pid = directory.nextPid()) {
        if (readEntry(pid, entry)) {
            return true;
        }
    }
    return false;
}

namespace {

// Fills the record; false when even the kernel's short name does not fit.
bool storeEntry(std::string_view name, const StatFields& fields, const char* pidName,
                PROCESSENTRY32W& entry) noexcept {
    // A name too long for the record is never cut to fit: a cut name could be another
    // program's. The kernel's short form always fits.
    if (!decodeUtf8(name, entry.szExeFile, MAX_PATH) &&
        !decodeUtf8(fields.name, entry.szExeFile, MAX_PATH)) {
        return false;
    }
    std::from_chars(pidName, pidName + std::strlen(pidName), entry.th32ProcessID);
    entry.th32ParentProcessID = fields.parentProcessId;
    return true;
}

} // namespace

// False for entries that are skipped: gone, unreadable, or not a running program. The buffers
// are left uninitialised on purpose: only what a read stored in them is looked at, and clearing
// them would cost more than the reads themselves.
bool ProcessSnapshot::readEntry(const char* pidName, PROCESSENTRY32W& entry) const noexcept {
    EntryPath path(pidName);

    std::array<char, statReadLimit> stat; // NOLINT(*-member-init)
    const auto statLength =
        readOnce(directory.descriptor(), path.leaf("stat"), stat.data(), stat.size());
    StatFields fields;
    if (statLength <= 0 ||
        !parseStat(std::string_view(stat.data(), static_cast<std::size_t>(statLength)), fields) ||
        !isRunningProgram(fields)) {
        return false;
    }
    if (fields.name.size() != kernelNameLength) {
        return storeEntry(fields.name, fields, pidName, entry);
    }

    // The kernel may have cut the name: look for the rest, the executable's path first.
    std::array<char, PATH_MAX> exe; // NOLINT(*-member-init)
    const auto exeLength =
        ::readlinkat(directory.descriptor(), path.leaf("exe"), exe.data(), exe.size());
    // A target that fills the buffer may itself have been cut.
    const auto exeTarget = exeLength > 0 && static_cast<std::size_t>(exeLength) < exe.size()
                               ? std::string_view(exe.data(), static_cast<std::size_t>(exeLength))
                               : std::string_view();
    const auto fromExe = recoverFullName(fields.name, exeTarget, {});
    if (fromExe.data() != fields.name.data()) {
        return storeEntry(fromExe, fields, pidName, entry);
    }

    std::array<char, cmdlineReadLimit> cmdline; // NOLINT(*-member-init)
    const auto cmdlineLength =
        readOnce(directory.descriptor(), path.leaf("cmdline"), cmdline.data(), cmdline.size());
    const auto length = cmdlineLength > 0 ? static_cast<std::size_t>(cmdlineLength) : 0;
    const auto argument =
        firstArgument(std::string_view(cmdline.data(), length), length == cmdline.size());
    return storeEntry(recoverFullName(fields.name, {}, argument), fields, pidName, entry);
}

HANDLE openSnapshot(const char* procRoot) noexcept {
    FileDescriptor directory(::open(procRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.isOpen()) {
        return INVALID_HANDLE_VALUE;
    }
    try {
        return std::make_unique<ProcessSnapshot>(std::move(directory)).release();
    } catch (const std::bad_alloc&) {
        return INVALID_HANDLE_VALUE;
    }
}

} // namespace install::platformutil::procfs
