// zvProcessMsi, Windows Installer custom actions over the process-control library, which it
// carries inside: Windows Installer extracts a custom-action DLL alone, and one that fails to
// load may be taken for one that succeeded.
//
// Each action reads its request from properties, writes one log line per process it found,
// closed or started again, and fails the install (ERROR_INSTALL_FAILURE) on bad input, with
// the reason in the log, signalling nothing. The actions run immediate, so that they read and
// set the session's properties; the records of what the close ended cross to the restart in a
// private property, which the command line cannot set, hidden from the log.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// These need the types of <windows.h> first.
#include "EmbeddedHelper.windows.h"
#include "PluginText.h"
#include "RecordsText.h"
#include "RestartAfterInstall.h"
#include "helper/HelperFolder.windows.h"
#include "restart/RestartDetails.windows.h"
#include "restart/RestartList.h"
#include "text/Text.h"
#include "walk/FileName.h"

#include <msi.h>
#include <msiquery.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <zv/processcontrol.h>

namespace {

namespace pc = zv::processcontrol;
using zv::msi::fromUtf8;
using zv::msi::toUtf8;

constexpr std::uint32_t defaultTimeout = 10000;
using zv::msi::defaultRestartTimeout;
// Private (it has lower-case letters): only the session's own actions set it.
constexpr const wchar_t* recordsProperty = L"ZvProcessRecords";
// The older versions' folders that the close covered, each "old|new" on a line of its own: the
// restart starts the new version's copy of a program closed in an old folder.
constexpr const wchar_t* movedProperty = L"ZvProcessMovedFolders";

// An installer handle that this code opened.
class Handle {
public:
    Handle() noexcept = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&&) = delete;
    Handle& operator=(Handle&&) = delete;
    ~Handle() {
        if (handle != 0) {
            MsiCloseHandle(handle);
        }
    }

    [[nodiscard]] MSIHANDLE get() const noexcept { return handle; }
    MSIHANDLE* out() noexcept { return &handle; }

private:
    MSIHANDLE handle = 0;
};

class Record {
public:
    explicit Record(unsigned int fields) noexcept : handle(MsiCreateRecord(fields)) {}
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    Record(Record&&) = delete;
    Record& operator=(Record&&) = delete;
    ~Record() {
        if (handle != 0) {
            MsiCloseHandle(handle);
        }
    }

    [[nodiscard]] MSIHANDLE get() const noexcept { return handle; }

private:
    MSIHANDLE handle;
};

// A string from one of Windows Installer's functions that take a buffer and its size in
// characters, grown as it asks; nothing when it fails.
template <typename Read>
std::wstring grownString(std::size_t first, Read&& read) {
    std::wstring value(first, L'\0');
    for (;;) {
        auto size = static_cast<DWORD>(value.size());
        const UINT result = read(value.data(), &size);
        if (result == ERROR_SUCCESS) {
            value.resize(size);
            return value;
        }
        if (result != ERROR_MORE_DATA) {
            return {};
        }
        value.assign(static_cast<std::size_t>(size) + 1, L'\0');
    }
}

// The installer session of one action, and the action's name for its log lines.
class Session final : public zv::msi::Log {
public:
    Session(MSIHANDLE install, std::wstring_view action) noexcept : handle(install), name(action) {}

    [[nodiscard]] std::wstring property(const wchar_t* property) const {
        return grownString(64, [&](wchar_t* buffer, DWORD* size) {
            return MsiGetPropertyW(handle, property, buffer, size);
        });
    }

    [[nodiscard]] MSIHANDLE install() const noexcept { return handle; }

    void set(const wchar_t* property, const std::wstring& value) const {
        MsiSetPropertyW(handle, property, value.c_str());
    }

    // One line in the installer's log. Brackets and braces would be taken for properties and
    // formatting: they become parentheses.
    void log(std::wstring_view text) const {
        std::wstring line(name);
        line += L": ";
        line += text;
        for (auto& character : line) {
            if (character == L'[' || character == L'{') {
                character = L'(';
            } else if (character == L']' || character == L'}') {
                character = L')';
            } else if (character < 0x20) {
                character = L' ';
            }
        }
        const Record record(0);
        if (record.get() != 0 &&
            MsiRecordSetStringW(record.get(), 0, line.c_str()) == ERROR_SUCCESS) {
            MsiProcessMessage(handle, INSTALLMESSAGE_INFO, record.get());
        }
    }

    void line(std::wstring_view text) const override { log(text); }

    // Fails the action, the reason in the log.
    UINT fail(std::wstring_view reason) const {
        log(reason);
        return ERROR_INSTALL_FAILURE;
    }

private:
    MSIHANDLE handle;
    std::wstring_view name;
};

std::wstring wideMessage(zvpc_status status) {
    const std::string_view message = zvpc_status_message(status);
    // The library's messages are ASCII.
    return {message.begin(), message.end()};
}

