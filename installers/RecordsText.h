#pragma once

// Restart records as text, so that they can pass between processes that share no memory, such
// as the custom actions of one Windows Installer session. Only text that recordsText wrote is
// read back: anything else is refused whole, since a record says what program to start and
// as whom.

#include "restart/Restart.h"

#include <string>
#include <string_view>
#include <vector>

namespace zv::processcontrol {

std::wstring recordsText(const std::vector<RestartRecord>& records);

// Appends the records that text holds; false, and nothing appended, when it is not such text.
bool readRecordsText(std::wstring_view text, std::vector<RestartRecord>& records);

} // namespace zv::processcontrol
