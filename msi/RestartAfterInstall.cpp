#include "RestartAfterInstall.h"

// These need the types of <windows.h> first.
#include "EmbeddedHelper.windows.h"
#include "PluginText.h"
#include "RecordsText.h"
#include "restart/RestartList.h"
#include "system/WindowsHandle.h"

#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace zv::msi {

namespace pc = zv::processcontrol;

namespace {

// A waiter's folder is this prefix and a unique tail; its log is the folder's name and ".log".
constexpr std::wstring_view waiterPrefix = L"zvpc-restart-";
constexpr std::wstring_view dllName = L"\\zvProcessMsi.dll";
// The waiter's files, each open in it until it ends and deleted with its last handle, so that
// none outlives it: the records to start, which no one else may write or delete meanwhile (the
// folder of a waiter that still runs is never removed); ready, made once it holds the records and
// the processes it waits for; started, the IDs of what it started while its install still ran,
// one a line.
constexpr std::wstring_view recordsName = L"\\records";
constexpr std::wstring_view readyName = L"\\ready";
constexpr std::wstring_view startedName = L"\\started";
// How long the restart action waits for the waiter to take the records: rundll32 and the DLL load
// in well under a second.
constexpr DWORD readyTimeout = 10000;
constexpr DWORD readyPoll = 20;

std::wstring temporaryFolder() {
    std::wstring folder(MAX_PATH + 1, L'\0');
    const DWORD length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    if (length == 0 || length >= folder.size()) {
        return {};
    }
    folder.resize(length);
    return folder;
}

std::uint64_t fileTime(const FILETIME& time) noexcept {
    return (std::uint64_t{time.dwHighDateTime} << 32U) | time.dwLowDateTime;
}

bool exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A file's whole contents; false when it cannot be read.
bool readFile(HANDLE file, std::string& text) {
    text.clear();
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size) == 0 || size.QuadPart > 64 * 1024 * 1024) {
        return false;
    }
    text.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    return text.empty() ||
           (ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &read, nullptr) != 0 &&
            read == text.size());
}

bool writeAll(HANDLE file, const std::string& text) {
    DWORD written = 0;
    return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0 &&
           written == text.size();
}

// Writes text to a new file, aside first and then renamed, so that no reader sees half of it.
bool writeNewFile(const std::wstring& path, const std::string& text) {
    const auto part = path + L".part";
    bool written = false;
    {
        const pc::Handle file(CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
        written = file.isValid() && writeAll(file.get(), text);
    }
    if (written && MoveFileExW(part.c_str(), path.c_str(), 0) != 0) {
        return true;
    }
    DeleteFileW(part.c_str());
    return false;
}

// Makes a file that lasts as long as the waiter holds it, with text in it; invalid when it cannot.
HANDLE heldFile(const std::wstring& path, const std::string& text) {
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE && !writeAll(file, text)) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// The executable name and parent of a running process, from one walk of the process list.
struct ProcessEntry {
    std::uint32_t parent = 0;
    std::wstring name;
};

bool findProcess(std::uint32_t pid, ProcessEntry& entry) {
    const pc::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.isValid()) {
        return false;
    }
    PROCESSENTRY32W process{};
    process.dwSize = sizeof process;
    for (BOOL more = Process32FirstW(snapshot.get(), &process); more != 0;
         more = Process32NextW(snapshot.get(), &process)) {
        if (process.th32ProcessID == pid) {
            entry.parent = process.th32ParentProcessID;
            entry.name = process.szExeFile;
            return true;
        }
    }
    return false;
}

std::uint64_t creationOf(std::uint32_t pid) {
    const pc::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    return process.isValid() ? pc::creationTime(process.get()) : 0;
}

bool isMsiexec(std::wstring_view name) noexcept {
    constexpr std::wstring_view msiexec = L"msiexec.exe";
    return name.size() == msiexec.size() &&
           CompareStringOrdinal(name.data(), static_cast<int>(name.size()), msiexec.data(),
                                static_cast<int>(msiexec.size()), TRUE) == CSTR_EQUAL;
}

class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE owned) noexcept : handle(owned) {}
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    ServiceHandle(ServiceHandle&&) = delete;
    ServiceHandle& operator=(ServiceHandle&&) = delete;
    ~ServiceHandle() {
        if (handle != nullptr) {
            CloseServiceHandle(handle);
        }
    }
    [[nodiscard]] SC_HANDLE get() const noexcept { return handle; }