bool sameWord(std::wstring_view word, std::wstring_view name) noexcept {
    return word.size() == name.size() &&
           CompareStringOrdinal(word.data(), static_cast<int>(word.size()), name.data(),
                                static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

bool isBlank(wchar_t character) noexcept {
    return character == L' ' || character == L'\t' || character == L'\r' || character == L'\n';
}

std::wstring_view trimmed(std::wstring_view text) noexcept {
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The parts of text between separators, blanks trimmed, empty ones left out.
std::vector<std::wstring> split(std::wstring_view text, bool (*isSeparator)(wchar_t)) {
    std::vector<std::wstring> parts;
    std::size_t begin = 0;
    for (std::size_t at = 0; at <= text.size(); ++at) {
        if (at == text.size() || isSeparator(text[at])) {
            const auto part = trimmed(text.substr(begin, at - begin));
            if (!part.empty()) {
                parts.emplace_back(part);
            }
            begin = at + 1;
        }
    }
    return parts;
}

// What the author asked for, from the ZVPROCESS_ properties.
struct Request {
    std::wstring folder;
    std::vector<std::wstring> names;
    std::vector<const zvpc_char16*> namePointers;
    std::uint32_t flags = 0;
    std::uint32_t closeFlags = 0;
    std::uint32_t timeout = defaultTimeout;
    std::uint32_t settle = 0; // as zvpc_close_options takes it: 0, the library's default
    bool failWhenLeft = false;
    bool anywhere = false; // by name alone, on the whole machine
    // The client that the user (or an updater) started, which the actions do not descend from.
    std::uint32_t clientPid = 0;
    // The client, and in a removal what a newer install's restart started while that install
    // still ran: spared as the caller is.
    std::vector<std::uint32_t> spared;
    std::size_t startedByNewer = 0; // the last ones of spared

    [[nodiscard]] zvpc_selector_w selector() const noexcept {
        return {sizeof(zvpc_selector_w),
                flags,
                nullptr,
                folder.empty() ? nullptr : folder.c_str(),
                namePointers.empty() ? nullptr : namePointers.data(),
                static_cast<std::uint32_t>(namePointers.size()),
                spared.empty() ? nullptr : spared.data(),
                static_cast<std::uint32_t>(spared.size())};
    }

    [[nodiscard]] bool startedByNewerInstall(std::uint32_t pid) const noexcept {
        return std::find(spared.end() - static_cast<std::ptrdiff_t>(startedByNewer), spared.end(),
                         pid) != spared.end();
    }
};

// An empty folder is a folder property that formatted to nothing, as INSTALLFOLDER does in a
// package whose folder has another Directory Id: never taken for a close by name on the whole
// machine. The fragment sets ZVPROCESS_FOLDER whenever it is empty, so only the author's word
// tells that no folder was meant.
std::wstring checkFolder(Request& request) {
    if (request.anywhere) {
        if (request.names.empty()) {
            return L"ZVPROCESS_OPTIONS has anywhere, which goes by name, but ZVPROCESS_NAMES is "
                   L"empty";
        }
        if ((request.flags & ZVPC_USING_FOLDER) != 0) {
            return L"ZVPROCESS_OPTIONS has both anywhere and using, which needs the folder";
        }
        request.folder.clear();
        return {};
    }
    if (request.folder.empty()) {
        return L"ZVPROCESS_FOLDER is empty: the folder property it was set from, INSTALLFOLDER "
               L"unless the package set it, has no value. Set it from the package's folder, or "
               L"add anywhere to ZVPROCESS_OPTIONS to close by name on the whole machine";
    }
    if (!pc::isFullPath(request.folder)) {
        return L"ZVPROCESS_FOLDER is not a full path (from a drive or share): " + request.folder;
    }
    return {};
}

// ZVPROCESS_RESTART_TIMEOUT, the default when it is empty; false when it is no timeout.
bool readRestartTimeout(const Session& session, std::uint32_t& timeout) {
    const auto text = std::wstring(trimmed(session.property(L"ZVPROCESS_RESTART_TIMEOUT")));
    timeout = defaultRestartTimeout;
    return text.empty() || (pc::parseTimeout(text, timeout) && timeout <= ZVPC_TIMEOUT_MAX);
}

// Reads the request; on bad input returns why, and the action fails.
std::wstring readRequest(const Session& session, Request& request) {
    request.folder = std::wstring(trimmed(session.property(L"ZVPROCESS_FOLDER")));
    request.names = split(session.property(L"ZVPROCESS_NAMES"),
                          [](wchar_t character) { return character == L';'; });
    for (const auto& name : request.names) {
        // The library refuses the same name, but the log names it here. Text that is not valid
        // UTF-16 is left to the library's own refusal.
        if (std::string text;
            pc::takeUtf16(name.c_str(), text) == ZVPC_OK && !pc::isProcessName(text)) {
            return L"ZVPROCESS_NAMES: " + name + L": " + wideMessage(ZVPC_ERROR_NOT_A_FILE_NAME);
        }
        request.namePointers.push_back(name.c_str());
    }
    for (const auto& word : split(session.property(L"ZVPROCESS_OPTIONS"), isBlank)) {
        if (sameWord(word, L"anywhere")) {
            request.anywhere = true;
        } else if (sameWord(word, L"using")) {
            request.flags |= ZVPC_USING_FOLDER | ZVPC_REPORT_UNINSPECTED | ZVPC_REPORT_HELD_FILES;
        } else if (sameWord(word, L"tree")) {
            request.flags |= ZVPC_TREE;
        } else if (sameWord(word, L"sameuser")) {
            request.flags |= ZVPC_SAME_USER;
        } else if (sameWord(word, L"allowbroad")) {
            request.flags |= ZVPC_ALLOW_BROAD;
        } else if (sameWord(word, L"services")) {
            request.closeFlags |= ZVPC_CLOSE_SERVICES;
        } else if (sameWord(word, L"force")) {
            request.closeFlags |= ZVPC_CLOSE_FORCE;
        } else {
            return L"ZVPROCESS_OPTIONS has an unknown word: " + word;
        }
    }
    const auto timeout = std::wstring(trimmed(session.property(L"ZVPROCESS_TIMEOUT")));
    if (!timeout.empty() && !pc::parseTimeout(timeout, request.timeout)) {
        return L"ZVPROCESS_TIMEOUT is not a number of milliseconds: " + timeout;
    }
    // Refused here, not only by the close, so that every action refuses the same request.
    if (request.timeout > ZVPC_TIMEOUT_MAX) {
        return wideMessage(ZVPC_ERROR_TIMEOUT_OUT_OF_RANGE);
    }
    const auto settle = std::wstring(trimmed(session.property(L"ZVPROCESS_SETTLE")));
    if (!settle.empty()) {
        std::uint32_t milliseconds = 0;
        if (!pc::parseTimeout(settle, milliseconds) || milliseconds > ZVPC_TIMEOUT_MAX) {
            return L"ZVPROCESS_SETTLE is not a number of milliseconds up to a day: " + settle;
        }
        request.settle = milliseconds == 0 ? ZVPC_SETTLE_NONE : milliseconds;
    }
    const auto fail = std::wstring(trimmed(session.property(L"ZVPROCESS_FAIL")));
    if (fail != L"" && fail != L"0" && fail != L"1") {
        return L"ZVPROCESS_FAIL is neither 1 nor 0: " + fail;
    }
    request.failWhenLeft = fail == L"1";
    // The restart's, refused here so that a bad one fails the install before anything is closed.
    if (std::uint32_t restartTimeout = 0; !readRestartTimeout(session, restartTimeout)) {
        return L"ZVPROCESS_RESTART_TIMEOUT is not a number of milliseconds up to a day: " +
               session.property(L"ZVPROCESS_RESTART_TIMEOUT");
    }
    // Windows Installer sets it; anything but a process ID spares nothing.
    std::uint64_t client = 0;
    if (pc::parseDecimal(trimmed(session.property(L"CLIENTPROCESSID")), client) &&
        client <= UINT32_MAX && client != 0) {
        request.clientPid = static_cast<std::uint32_t>(client);
        request.spared.push_back(request.clientPid);
    }
    // An older version's removal that a newer install runs leaves alone what that install's
    // restart started before the install ended (Windows names the newer product in
    // UPGRADINGPRODUCTCODE; Wine does not, so every removal asks).
    if (sameWord(trimmed(session.property(L"REMOVE")), L"ALL")) {
        const auto started = zv::msi::startedByWaiters();
        request.spared.insert(request.spared.end(), started.begin(), started.end());
        request.startedByNewer = started.size();
    }
    auto refused = checkFolder(request);
    // Every answer about a folder asks the folder's files too, which name what stands for a
    // process none could see.
    if (refused.empty() && !request.folder.empty()) {
        request.flags |= ZVPC_REPORT_HELD_FILES;
    }
    return refused;
}

// Says what the action goes by when that is names alone.
void logScope(const Session& session, const Request& request) {
    if (!request.anywhere) {
        return;
    }
    std::wstring names;
    for (const auto& name : request.names) {
        names += names.empty() ? L"" : L";";
        names += name;
    }
    session.log(L"by name on the whole machine, ZVPROCESS_FOLDER not used: " + names);
}

// The library refuses a folder that does not exist. Before a first install that is no error,
// and nothing can run from it; a folder that cannot be looked at is no such promise.
bool folderIsMissing(const Request& request, zvpc_status status) {
    if (status != ZVPC_ERROR_FOLDER_NOT_FOUND || request.folder.empty()) {
        return false;
    }
    if (GetFileAttributesW(request.folder.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// A folder without its trailing separators, so that two spellings of one folder compare equal.
std::wstring withoutTrailingSeparator(std::wstring folder) {
    while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) {
        folder.pop_back();
    }
    return folder;
}

bool sameFolder(std::wstring_view left, std::wstring_view right) noexcept {
    return sameWord(left, right);
}

// Whether path lies inside folder; rest is then what follows folder, from the separator on.
bool inFolder(std::wstring_view path, std::wstring_view folder, std::wstring_view& rest) noexcept {
    if (folder.empty() || path.size() <= folder.size() + 1 ||
        !sameWord(path.substr(0, folder.size()), folder) ||
        (path[folder.size()] != L'\\' && path[folder.size()] != L'/')) {
        return false;
    }
    rest = path.substr(folder.size());
    return true;
}

// Where a product recorded its folder (ARPINSTALLLOCATION, which the fragment sets), or nothing.
std::wstring installLocation(const std::wstring& product) {
    return grownString(MAX_PATH + 1, [&](wchar_t* buffer, DWORD* size) {
        return MsiGetProductInfoW(product.c_str(), INSTALLPROPERTY_INSTALLLOCATION, buffer, size);
    });
}

// A string field of a record, or nothing.
std::wstring field(MSIHANDLE record, unsigned int index) {
    return grownString(72, [&](wchar_t* buffer, DWORD* size) {
        return MsiRecordGetStringW(record, index, buffer, size);
    });
}

// The folder of an older version that did not record it (one whose fragment predates
// ARPINSTALLLOCATION): where it installed a component this package has too, less where that
// component lies below this install's folder. Nothing when they share no component.
std::wstring folderOfSharedComponent(const Session& session, MSIHANDLE database,
                                     const std::wstring& product, std::wstring_view folder) {
    Handle view;
    if (MsiDatabaseOpenViewW(database, L"SELECT `ComponentId`, `Directory_` FROM `Component`",
                             view.out()) != ERROR_SUCCESS ||
        MsiViewExecute(view.get(), 0) != ERROR_SUCCESS) {
        return {};
    }
    for (;;) {
        Handle row;
        if (MsiViewFetch(view.get(), row.out()) != ERROR_SUCCESS) {
            return {};
        }
        const auto component = field(row.get(), 1);
        std::wstring target(MAX_PATH + 1, L'\0');
        auto targetSize = static_cast<DWORD>(target.size());
        if (component.empty() || MsiGetTargetPathW(session.install(), field(row.get(), 2).c_str(),
                                                   target.data(), &targetSize) != ERROR_SUCCESS) {
            continue;
        }
        target = withoutTrailingSeparator(target.substr(0, targetSize));
        std::wstring_view below;
        if (!sameFolder(target, folder) && !inFolder(target, folder, below)) {
            continue;
        }
        std::wstring keyPath(MAX_PATH + 1, L'\0');
        auto keySize = static_cast<DWORD>(keyPath.size());
        if (MsiGetComponentPathW(product.c_str(), component.c_str(), keyPath.data(), &keySize) !=
            INSTALLSTATE_LOCAL) {
            continue;
        }
        keyPath.resize(keySize);
        // A registry key path tells nothing of the folder.
        if (!pc::isFullPath(keyPath)) {
            continue;
        }
        // The key file's folder, or the key folder itself.
        auto old = keyPath.back() == L'\\' ? withoutTrailingSeparator(keyPath)
                                           : keyPath.substr(0, keyPath.find_last_of(L'\\'));
        if (old.size() > below.size() &&
            sameWord(std::wstring_view(old).substr(old.size() - below.size()), below)) {
            return old.substr(0, old.size() - below.size());
        }
    }
}

// The product codes of the installed older versions that this install replaces: those that
// FindRelatedProducts put in the properties of the Upgrade table's rows that remove what they
// find. None when the package has no Upgrade table. Never this product itself, which a minor
// upgrade's Upgrade row may match: it is updated in place, not removed.
std::vector<std::wstring> replacedProducts(const Session& session, MSIHANDLE database) {
    std::vector<std::wstring> products;
    const auto own = std::wstring(trimmed(session.property(L"ProductCode")));
    Handle view;
    if (database == 0 ||
        MsiDatabaseOpenViewW(database, L"SELECT `ActionProperty`, `Attributes` FROM `Upgrade`",
                             view.out()) != ERROR_SUCCESS ||
        MsiViewExecute(view.get(), 0) != ERROR_SUCCESS) {
        return products;
    }
    for (;;) {
        Handle row;
        if (MsiViewFetch(view.get(), row.out()) != ERROR_SUCCESS) {
            break;
        }
        // Rows that only detect a product do not remove it.
        constexpr int onlyDetect = 2;
        const int attributes = MsiRecordGetInteger(row.get(), 2);
        if (attributes != static_cast<int>(MSI_NULL_INTEGER) && (attributes & onlyDetect) != 0) {
            continue;
        }
        const auto property = field(row.get(), 1);
        if (property.empty()) {
            continue;
        }
        for (auto& product : split(session.property(property.c_str()),
                                   [](wchar_t character) { return character == L';'; })) {
            if (!sameWord(trimmed(product), own)) {
                products.push_back(std::move(product));
            }
        }
    }
    return products;
}

// The folders of the installed older versions that this install replaces, where they differ
// from this install's. Each one's removal runs its own close there later in this install, and
// nothing starts again what that close ends.
std::vector<std::wstring> replacedFolders(const Session& session, std::wstring_view folder) {
    std::vector<std::wstring> folders;
    Handle database;
    *database.out() = MsiGetActiveDatabase(session.install());
    for (const auto& product : replacedProducts(session, database.get())) {
        auto replaced = withoutTrailingSeparator(std::wstring(trimmed(installLocation(product))));
        if (replaced.empty()) {
            replaced = folderOfSharedComponent(session, database.get(), product, folder);
        }
        if (replaced.empty()) {
            session.log(L"the folder of the older version " + product +
                        L" is not known, so it is not closed");
            continue;
        }
        bool known = sameFolder(replaced, folder);
        for (const auto& earlier : folders) {
            known = known || sameFolder(replaced, earlier);
        }
        if (!known) {
            folders.push_back(std::move(replaced));
        }
    }
    return folders;
}

// The x86 DLL's 64-bit helper, written out for the length of one action into a folder of its
// own that only the installer's user and the system reach, and removed afterwards. Without it
// the modules of 64-bit processes count as uninspected, and the programs a close records are not
// restartable.
class Helper {
public:
    Helper(const Request& request, bool records) {
        if (sizeof(void*) != 4 || ((request.flags & ZVPC_USING_FOLDER) == 0 && !records)) {
            return;
        }
        folder = zv::msi::privateFolder(L"zvpc-");
        if (!folder.empty() &&
            pc::writeEmbeddedHelper(pc::ownModule(), folder + L"\\zvpc-inspect64.exe")) {
            pc::useHelperFolder(folder);
        }
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    Helper(Helper&&) = delete;
    Helper& operator=(Helper&&) = delete;
    ~Helper() {
        if (!folder.empty()) {
            pc::useHelperFolder({});
            DeleteFileW((folder + L"\\zvpc-inspect64.exe").c_str());
            RemoveDirectoryW(folder.c_str());
        }
    }

private:
    std::wstring folder;
};

// "Description (PID 1234)", the file name standing in for a description it lacks.
std::wstring describe(const zvpc_process_w& process) {
    const bool described = process.size >= sizeof(zvpc_process_w) &&
                           process.description != nullptr && process.description[0] != L'\0';
    return pc::printable(described ? process.description : process.name) + L" (PID " +
           std::to_wstring(process.pid) + L")";
}

// How many held files the log and the list name; the rest they count.
constexpr std::uint32_t namedFiles = 20;

// A file of the folder that stands for a process none could see, or that kept those that could
// not be checked from being vouched for: a line of the list and of the log, counted from the
// summary. Past the first few the lines only say how many more there were.
bool noteHeldFile(const Session& session, std::wstring& list, std::uint32_t& held,
                  const zvpc_process_w& process) {
    if ((process.flags & ZVPC_PROCESS_HELD_FILE) == 0) {
        return false;
    }
    if (++held > namedFiles) {
        return true;
    }
    const auto file = pc::printable(process.use_path);
    session.log(L"held by a process that could not be checked: " + file);
    list += list.empty() ? L"" : L"\r\n";
    list += file + L": held by a process that could not be checked";
    return true;
}

// Says how many held files noteHeldFile left unnamed.
void noteUnnamedFiles(const Session& session, std::wstring& list, std::uint32_t held) {
    if (held > namedFiles) {
        const auto more = std::to_wstring(held - namedFiles) + L" more files held";
        session.log(more);
        list += L"\r\n" + more;
    }
}

// One process a line, as a dialog or a condition takes it.
void addLine(std::wstring& list, std::wstring_view line) {
    list += list.empty() ? L"" : L"\r\n";
    list += line;
}

// A deferred action reads no property but CustomActionData: it would see no request at all,
// and a rollback or commit action would act on a session that has moved on.
bool runsDeferred(MSIHANDLE install) noexcept {
    return MsiGetMode(install, MSIRUNMODE_SCHEDULED) != FALSE ||
           MsiGetMode(install, MSIRUNMODE_ROLLBACK) != FALSE ||
           MsiGetMode(install, MSIRUNMODE_COMMIT) != FALSE;
}

constexpr std::wstring_view immediateOnly =
    L"runs only as an immediate action, where it can read the session's properties";

UINT check(MSIHANDLE install) {
    const Session session(install, L"ZvProcessCheck");
    if (runsDeferred(install)) {
        return session.fail(immediateOnly);
    }
    Request request;
    if (const auto refused = readRequest(session, request); !refused.empty()) {
        return session.fail(refused);
    }
    logScope(session, request);
    const Helper helper(request, false);
    struct Found {
        const Session* session;
        std::wstring list;
        std::uint32_t count = 0;
        std::uint32_t held = 0;
    } found{&session, {}, 0, 0};
    const auto selector = request.selector();
    zvpc_find_summary summary{};
    summary.size = sizeof summary;
    const auto status = zvpc_find_w(
        &selector,
        [](void* context, const zvpc_process_w* process) -> int32_t {
            auto& seen = *static_cast<Found*>(context);
            if (noteHeldFile(*seen.session, seen.list, seen.held, *process)) {
                return 0;
            }
            const bool uninspected = (process->flags & ZVPC_PROCESS_UNINSPECTED) != 0;
            const auto line = describe(*process) + (uninspected ? L": could not be checked" : L"");
            seen.session->log((uninspected ? L"could not be checked: " : L"running: ") +
                              describe(*process) + L" " + process->path);
            addLine(seen.list, line);
            ++seen.count;
            return 0;
        },
        &found, &summary);
    // A held file stands for a process none could see.
    found.count += status == ZVPC_OK ? summary.held_files : 0U;
    if (folderIsMissing(request, status)) {
        session.log(L"the folder does not exist yet, so nothing runs from it: " + request.folder);
    } else if (status != ZVPC_OK) {
        return session.fail(wideMessage(status));
    }
    noteUnnamedFiles(session, found.list, found.held);
    session.set(L"ZVPROCESS_RUNNING", std::to_wstring(found.count));
    session.set(L"ZVPROCESS_LIST", found.list);
    session.log(std::to_wstring(found.count) + L" running");
    return ERROR_SUCCESS;
}

std::wstring_view outcomeText(std::uint32_t outcome) noexcept {
    switch (outcome) {
    case ZVPC_OUTCOME_CLOSED:
        return L"closed";
    case ZVPC_OUTCOME_FORCED:
        return L"ended by force";
    case ZVPC_OUTCOME_STILL_RUNNING:
        return L"still running";
    case ZVPC_OUTCOME_GONE:
        return L"had already ended";
    case ZVPC_OUTCOME_DENIED:
        return L"still running, not permitted to close it";
    case ZVPC_OUTCOME_NO_POLITE_WAY:
        return L"still running, it has no window to ask";
    case ZVPC_OUTCOME_REFUSED:
        return L"still running, it refused to close";
    case ZVPC_OUTCOME_RESPAWNED:
        return L"still running, it started again during the close";
    case ZVPC_OUTCOME_SPARED:
        return L"left alone, the installer itself or its client";
    case ZVPC_OUTCOME_UNINSPECTED:
        return L"could not be checked";
    case ZVPC_OUTCOME_STOPPED:
        return L"stopped through the Service Control Manager";
    default:
        return L"left as it was";
    }
}

bool stillRuns(std::uint32_t outcome) noexcept {
    return outcome == ZVPC_OUTCOME_STILL_RUNNING || outcome == ZVPC_OUTCOME_DENIED ||
           outcome == ZVPC_OUTCOME_NO_POLITE_WAY || outcome == ZVPC_OUTCOME_UNINSPECTED ||
           outcome == ZVPC_OUTCOME_REFUSED || outcome == ZVPC_OUTCOME_RESPAWNED;
}

// What a ZVPROCESS_LIST line of the close says after the process.
std::wstring_view listNote(const zvpc_process_w& process, std::uint32_t outcome) noexcept {
    if (outcome == ZVPC_OUTCOME_UNINSPECTED) {
        return L": could not be checked";
    }
    if (outcome == ZVPC_OUTCOME_REFUSED) {
        return L": refused to close";
    }
    if (outcome == ZVPC_OUTCOME_RESPAWNED) {
        return L": started again during the close";
    }
    if ((process.flags & ZVPC_PROCESS_SERVICE_STOPPING) != 0) {
        return L": its service was still stopping";
    }
    // Its service could not be stopped, or it came back.
    if ((process.flags & ZVPC_PROCESS_SERVICE_NOT_STOPPED) != 0) {
        return L": service not stopped";
    }
    return {};
}

// What the summary line adds on those still running that said no or came back, when any did.
std::wstring whyStillRunning(const zvpc_close_summary& summary) {
    std::wstring why;
    if (summary.refused > 0) {
        why = std::to_wstring(summary.refused) + L" refused to close";
    }
    if (summary.respawned > 0) {
        why += why.empty() ? L"" : L", ";
        why += std::to_wstring(summary.respawned) + L" started again during the close";
    }
    return why.empty() ? why : L" (" + why + L")";
}

struct RestartListDeleter {
    void operator()(zvpc_restart_list* list) const noexcept { zvpc_restart_list_free(list); }
};
using RestartList = std::unique_ptr<zvpc_restart_list, RestartListDeleter>;

// Adds the records of a close to those that earlier closes of the session kept.
void keepRecords(const Session& session, zvpc_restart_list& closed) {
    const auto added = closed.take().records;
    if (added.empty()) {
        return;
    }
    std::vector<pc::RestartRecord> records;
    const auto kept = session.property(recordsProperty);
    if (!kept.empty() && !pc::readRecordsText(kept, records)) {
        session.log(L"the records of an earlier close were unreadable and are dropped");
        records.clear();
    }
    records.insert(records.end(), added.begin(), added.end());
    // Command lines may carry what the log should not: the installer leaves this one out.
    auto hidden = session.property(L"MsiHiddenProperties");
    if (hidden.find(recordsProperty) == std::wstring::npos) {
        hidden += hidden.empty() ? L"" : L";";
        hidden += recordsProperty;
        session.set(L"MsiHiddenProperties", hidden);
    }
    session.set(recordsProperty, pc::recordsText(records));
}

// What the closes of one action left running, for ZVPROCESS_LIST and the log.
struct Left {
    const Session* session;
    const Request* request;
    std::wstring list;
    std::vector<std::wstring> lines;
    std::uint32_t held = 0;
};

// Closes what the request chooses, adding what still runs to left and the counts to total.
zvpc_status closeChosen(const Request& request, zvpc_restart_list& records, Left& left,
                        zvpc_close_summary& total) {
    const auto selector = request.selector();
    const zvpc_close_options options{sizeof options, request.closeFlags, request.timeout, &records,
                                     request.settle};
    zvpc_close_summary summary{};
    summary.size = sizeof summary;
    const auto status = zvpc_close_w(
        &selector, &options,
        [](void* context, const zvpc_process_w* process, std::uint32_t outcome) {
            auto& seen = *static_cast<Left*>(context);
            if (noteHeldFile(*seen.session, seen.list, seen.held, *process)) {
                return;
            }
            const bool service = process->size >= sizeof(zvpc_process_w) &&
                                 process->service != nullptr && process->service[0] != L'\0';
            const bool notStopped = (process->flags & ZVPC_PROCESS_SERVICE_NOT_STOPPED) != 0;
            // The likely watchdog of one that came back.
            std::wstring starter;
            if (outcome == ZVPC_OUTCOME_RESPAWNED && process->parent_name[0] != L'\0') {
                starter = L" by " + pc::printable(process->parent_name) + L" (PID " +
                          std::to_wstring(process->parent_pid) + L")";
            }
            const bool newer =
                outcome == ZVPC_OUTCOME_SPARED && seen.request->startedByNewerInstall(process->pid);
            seen.session->log(
                (newer ? std::wstring(L"left alone, a newer install started it again")
                       : std::wstring(outcomeText(outcome))) +
                L": " + describe(*process) + L" " + process->path +
                (service ? L" service " + std::wstring(process->service) : L"") +
                (notStopped ? L", not stopped through the Service Control Manager" : L"") +
                (starter.empty() ? L"" : L", started" + starter + L" " + process->parent_path));
            if (stillRuns(outcome)) {
                addLine(seen.list,
                        describe(*process) + std::wstring(listNote(*process, outcome)) + starter);
                seen.lines.push_back(std::wstring(outcomeText(outcome)) + L": " +
                                     describe(*process));
            }
        },
        &left, &summary);
    total.closed += summary.closed;
    total.forced += summary.forced;
    total.stopped += summary.stopped;
    total.running += summary.running;
    total.uninspected += summary.uninspected;
    total.held_files += summary.held_files;
    total.refused += summary.refused;
    total.respawned += summary.respawned;
    return status;
}

// Closes what runs from the older versions' folders that this install replaces, as the request
// chooses in its own folder, and notes each folder for the restart. A folder that cannot be
// closed is logged and left to the old version's own removal.
void closeReplacedFolders(const Session& session, const Request& request,
                          zvpc_restart_list& records, Left& left, zvpc_close_summary& total) {
    if (request.folder.empty()) {
        return;
    }
    const auto folder = withoutTrailingSeparator(request.folder);
    std::wstring moved;
    for (const auto& replaced : replacedFolders(session, folder)) {
        Request older = request;
        older.folder = replaced;
        session.log(L"closing in the older version's folder too: " + replaced);
        const auto status = closeChosen(older, records, left, total);
        if (status != ZVPC_OK && !folderIsMissing(older, status)) {
            session.log(L"the older version's folder is left to its own removal: " +
                        wideMessage(status));
        }
        moved += replaced + L"|" + folder + L"\n";
    }
    if (!moved.empty()) {
        session.set(movedProperty, session.property(movedProperty) + moved);
    }
}

UINT close(MSIHANDLE install) {
    Session session(install, L"ZvProcessClose");
    if (runsDeferred(install)) {
        return session.fail(immediateOnly);
    }
    Request request;
    if (const auto refused = readRequest(session, request); !refused.empty()) {
        return session.fail(refused);
    }
    logScope(session, request);
    zvpc_restart_list* created = nullptr;
    if (zvpc_restart_list_create(&created) != ZVPC_OK) {
        return session.fail(wideMessage(ZVPC_ERROR_OUT_OF_MEMORY));
    }
    const RestartList records(created);
    const Helper helper(request, true);
    Left left{&session, &request, {}, {}, 0};
    zvpc_close_summary summary{};
    summary.size = sizeof summary;
    const auto status = closeChosen(request, *records, left, summary);
    if (folderIsMissing(request, status)) {
        session.log(L"the folder does not exist yet, so nothing runs from it: " + request.folder);
    } else if (status != ZVPC_OK) {
        zv::msi::restartRecords(session, *records);
        return session.fail(wideMessage(status));
    }
    closeReplacedFolders(session, request, *records, left, summary);
    noteUnnamedFiles(session, left.list, left.held);
    const std::uint32_t running = summary.running + summary.uninspected + summary.held_files;
    session.set(L"ZVPROCESS_RUNNING", std::to_wstring(running));
    session.set(L"ZVPROCESS_LIST", left.list);
    if (request.failWhenLeft && running > 0) {
        for (const auto& line : left.lines) {
            session.log(L"the install stops: " + line);
        }
        // The old version stays, so what this close ended comes back to it.
        zv::msi::restartRecords(session, *records);
        return session.fail(L"the install stops: " + std::to_wstring(running) +
                            L" still running or could not be checked" + whyStillRunning(summary));
    }
    keepRecords(session, *records);
    session.log(std::to_wstring(summary.closed + summary.forced + summary.stopped) + L" closed, " +
                std::to_wstring(running) + L" still running" + whyStillRunning(summary));
    return ERROR_SUCCESS;
}

bool exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A copy of launch details whose TOKEN_USER points at the SID in its own bytes: the original's
// points into the original's, which a copy of the bytes alone would keep pointing at.
std::shared_ptr<pc::LaunchDetails> copyOf(const pc::LaunchDetails& original) {
    auto copy = std::make_shared<pc::LaunchDetails>(original);
    TOKEN_USER user{};
    if (original.user.size() < sizeof user) {
        return copy;
    }
    std::memcpy(&user, original.user.data(), sizeof user);
    // NOLINTBEGIN(*-reinterpret-cast): where the SID lies, as a number
    const auto base = reinterpret_cast<std::uintptr_t>(original.user.data());
    const auto sid = reinterpret_cast<std::uintptr_t>(user.User.Sid);
    // NOLINTEND(*-reinterpret-cast)
    if (sid >= base && sid < base + original.user.size()) {
        user.User.Sid = copy->user.data() + (sid - base);
        std::memcpy(copy->user.data(), &user, sizeof user);
    }
    return copy;
}

// A program closed in an older version's folder starts from the same place in the new folder
// when the new version has it there: the old one is removed, or about to be.
void moveToNewFolder(const Session& session, pc::RestartRecord& record,
                     const std::wstring& oldFolder, const std::wstring& newFolder) {
    const auto path = fromUtf8(record.path);
    std::wstring_view rest;
    if (record.details == nullptr || !inFolder(path, oldFolder, rest) ||
        !exists(newFolder + std::wstring(rest))) {
        return;
    }
    const auto moved = newFolder + std::wstring(rest);
    auto details = copyOf(*record.details);
    // The program's own name at the start of its command line, quoted or not.
    const std::size_t quote = details->commandLine.rfind(L'"', 0) == 0 ? 1 : 0;
    std::wstring_view commandRest;
    if (inFolder(std::wstring_view(details->commandLine).substr(quote), oldFolder, commandRest)) {
        details->commandLine =
            details->commandLine.substr(0, quote) + newFolder + std::wstring(commandRest);
    }
    std::wstring_view workingRest;
    if (sameFolder(withoutTrailingSeparator(details->workingFolder), oldFolder)) {
        details->workingFolder = newFolder;
    } else if (inFolder(details->workingFolder, oldFolder, workingRest)) {
        const auto workingFolder = newFolder + std::wstring(workingRest);
        details->workingFolder =
            exists(workingFolder) ? workingFolder : moved.substr(0, moved.find_last_of(L'\\'));
    }
    session.log(L"starts the new version's copy: " + moved + L" for " + path);
    record.path = toUtf8(moved);
    record.details = std::move(details);
}

// Applies the folders the close noted, each "old|new" on a line.
void moveToNewFolders(const Session& session, std::vector<pc::RestartRecord>& records) {
    for (const auto& line : split(session.property(movedProperty),
                                  [](wchar_t character) { return character == L'\n'; })) {
        const auto bar = line.find(L'|');
        if (bar == std::wstring::npos) {
            continue;
        }
        for (auto& record : records) {
            moveToNewFolder(session, record, line.substr(0, bar), line.substr(bar + 1));
        }
    }
}

// During a major upgrade, hands the records to a waiter that starts them once the install, and
// the older versions' removals in it, have ended: a removal that comes after this action would
// otherwise end what it starts. False when they are to start here and now: no older version is
// replaced, ZVPROCESS_RESTART_TIMEOUT is 0, or no waiter could take them.
bool startsAfterTheInstall(const Session& session, const std::vector<pc::RestartRecord>& records) {
    std::uint32_t timeout = defaultRestartTimeout;
    if (!readRestartTimeout(session, timeout)) {
        session.log(L"ZVPROCESS_RESTART_TIMEOUT is not a number of milliseconds up to a day, so "
                    L"the default is taken");
        timeout = defaultRestartTimeout;
    }
    Handle database;
    *database.out() = MsiGetActiveDatabase(session.install());
    if (timeout == 0 || replacedProducts(session, database.get()).empty()) {
        return false;
    }
    std::uint64_t client = 0;
    if (!pc::parseDecimal(trimmed(session.property(L"CLIENTPROCESSID")), client) ||
        client > UINT32_MAX) {
        client = 0;
    }
    return zv::msi::startWaiter(session, pc::recordsText(records), records.size(), timeout,
                                static_cast<std::uint32_t>(client));
}

UINT restartClosed(MSIHANDLE install) {
    Session session(install, L"ZvProcessRestart");
    if (runsDeferred(install)) {
        return session.fail(immediateOnly);
    }
    const auto kept = session.property(recordsProperty);
    session.set(recordsProperty, L"");
    zvpc_restart_list* created = nullptr;
    if (zvpc_restart_list_create(&created) != ZVPC_OK) {
        return session.fail(wideMessage(ZVPC_ERROR_OUT_OF_MEMORY));
    }
    const RestartList records(created);
    std::vector<pc::RestartRecord> read;
    if (!kept.empty() && !pc::readRecordsText(kept, read)) {
        return session.fail(L"the records of the closed programs are unreadable");
    }
    moveToNewFolders(session, read);
    session.set(movedProperty, L"");
    const auto count = read.size();
    if (count > 0 && startsAfterTheInstall(session, read)) {
        return ERROR_SUCCESS;
    }
    records->add(read);
    const auto failed = zv::msi::restartRecords(session, *records);
    session.set(L"ZVPROCESS_NOT_RESTARTED", std::to_wstring(failed));
    session.log(std::to_wstring(count - failed) + L" started again, " + std::to_wstring(failed) +
                L" not");
    return ERROR_SUCCESS;
}

// Nothing may leave an action but its result.
template <typename Action>
UINT guarded(MSIHANDLE install, Action action) noexcept {
    try {
        return action(install);
    } catch (...) {
        return ERROR_INSTALL_FAILURE;
    }
}

} // namespace

// The entry points, as Windows Installer calls them; the .def file exports them undecorated.
extern "C" {

UINT __stdcall ZvProcessCheck(MSIHANDLE install) {
    return guarded(install, check);
}

UINT __stdcall ZvProcessClose(MSIHANDLE install) {
    return guarded(install, close);
}

UINT __stdcall ZvProcessRestart(MSIHANDLE install) {
    return guarded(install, restartClosed);
}

// The waiter that ZvProcessRestart starts through rundll32 during a major upgrade; rundll32 takes
// the name with W as the entry that wants the command line in UTF-16.
void CALLBACK ZvProcessRestartAfterInstallW(HWND /*window*/, HINSTANCE /*instance*/,
                                            LPWSTR arguments, int /*show*/) {
    zv::msi::runWaiter(arguments == nullptr ? L"" : arguments);
}

} // extern "C"
