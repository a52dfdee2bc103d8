#pragma once

// The system's and the users' top folders, which a folder selector may neither be nor hold:
// closing what runs inside one would reach far beyond one program.

#include "system/NativePath.h"

#include <vector>

namespace zv::processcontrol {

// As the system names them, not yet resolved. False when the system does not name one that it
// must have, so that a folder is never checked against a shorter list. Throws std::bad_alloc
// when memory runs out.
bool topFolders(std::vector<NativePath>& folders);

} // namespace zv::processcontrol
