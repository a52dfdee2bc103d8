#include "RecordsText.h"

#include "PluginText.h"
#include "restart/RestartDetails.windows.h"
#include "text/Text.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// These need the types of <windows.h> first.
#include "system/WindowsHandle.h"

#include <sddl.h>

#include <cstring>
#include <memory>

namespace zv::processcontrol {
namespace {

// Every field is its length in code units, a colon and the text, so that no text needs
// escaping; a record is a fixed run of fields after its mark.
constexpr std::wstring_view header = L"zvpc-restart-records 1\n";
constexpr std::wstring_view recordMark = L"R";
// More than any record holds: a length past it is not this library's.
constexpr std::size_t longestField = 1U << 20U;
constexpr std::size_t mostServices = 4096;

void putField(std::wstring& out, std::wstring_view field) {
    out += std::to_wstring(field.size());
    out += L':';
    out += field;
}

void putUtf8(std::wstring& out, std::string_view utf8) {
    putField(out, wide(utf8));
}

void putFlag(std::wstring& out, bool flag) {
    putField(out, flag ? L"1" : L"0");
}

std::wstring sidText(const std::vector<std::uint8_t>& tokenUser) {
    TOKEN_USER user{};
    if (tokenUser.size() < sizeof user) {
        return {};
    }
    std::memcpy(&user, tokenUser.data(), sizeof user);
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(user.User.Sid, &text) == 0) {
        return {};
    }
    std::wstring out(text);
    LocalFree(text);
    return out;
}

// A TOKEN_USER laid out as GetTokenInformation gives it: the SID behind the struct, which
// points at it. Empty when the text is no SID.
std::vector<std::uint8_t> tokenUserOf(const std::wstring& text) {
    PSID sid = nullptr;
    if (ConvertStringSidToSidW(text.c_str(), &sid) == 0) {
        return {};
    }
    const DWORD length = IsValidSid(sid) != 0 ? GetLengthSid(sid) : 0;
    std::vector<std::uint8_t> out;
    if (length != 0) {
        out.resize(sizeof(TOKEN_USER) + length);
        TOKEN_USER user{};
        user.User.Sid = out.data() + sizeof(TOKEN_USER);
        CopySid(length, user.User.Sid, sid);
        std::memcpy(out.data(), &user, sizeof user);
    }
    LocalFree(sid);
    return out;
}

class Reader {
public:
    explicit Reader(std::wstring_view text) noexcept : rest(text) {}

    [[nodiscard]] bool atEnd() const noexcept { return rest.empty(); }

    bool field(std::wstring& out) {
        std::size_t length = 0;
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= L'0' && rest[digits] <= L'9' && digits < 8) {
            length = length * 10 + static_cast<std::size_t>(rest[digits] - L'0');
            ++digits;
        }
        if (digits == 0 || digits >= rest.size() || rest[digits] != L':' || length > longestField ||
            rest.size() - digits - 1 < length) {
            return false;
        }
        out.assign(rest.substr(digits + 1, length));
        rest.remove_prefix(digits + 1 + length);
        return true;
    }

    bool utf8(std::string& out) {
        std::wstring text;
        if (!field(text)) {
            return false;
        }
        out.clear();
        appendUtf8(std::u16string(text.begin(), text.end()), out);
        return true;
    }

    bool flag(bool& out) {
        std::wstring text;
        if (!field(text) || (text != L"0" && text != L"1")) {
            return false;
        }
        out = text == L"1";
        return true;
    }

    bool number(std::uint32_t& out) {
        std::wstring text;
        std::uint64_t value = 0;
        if (!field(text) || !parseDecimal(text, value) || value > UINT32_MAX) {
            return false;
        }
        out = static_cast<std::uint32_t>(value);
        return true;
    }

private:
    std::wstring_view rest;
};

bool readLaunch(Reader& reader, RestartRecord& record) {
    bool present = false;
    if (!reader.flag(present)) {
        return false;
    }
    if (!present) {
        return true;
    }
    auto details = std::make_shared<LaunchDetails>();
    std::wstring sid;
    if (!reader.field(details->commandLine) || !reader.field(details->workingFolder) ||
        !reader.field(sid) || !reader.flag(details->elevated) || details->commandLine.empty() ||
        details->workingFolder.empty()) {
        return false;
    }
    details->user = tokenUserOf(sid);
    if (details->user.empty()) {
        return false;
    }
    record.details = std::move(details);
    return true;
}

bool readServices(Reader& reader, RestartRecord& record) {
    bool present = false;
    if (!reader.flag(present)) {
        return false;
    }
    if (!present) {
        return true;
    }
    auto details = std::make_shared<ServiceDetails>();
    std::uint32_t count = 0;
    if (!reader.number(count) || count == 0 || count > mostServices) {
        return false;
    }
    details->startOrder.resize(count);
    for (auto& name : details->startOrder) {
        if (!reader.field(name) || name.empty()) {
            return false;
        }
    }
    record.serviceDetails = std::move(details);
    return true;
}

} // namespace

std::wstring recordsText(const std::vector<RestartRecord>& records) {
    std::wstring out(header);
    for (const auto& record : records) {
        putField(out, recordMark);
        putField(out, std::to_wstring(record.pid));
        putUtf8(out, record.name);
        putUtf8(out, record.path);
        putUtf8(out, record.services);
        // A user that cannot be named makes the record one that cannot be started.
        const auto sid = record.details != nullptr ? sidText(record.details->user) : L"";
        putFlag(out, !sid.empty());
        if (!sid.empty()) {
            putField(out, record.details->commandLine);
            putField(out, record.details->workingFolder);
            putField(out, sid);
            putFlag(out, record.details->elevated);
        }
        const auto& services = record.serviceDetails;
        putFlag(out, services != nullptr);
        if (services != nullptr) {
            putField(out, std::to_wstring(services->startOrder.size()));
            for (const auto& name : services->startOrder) {
                putField(out, name);
            }
        }
    }
    return out;
}

bool readRecordsText(std::wstring_view text, std::vector<RestartRecord>& records) {
    if (text.substr(0, header.size()) != header) {
        return false;
    }
    Reader reader(text.substr(header.size()));
    std::vector<RestartRecord> read;
    while (!reader.atEnd()) {
        std::wstring mark;
        RestartRecord record;
        if (!reader.field(mark) || mark != recordMark || !reader.number(record.pid) ||
            !reader.utf8(record.name) || !reader.utf8(record.path) ||
            !reader.utf8(record.services) || !readLaunch(reader, record) ||
            !readServices(reader, record)) {
            return false;
        }
        read.push_back(std::move(record));
    }
    records.insert(records.end(), std::make_move_iterator(read.begin()),
                   std::make_move_iterator(read.end()));
    return true;
}

} // namespace zv::processcontrol
