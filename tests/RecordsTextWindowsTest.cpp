// The text form in which restart records pass from the close to the restart between Windows
// Installer's custom actions: what it writes reads back the same, and anything else, a cut-off
// copy included, is refused whole.

#include "RecordsText.h"
#include "restart/RestartDetails.windows.h"

#include <windows.h>
// It needs the types of <windows.h> first.
#include "system/WindowsHandle.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace pc = zv::processcontrol;

std::vector<std::uint8_t> ownUser() {
    HANDLE token = nullptr;
    std::vector<std::uint8_t> user;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) != 0) {
        pc::readTokenUser(token, user);
        CloseHandle(token);
    }
    return user;
}

std::vector<pc::RestartRecord> sampleRecords() {
    pc::RestartRecord program;
    program.pid = 4242;
    program.name = "zvpc-\xC3\xAF.exe";
    program.path = "C:\\Program Files\\zvpc\\zvpc-\xC3\xAF.exe";
    auto launch = std::make_shared<pc::LaunchDetails>();
    // Colons, digits and line breaks inside a field, as a length-prefixed form must take them.
    launch->commandLine = L"\"C:\\Program Files\\zvpc\\zvpc.exe\" 12:34 --x \"a\nb\"";
    launch->workingFolder = L"C:\\Program Files\\zvpc";
    launch->user = ownUser();
    launch->elevated = true;
    program.details = launch;

    pc::RestartRecord service;
    service.pid = 8;
    service.name = "svc.exe";
    service.path = "C:\\svc.exe";
    service.services = "zvpcA/zvpcB";
    auto services = std::make_shared<pc::ServiceDetails>();
    services->startOrder = {L"zvpcA", L"zvpcB", L"zvpcDependent"};
    service.serviceDetails = services;

    pc::RestartRecord unreadable;
    unreadable.pid = 16;
    unreadable.name = "x.exe";
    return {program, service, unreadable};
}

TEST(RecordsText, ReadsBackWhatItWrote) {
    const auto written = sampleRecords();
    ASSERT_FALSE(written.front().details->user.empty());
    std::vector<pc::RestartRecord> read(1);
    ASSERT_TRUE(pc::readRecordsText(pc::recordsText(written), read));
    // Appended to what the list held.
    ASSERT_EQ(read.size(), 4U);
    read.erase(read.begin());
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(read[i].pid, written[i].pid);
        EXPECT_EQ(read[i].name, written[i].name);
        EXPECT_EQ(read[i].path, written[i].path);
        EXPECT_EQ(read[i].services, written[i].services);
        EXPECT_EQ(read[i].details == nullptr, written[i].details == nullptr);
        EXPECT_EQ(read[i].serviceDetails == nullptr, written[i].serviceDetails == nullptr);
    }
    const auto& launch = *read[0].details;
    EXPECT_EQ(launch.commandLine, written[0].details->commandLine);
    EXPECT_EQ(launch.workingFolder, written[0].details->workingFolder);
    EXPECT_TRUE(launch.elevated);
    EXPECT_TRUE(pc::sameUser(launch.user, written[0].details->user));
    EXPECT_EQ(read[1].serviceDetails->startOrder, written[1].serviceDetails->startOrder);
}

TEST(RecordsText, RefusesAnythingElseWhole) {
    const auto text = pc::recordsText({sampleRecords().front()});
    const std::wstring header = L"zvpc-restart-records 1\n";
    ASSERT_EQ(text.substr(0, header.size()), header);
    std::vector<pc::RestartRecord> records;
    EXPECT_TRUE(pc::readRecordsText(header, records));
    EXPECT_TRUE(records.empty());
    for (std::size_t length = header.size() + 1; length < text.size(); ++length) {
        EXPECT_FALSE(pc::readRecordsText(text.substr(0, length), records)) << length;
    }
    auto replaced = [&](const std::wstring& from, const std::wstring& to) {
        auto changed = text;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    const std::vector<std::wstring> damaged{
        L"",
        L"zvpc-restart-records 2\n",
        text + L"1:X",
        text + L"99999999:R",
        replaced(L"1:R", L"1:Q"),
        replaced(L"4:4242", L"4:42x2"),
        replaced(L"4:4242", L"x:4242"),
        // The launch flag, then a SID that is none.
        replaced(L"1:1", L"1:2"),
        replaced(L":S-1-", L":X-1-"),
    };
    for (const auto& bad : damaged) {
        EXPECT_FALSE(pc::readRecordsText(bad, records)) << std::string(bad.begin(), bad.end());
    }
    EXPECT_TRUE(records.empty());
}

} // namespace