private:
    SC_HANDLE handle;
};

// The process of the Windows Installer service, which runs every install on Windows and outlives
// each; 0 when it does not run (under Wine the client's msiexec runs the install itself).
std::uint32_t installerServicePid() {
    const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    const ServiceHandle service(
        manager.get() == nullptr ? nullptr
                                 : OpenServiceW(manager.get(), L"msiserver", SERVICE_QUERY_STATUS));
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (service.get() == nullptr ||
        QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                             reinterpret_cast<BYTE*>(&status), // NOLINT(*-reinterpret-cast)
                             sizeof status, &needed) == 0) {
        return 0;
    }
    return status.dwProcessId;
}

struct Waited {
    std::uint32_t pid;
    std::uint64_t created;
};

// The processes whose end is the install's end, as startWaiter says.
std::vector<Waited> processesOfTheInstall(std::uint32_t clientPid) {
    std::vector<Waited> waited;
    const auto self = static_cast<std::uint32_t>(GetCurrentProcessId());
    waited.push_back({self, pc::creationTime(GetCurrentProcess())});
    const auto service = installerServicePid();
    const auto add = [&](std::uint32_t pid, std::uint64_t notAfter) {
        ProcessEntry entry;
        if (pid == 0 || pid == service || !findProcess(pid, entry) || !isMsiexec(entry.name)) {
            return;
        }
        // One that started after this host is not the one that started it, whatever its ID.
        const auto created = creationOf(pid);
        const bool known = std::any_of(waited.begin(), waited.end(),
                                       [&](const Waited& earlier) { return earlier.pid == pid; });
        if (created != 0 && created <= notAfter && !known) {
            waited.push_back({pid, created});
        }
    };
    ProcessEntry own;
    if (findProcess(self, own)) {
        add(own.parent, waited.front().created);
    }
    add(clientPid, waited.front().created);
    return waited;
}

std::wstring rundll32() {
    std::wstring folder(MAX_PATH + 1, L'\0');
    const UINT length = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (length == 0 || length >= folder.size()) {
        return {};
    }
    folder.resize(length);
    // From a 32-bit process the system folder is the 32-bit one: the waiter has the DLL's
    // architecture.
    return folder + L"\\rundll32.exe";
}

std::wstring ownPath() {
    std::wstring path(MAX_PATH + 1, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(pc::ownModule(), path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.assign(path.size() * 2, L'\0');
    }
}

// Removes what earlier waiters left: the folder, whose DLL stays until the waiter that ran it
// has ended (never the folder of one that still holds its records), and its log once it is a
// week old.
void removeFinishedWaiters(const std::wstring& temporary) {
    WIN32_FIND_DATAW found{};
    const auto pattern = temporary + std::wstring(waiterPrefix) + L"*";
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    constexpr std::uint64_t week = 7ULL * 24 * 60 * 60 * 10000000;
    const auto weekAgo = fileTime(now) - week;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            const std::wstring_view file = found.cFileName;
            if (file.size() > 4 && file.substr(file.size() - 4) == L".log" &&
                fileTime(found.ftLastWriteTime) < weekAgo) {
                DeleteFileW((temporary + found.cFileName).c_str());
            }
            continue;
        }
        const auto folder = temporary + found.cFileName;
        const auto records = folder + std::wstring(recordsName);
        if (DeleteFileW(records.c_str()) == 0 && GetLastError() != ERROR_FILE_NOT_FOUND) {
            continue;
        }
        for (const auto name : {startedName, readyName, dllName}) {
            DeleteFileW((folder + std::wstring(name)).c_str());
        }
        RemoveDirectoryW(folder.c_str());
    } while (FindNextFileW(search, &found) != 0);
    FindClose(search);
}

// Starts the waiter detached, with no handle of this host's and its own folder as its working
// folder, so that it holds nothing of the install folder: an older version's close that goes by
// what uses the folder never sees it.
bool launch(const std::wstring& folder, const std::wstring& arguments, pc::Handle& process) {
    const auto program = rundll32();
    std::wstring commandLine = L"\"" + program + L"\" \"" + folder + std::wstring(dllName) +
                               L"\",ZvProcessRestartAfterInstall " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION information{};
    constexpr DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_DEFAULT_ERROR_MODE;
    // Out of the installer's job, where the job allows it, so that nothing ends the waiter with
    // the custom-action host.
    if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                       flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, folder.c_str(), &startup,
                       &information) == 0 &&
        CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr,
                       folder.c_str(), &startup, &information) == 0) {
        return false;
    }
    CloseHandle(information.hThread);
    process.reset(information.hProcess);
    return true;
}

