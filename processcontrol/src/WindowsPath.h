#pragma once

// One form for every spelling of a path: short 8.3 names, \\?\ and \\.\ prefixes, other drive
// letters and links all become the path the file system gives for the opened file. Included
// after <windows.h> and "WindowsHandle.h".

#include <cwctype>
#include <string>
#include <string_view>
#include <unordered_map>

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

// The system's file functions take a path longer than MAX_PATH only in its \\?\ form.
inline std::wstring extendedForm(const std::wstring& full) {
    if (full.size() < MAX_PATH || full.rfind(L"\\\\?\\", 0) == 0) {
        return full;
    }
    if (full.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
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

// The final form of each path that a call meets, learned once per call: most processes load the
// same system libraries.
class FinalPaths {
public:
    // The path's final form, or the path itself when the file system gives none.
    const std::wstring& of(std::wstring_view path) {
        key.assign(path);
        for (auto& character : key) {
            character = static_cast<wchar_t>(towupper(character));
        }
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
