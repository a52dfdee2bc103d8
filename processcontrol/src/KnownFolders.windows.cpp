#include "KnownFolders.h"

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

void addKnownFolder(const KNOWNFOLDERID& id, std::vector<NativePath>& folders) {
    wchar_t* path = nullptr;
    // Asked not to create a folder that does not exist yet: only existing ones are broad.
    const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
    const std::unique_ptr<wchar_t, TaskMemory> owned(path);
    if (SUCCEEDED(result) && path != nullptr && path[0] != L'\0') {
        folders.emplace_back(path);
    }
}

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

std::vector<NativePath> topFolders() {
    const std::array<const KNOWNFOLDERID*, 16> ids{&FOLDERID_Windows,
                                                   &FOLDERID_System,
                                                   &FOLDERID_SystemX86,
                                                   &FOLDERID_ProgramFiles,
                                                   &FOLDERID_ProgramFilesX86,
                                                   &FOLDERID_ProgramFilesCommon,
                                                   &FOLDERID_ProgramFilesCommonX86,
                                                   &FOLDERID_ProgramData,
                                                   &FOLDERID_UserProfiles,
                                                   &FOLDERID_Profile,
                                                   &FOLDERID_Public,
                                                   &FOLDERID_RoamingAppData,
                                                   &FOLDERID_LocalAppData,
                                                   &FOLDERID_UserProgramFiles,
                                                   &FOLDERID_ProgramFilesX64,
                                                   &FOLDERID_ProgramFilesCommonX64};
    std::vector<NativePath> folders;
    for (const auto* id : ids) {
        addKnownFolder(*id, folders);
    }
    addNativeProgramFiles(folders);
    // AppData itself, which holds Roaming and Local but has no ID of its own.
    std::vector<NativePath> appData;
    addKnownFolder(FOLDERID_RoamingAppData, appData);
    if (!appData.empty()) {
        const auto separator = appData.front().find_last_of(L"\\/");
        if (separator != NativePath::npos && separator > 0) {
            folders.push_back(appData.front().substr(0, separator));
        }
    }
    return folders;
}

} // namespace zv::processcontrol
