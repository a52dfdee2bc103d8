#include "walk/KnownFolders.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// Defines the folder IDs in this file, so that no import library has to.
#include <initguid.h>
// <knownfolders.h> and <shlobj.h> need the types of <windows.h> first.
#include <knownfolders.h>
#include <shlobj.h>

#include <array>
#include <memory>

namespace zv::processcontrol {
namespace {

struct TaskMemory {
    void operator()(wchar_t* memory) const noexcept { CoTaskMemFree(memory); }
};

// The known folder's path, asked a few times: a call that fails once may answer the next.
// Asked not to create a folder that does not exist yet: only existing ones are broad.
std::wstring knownFolder(const KNOWNFOLDERID& id) {
    constexpr int attempts = 3;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        wchar_t* path = nullptr;
        const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
        const std::unique_ptr<wchar_t, TaskMemory> owned(path);
        if (SUCCEEDED(result) && path != nullptr && path[0] != L'\0') {
            return path;
        }
    }
    return {};
}

// A folder that every system names, and where it lies below another when the system does not
// give it (Wine gives no FOLDERID_UserProgramFiles): the documented places.
struct TopFolder {
    const KNOWNFOLDERID* id;
    int parent; // index of the folder it lies below, or -1 when it must be given
    const wchar_t* below;
};

// The 64-bit Program Files folders, which a 32-bit process's known folders do not name.
void addNativeProgramFiles(std::vector<NativePath>& folders) {
    constexpr std::array<const wchar_t*, 2> values{L"ProgramFilesDir", L"CommonFilesDir"};
    for (const auto* value : values) {
        std::array<wchar_t, MAX_PATH> path{};
        DWORD size = sizeof path;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", value,
                         RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, path.data(),
                         &size) == ERROR_SUCCESS &&
            path[0] != L'\0') {
            folders.emplace_back(path.data());
        }
    }
}

} // namespace

bool topFolders(std::vector<NativePath>& folders) {
    enum : int {
        windows,
        profile,
        programFiles,
        programFilesX86,
        userProfiles,
        localAppData,
        roamingAppData
    };
    // In the order of the first seven, which are the parents of those after them.
    const std::array<TopFolder, 14> required{{
        {&FOLDERID_Windows, -1, nullptr},
        {&FOLDERID_Profile, -1, nullptr},
        {&FOLDERID_ProgramFiles, -1, nullptr},
        {&FOLDERID_ProgramFilesX86, -1, nullptr},
        {&FOLDERID_UserProfiles, -1, nullptr},
        {&FOLDERID_LocalAppData, profile, L"AppData\\Local"},
        {&FOLDERID_RoamingAppData, profile, L"AppData\\Roaming"},
        {&FOLDERID_System, windows, L"System32"},
        {&FOLDERID_SystemX86, -1, nullptr},
        {&FOLDERID_ProgramFilesCommon, programFiles, L"Common Files"},
        {&FOLDERID_ProgramFilesCommonX86, programFilesX86, L"Common Files"},
        {&FOLDERID_ProgramData, -1, nullptr},
        {&FOLDERID_Public, userProfiles, L"Public"},
        {&FOLDERID_UserProgramFiles, localAppData, L"Programs"},
    }};
    folders.clear();
    std::vector<std::wstring> named(required.size());
    for (std::size_t i = 0; i < required.size(); ++i) {
        const auto& folder = required[i];
        named[i] = knownFolder(*folder.id);
        if (named[i].empty() && folder.parent >= 0 &&
            !named[static_cast<std::size_t>(folder.parent)].empty()) {
            named[i] = named[static_cast<std::size_t>(folder.parent)] + L'\\' + folder.below;
        }
        if (named[i].empty()) {
            return false;
        }
        folders.push_back(named[i]);
    }
    // Not named for a 32-bit process: the registry gives those.
    for (const auto* id : {&FOLDERID_ProgramFilesX64, &FOLDERID_ProgramFilesCommonX64}) {
        if (auto path = knownFolder(*id); !path.empty()) {
            folders.push_back(std::move(path));
        }
    }
    addNativeProgramFiles(folders);
    // AppData itself, which holds Roaming and Local.
    const auto& appData = named[roamingAppData];
    const auto separator = appData.find_last_of(L"\\/");
    if (separator != NativePath::npos && separator > 0) {
        folders.push_back(appData.substr(0, separator));
    }
    return true;
}

} // namespace zv::processcontrol
