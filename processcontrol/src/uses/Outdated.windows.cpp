// Windows keeps a loaded module's file from being replaced in place: an updater renames it aside
// and puts the new file at its path, so that the module's path (as the loader recorded it) then
// names another file ID. That comparison is not made yet: every process is left uninspected, which
// no answer takes for one that runs nothing outdated.

#include "uses/Outdated.h"

namespace zv::processcontrol {

struct OutdatedInspector::State {};

OutdatedInspector::OutdatedInspector(NativePath resolvedFolder)
    : folder(std::move(resolvedFolder)), state(std::make_unique<State>()) {}

OutdatedInspector::~OutdatedInspector() = default;

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): not so on every platform
zvpc_status OutdatedInspector::inspect(std::uint32_t /*pid*/, NativeView /*executable*/,
                                       std::uint64_t /*startTime*/, OutdatedFiles& files) {
    files = OutdatedFiles();
    files.complete = false;
    return ZVPC_OK;
}

} // namespace zv::processcontrol