// The waiter's own log: a file beside its folder, a line at a time, so that a reader sees each
// line as soon as it is written.
class FileLog final : public Log {
public:
    explicit FileLog(const std::wstring& path)
        : file(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}

    void line(std::wstring_view text) const override {
        if (!file.isValid()) {
            return;
        }
        SYSTEMTIME now{};
        GetLocalTime(&now);
        std::array<char, 16> time{};
        std::snprintf(time.data(), time.size(), "%02u:%02u:%02u.%03u ",
                      static_cast<unsigned>(now.wHour), static_cast<unsigned>(now.wMinute),
                      static_cast<unsigned>(now.wSecond), static_cast<unsigned>(now.wMilliseconds));
        writeAll(file.get(),
                 time.data() + toUtf8(L"ZvProcessRestart: " + std::wstring(text)) + "\r\n");
    }

private:
    pc::Handle file;
};

std::wstring duration(std::uint32_t milliseconds) {
    return milliseconds % 1000 == 0 ? std::to_wstring(milliseconds / 1000) + L" s"
                                    : std::to_wstring(milliseconds) + L" ms";
}

// "msiexec.exe (PID 1234)" for the log.
std::wstring describeWaited(const Waited& waited) {
    ProcessEntry entry;
    const auto name = findProcess(waited.pid, entry) ? entry.name : std::wstring(L"a process");
    return name + L" (PID " + std::to_wstring(waited.pid) + L")";
}

// Opens the processes the command line names, each only while it is the one that started at the
// given time: an ID an ended process left may be another's by now.
std::vector<std::unique_ptr<pc::Handle>> openWaited(const std::vector<Waited>& waited) {
    std::vector<std::unique_ptr<pc::Handle>> handles;
    for (const auto& process : waited) {
        auto handle = std::make_unique<pc::Handle>(
            OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process.pid));
        if (handle->isValid() && pc::creationTime(handle->get()) == process.created &&
            WaitForSingleObject(handle->get(), 0) == WAIT_TIMEOUT) {
            handles.push_back(std::move(handle));
        }
    }
    return handles;
}

// Waits for every handle, at most timeout; true when they all ended.
bool waitForAll(const std::vector<std::unique_ptr<pc::Handle>>& handles, std::uint32_t timeout) {
    std::vector<HANDLE> raw;
    raw.reserve(handles.size());
    for (const auto& handle : handles) {
        raw.push_back(handle->get());
    }
    return raw.empty() || WaitForMultipleObjects(static_cast<DWORD>(raw.size()), raw.data(), TRUE,
                                                 timeout) != WAIT_TIMEOUT;
}

bool parseArguments(std::wstring_view arguments, std::uint32_t& timeout,
                    std::vector<Waited>& waited) {
    std::vector<std::wstring_view> words;
    while (!arguments.empty()) {
        const auto blank = arguments.find(L' ');
        const auto word = arguments.substr(0, blank);
        if (!word.empty()) {
            words.push_back(word);
        }
        arguments.remove_prefix(blank == std::wstring_view::npos ? arguments.size() : blank + 1);
    }
    if (words.empty() || !pc::parseTimeout(words.front(), timeout)) {
        return false;
    }
    for (std::size_t index = 1; index < words.size(); ++index) {
        const auto colon = words[index].find(L':');
        std::uint64_t pid = 0;
        if (colon == std::wstring_view::npos ||
            !pc::parseDecimal(words[index].substr(0, colon), pid) || pid > UINT32_MAX) {
            return false;
        }
        // A creation time has up to twenty digits, past what parseDecimal takes.
        std::uint64_t created = 0;
        for (const wchar_t digit : words[index].substr(colon + 1)) {
            if (digit < L'0' || digit > L'9' || created > (UINT64_MAX - 9) / 10) {
                return false;
            }
            created = created * 10 + static_cast<std::uint64_t>(digit - L'0');
        }
        waited.push_back({static_cast<std::uint32_t>(pid), created});
    }
    return true;
}

} // namespace

std::wstring fromUtf8(const std::string& text) {
    std::wstring out(text.size(), L'\0');
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           out.data(), static_cast<int>(out.size()));
    out.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return out;
}

std::string toUtf8(const std::wstring& text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string out(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                        static_cast<int>(out.size()), nullptr, nullptr);
    return out;
}

