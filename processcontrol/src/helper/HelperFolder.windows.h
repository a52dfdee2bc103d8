#pragma once

// Where the 32-bit library runs zvpc-inspect64.exe from: beside the module that holds it, unless
// a caller that carries the helper inside has put it in a folder of its own for a while.

#include <string>

namespace zv::processcontrol {

// The folder to run the helper from, until set again; empty: beside the module.
void useHelperFolder(std::wstring folder);

} // namespace zv::processcontrol
