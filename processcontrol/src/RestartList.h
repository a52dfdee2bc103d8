#pragma once

// The list behind the C interface's zvpc_restart_list handle.

#include "Restart.h"

#include <vector>

struct zvpc_restart_list {
    std::vector<zv::processcontrol::RestartRecord> records;
};