std::wstring privateFolder(std::wstring_view prefix) {
    const auto temporary = temporaryFolder();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Protected: the system, administrators and the folder's owner only.
    if (temporary.empty() || ConvertStringSecurityDescriptorToSecurityDescriptorW(
                                 L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)",
                                 SDDL_REVISION_1, &descriptor, nullptr) == 0) {
        return {};
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    std::wstring folder;
    for (unsigned int attempt = 0; attempt < 16 && folder.empty(); ++attempt) {
        const auto candidate = temporary + std::wstring(prefix) +
                               std::to_wstring(GetCurrentProcessId()) + L"-" +
                               std::to_wstring(GetTickCount()) + L"-" + std::to_wstring(attempt);
        // A folder that exists already is someone else's: never used.
        if (CreateDirectoryW(candidate.c_str(), &attributes) != 0) {
            folder = candidate;
        } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    LocalFree(descriptor);
    return folder;
}

std::uint32_t restartRecords(const Log& log, zvpc_restart_list& list,
                             std::vector<std::uint32_t>* started) {
    struct Context {
        const Log* log;
        std::vector<std::uint32_t>* started;
    } context{&log, started};
    std::uint32_t failed = 0;
    const auto status = zvpc_restart_w(
        &list,
        [](void* opaque, const zvpc_restart_result_w* result) {
            const auto& own = *static_cast<const Context*>(opaque);
            const bool service = result->size >= sizeof(zvpc_restart_result_w) &&
                                 result->service != nullptr && result->service[0] != L'\0';
            const auto program = std::wstring(result->name) + L" (PID " +
                                 std::to_wstring(result->pid) + L")" +
                                 (service ? L" service " + std::wstring(result->service) : L"");
            if (result->outcome == ZVPC_RESTART_RESTARTED) {
                own.log->line(L"started again: " + program + L" as PID " +
                              std::to_wstring(result->new_pid));
                if (own.started != nullptr) {
                    own.started->push_back(result->new_pid);
                }
            } else {
                own.log->line(L"could not start again: " + program + L": " +
                              fromUtf8(zvpc_status_message(result->reason)));
            }
        },
        &context, &failed);
    if (status != ZVPC_OK) {
        log.line(L"could not start the closed programs again: " +
                 fromUtf8(zvpc_status_message(status)));
    }
    return failed;
}

bool startWaiter(const Log& log, const std::wstring& records, std::size_t count,
                 std::uint32_t timeout, std::uint32_t clientPid) {
    const auto temporary = temporaryFolder();
    if (!temporary.empty()) {
        removeFinishedWaiters(temporary);
    }
    const auto folder = privateFolder(waiterPrefix);
    const auto source = ownPath();
    if (folder.empty() || source.empty() ||
        CopyFileW(source.c_str(), (folder + std::wstring(dllName)).c_str(), TRUE) == 0 ||
        !writeNewFile(folder + std::wstring(recordsName), toUtf8(records))) {
        log.line(L"could not make a folder for the restart after the install in " + temporary +
                 L": the programs start now");
        if (!folder.empty()) {
            removeFinishedWaiters(temporary);
        }
        return false;
    }
    std::wstring arguments = std::to_wstring(timeout);
    std::wstring names;
    for (const auto& process : processesOfTheInstall(clientPid)) {
        arguments += L" " + std::to_wstring(process.pid) + L":" + std::to_wstring(process.created);
        names += (names.empty() ? L"" : L", ") + describeWaited(process);
    }
    pc::Handle waiter;
    if (!launch(folder, arguments, waiter)) {
        log.line(L"could not start rundll32 for the restart after the install: the programs "
                 L"start now");
        removeFinishedWaiters(temporary);
        return false;
    }
    // It takes the records, or it is ended before they are started here instead, so that no
    // program starts twice.
    for (DWORD waited = 0; !exists(folder + std::wstring(readyName)); waited += readyPoll) {
        if (waited >= readyTimeout ||
            WaitForSingleObject(waiter.get(), readyPoll) != WAIT_TIMEOUT) {
            TerminateProcess(waiter.get(), 1);
            WaitForSingleObject(waiter.get(), readyTimeout);
            log.line(L"the restart after the install did not take the records within " +
                     duration(readyTimeout) + L": the programs start now");
            removeFinishedWaiters(temporary);
            return false;
        }
    }
    log.line(std::to_wstring(count) + L" to start again once the install has ended, that is " +
             names + L", at most " + duration(timeout) + L" from now; logged in " + folder +
             L".log");
    return true;
}

std::vector<std::uint32_t> startedByWaiters() {
    std::vector<std::uint32_t> started;
    const auto temporary = temporaryFolder();
    WIN32_FIND_DATAW found{};
    const auto pattern = temporary + std::wstring(waiterPrefix) + L"*";
    HANDLE search =
        temporary.empty() ? INVALID_HANDLE_VALUE : FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return started;
    }
    do {
        const auto path = temporary + found.cFileName + std::wstring(startedName);
        const pc::Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        std::string text;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || !file.isValid() ||
            !readFile(file.get(), text)) {
            continue;
        }
        const auto lines = fromUtf8(text);
        std::size_t begin = 0;
        while (begin < lines.size()) {
            auto end = lines.find(L'\n', begin);
            end = end == std::wstring::npos ? lines.size() : end;
            std::uint64_t pid = 0;
            if (pc::parseDecimal(std::wstring_view(lines).substr(begin, end - begin), pid) &&
                pid != 0 && pid <= UINT32_MAX) {
                started.push_back(static_cast<std::uint32_t>(pid));
            }
            begin = end + 1;
        }
    } while (FindNextFileW(search, &found) != 0);
    FindClose(search);
    return started;
}

