#pragma once

// One form for every spelling of a path: short 8.3 names, \\?\ and \\.\ prefixes, other drive
// letters and links all become the path the file system gives for the opened file. Included
// after <windows.h> and "WindowsHandle.h".

#include <cstdint>
#include <cstring>
#include <cwctype>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zv::processcontrol {

// The system's longest path, in UTF-16 units.
constexpr DWORD longestPath = 32768;

inline bool isSeparator(wchar_t character) noexcept {
    return character == L'\\' || character == L'/';
}

inline bool equalsIgnoringCase(std::wstring_view left, std::wstring_view right) noexcept {
    return left.size() == right.size() &&
           CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

// The path without its \\?\ or \\?\UNC\ prefix, as GetFinalPathNameByHandleW gives it.
inline std::wstring withoutExtendedPrefix(std::wstring path) {
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        return L"\\\\" + path.substr(8);
    }
    if (path.rfind(L"\\\\?\\", 0) == 0) {
        return path.substr(4);
    }
    return path;
}

inline void removeTrailingSeparators(std::wstring& path) {
    while (!path.empty() && isSeparator(path.back())) {
        path.pop_back();
    }
}

// The \\?\ form of a full path, which the file functions take as the file system holds it:
// past MAX_PATH, and without shortening a name ("dir.", "a ", "nul").
inline std::wstring verbatimForm(const std::wstring& full) {
    if (full.rfind(L"\\\\?\\", 0) == 0) {
        return full;
    }
    if (full.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

// The system's file functions take a path longer than MAX_PATH only in its \\?\ form.
inline std::wstring extendedForm(const std::wstring& full) {
    return full.size() < MAX_PATH ? full : verbatimForm(full);
}

// The path in one case into key, which tells paths apart as the file system's names do; key's
// room is reused.
inline void assignCaseKey(std::wstring_view path, std::wstring& key) {
    key.assign(path);
    for (auto& character : key) {
        character = static_cast<wchar_t>(towupper(character));
    }
}

// The path that the file system gives for what an open file handle names, without prefix or
// trailing separators; empty when it gives none.
inline std::wstring finalPathOf(HANDLE file) {
    // Most paths fit the first try; a longer one is told its length.
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                             FILE_NAME_NORMALIZED);
    if (length >= path.size() && length < longestPath) {
        path.resize(length);
        length = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                           FILE_NAME_NORMALIZED);
    }
    if (length == 0 || length >= path.size()) {
        return {};
    }
    path.resize(length);
    path = withoutExtendedPrefix(std::move(path));
    removeTrailingSeparators(path);
    return path;
}

// The same for a full path of an existing file or folder; empty when it cannot be opened.
inline std::wstring finalPathOf(const std::wstring& full) {
    const Handle file(CreateFileW(extendedForm(full).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return file.isValid() ? finalPathOf(file.get()) : std::wstring();
}

// The name that the system gives a file object or a mapped view (UNICODE_STRING, then the text),
// read whole: the functions over it stop at MAX_PATH under Wine. Empty when it gives none.
inline std::wstring nameInformation(const std::vector<std::uint8_t>& buffer) {
    struct {
        USHORT length;
        USHORT maximumLength;
        const wchar_t* text;
    } name{};
    std::memcpy(&name, buffer.data(), sizeof name);
    return name.text == nullptr ? std::wstring()
                                : std::wstring(name.text, name.length / sizeof(wchar_t));
}

// Room for the longest name a UNICODE_STRING holds.
constexpr std::size_t nameInformationSize = 2 * sizeof(void*) + 65536;

// The name an open file was opened by, as the system holds it, in name; false when the system
// gives none. An empty name is an object without one: under Wine, a Unix descriptor handed in
// from outside, as a redirected standard output.
inline bool objectNameOf(HANDLE file, std::vector<std::uint8_t>& buffer, std::wstring& name) {
    using QueryObject = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
    constexpr ULONG objectNameInformation = 1;
    const auto query = ntdllFunction<QueryObject>("NtQueryObject");
    buffer.resize(nameInformationSize);
    ULONG length = 0;
    if (query == nullptr || query(file, objectNameInformation, buffer.data(),
                                  static_cast<ULONG>(buffer.size()), &length) < 0) {
        return false;
    }
    name = nameInformation(buffer);
    return true;
}

// Turns the system's own names of files (\Device\HarddiskVolume1\..., and under Wine
// \??\C:\...) into paths the file functions take, learning the drives' devices once.
class DevicePaths {
public:
    // The path, without trailing separators; empty when no drive, share or mount reaches it.
    std::wstring pathOf(std::wstring_view name) {
        auto path = translated(name);
        removeTrailingSeparators(path);
        return path;
    }

private:
    static bool startsWith(std::wstring_view text, std::wstring_view start) noexcept {
        return text.size() >= start.size() &&
               equalsIgnoringCase(text.substr(0, start.size()), start);
    }

    std::wstring translated(std::wstring_view name) {
        constexpr std::wstring_view unc = L"\\??\\UNC\\";
        constexpr std::wstring_view dos = L"\\??\\";
        constexpr std::wstring_view redirector = L"\\Device\\Mup\\";
        if (name.empty()) {
            return {};
        }
        // Wine names some views of its own by their drive path already.
        if (name.size() > 2 && name[1] == L':' && isSeparator(name[2])) {
            return std::wstring(name);
        }
        if (startsWith(name, unc)) {
            return L"\\\\" + std::wstring(name.substr(unc.size()));
        }
        if (startsWith(name, dos)) {
            return std::wstring(name.substr(dos.size()));
        }
        if (startsWith(name, redirector)) {
            return L"\\\\" + std::wstring(name.substr(redirector.size()));
        }
        if (!drivesRead) {
            readDrives();
        }
        for (const auto& [device, drive] : drives) {
            if (name.size() > device.size() && isSeparator(name[device.size()]) &&
                startsWith(name, device)) {
                return drive + std::wstring(name.substr(device.size()));
            }
        }
        // A volume mounted in a folder, with no drive of its own: the file system names it.
        return finalPathOf(L"\\\\?\\GLOBALROOT" + std::wstring(name));
    }

    void readDrives() {
        drivesRead = true;
        const DWORD mask = GetLogicalDrives();
        std::wstring device(MAX_PATH, L'\0');
        for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
            if ((mask & (1U << static_cast<unsigned>(letter - L'A'))) == 0) {
                continue;
            }
            const std::wstring drive{letter, L':'};
            // The first of the NUL-separated targets is the one in use.
            if (QueryDosDeviceW(drive.c_str(), device.data(), MAX_PATH) != 0) {
                drives.emplace_back(device.c_str(), drive);
            }
        }
    }

    bool drivesRead = false;
    std::vector<std::pair<std::wstring, std::wstring>> drives;
};

// The final form of each path that a call meets, learned once per call: most processes load the
// same system libraries.
class FinalPaths {
public:
    // The path's final form, or the path itself when the file system gives none.
    const std::wstring& of(std::wstring_view path) {
        assignCaseKey(path, key);
        auto known = forms.find(key);
        if (known == forms.end()) {
            auto final = finalPathOf(std::wstring(path));
            known = forms.emplace(key, final.empty() ? std::wstring(path) : std::move(final)).first;
        }
        return known->second;
    }

private:
    std::wstring key;
    std::unordered_map<std::wstring, std::wstring> forms;
};

} // namespace zv::processcontrol