void runWaiter(std::wstring_view arguments) noexcept {
    try {
        const auto dll = ownPath();
        const auto folder = dll.substr(0, dll.find_last_of(L'\\'));
        if (dll.empty() || folder.size() == dll.size()) {
            return;
        }
        const FileLog log(folder + L".log");
        std::uint32_t timeout = 0;
        std::vector<Waited> waited;
        if (!parseArguments(arguments, timeout, waited)) {
            log.line(L"the restart after the install was started wrongly: " +
                     std::wstring(arguments));
            return;
        }
        const pc::Handle recordsFile(CreateFileW(
            (folder + std::wstring(recordsName)).c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ,
            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        std::string text;
        std::vector<pc::RestartRecord> read;
        if (!recordsFile.isValid() || !readFile(recordsFile.get(), text) ||
            !pc::readRecordsText(fromUtf8(text), read)) {
            log.line(L"the records of the closed programs are unreadable");
            return;
        }
        const auto handles = openWaited(waited);
        const auto count = static_cast<std::uint32_t>(read.size());
        zvpc_restart_list* created = nullptr;
        if (zvpc_restart_list_create(&created) != ZVPC_OK) {
            log.line(fromUtf8(zvpc_status_message(ZVPC_ERROR_OUT_OF_MEMORY)));
            return;
        }
        const std::unique_ptr<zvpc_restart_list, void (*)(zvpc_restart_list*)> records(
            created, [](zvpc_restart_list* list) { zvpc_restart_list_free(list); });
        records->add(read);
        const pc::Handle ready(heldFile(folder + std::wstring(readyName), {}));
        if (!ready.isValid()) {
            log.line(L"could not say that it holds the records: the restart action starts them");
            return;
        }
        log.line(std::to_wstring(count) + L" to start again once the install has ended, at most " +
                 duration(timeout) + L" from now");
        const auto begin = std::chrono::steady_clock::now();
        const bool ended = waitForAll(handles, timeout);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - begin)
                              .count();
        if (ended) {
            log.line(L"the install has ended after " + std::to_wstring(took) + L" ms");
        } else {
            // A program lost is worse than one that a removal still to come may close: the close
            // of this version, run in an older version's removal, leaves alone what started names.
            log.line(L"the install had not ended after " + duration(timeout) +
                     L": the programs start now");
        }
        std::vector<std::uint32_t> started;
        const auto failed = restartRecords(log, *records, &started);
        log.line(std::to_wstring(count - failed) + L" started again, " + std::to_wstring(failed) +
                 L" not");
        if (!ended) {
            std::string lines;
            for (const auto pid : started) {
                lines += std::to_string(pid) + "\n";
            }
            // Kept until the install ends, for as long again and at least the default.
            const auto more = std::max(timeout, defaultRestartTimeout);
            const pc::Handle startedFile(heldFile(folder + std::wstring(startedName), lines));
            log.line(waitForAll(handles, more)
                         ? L"the install has ended"
                         : L"the install had not ended after " + duration(more) + L" more");
        }
    } catch (...) {
        // Nothing leaves rundll32's entry point.
    }
}

} // namespace zv::msi
