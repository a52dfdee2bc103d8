#pragma once

// How a process's control group names the systemd unit that runs it and the manager that runs
// the unit. Apart from the bus, so that tests reach each rule directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::processcontrol::systemd {

// Where a unit sits: the control group of the manager that runs it ("" for the system manager,
// whose tree is the whole hierarchy), the unit's name and the unit's own group.
struct UnitPlace {
    std::string managerGroup;
    std::string unit;
    std::string group;
};

// The control-group path that systemd tracks a process by, from the text of /proc/PID/cgroup:
// the unified hierarchy's ("0::"), or on a host that mounts only the legacy hierarchies, the
// "name=systemd" one. Empty when neither names anything below the root.
std::string_view trackedGroup(std::string_view cgroupFile) noexcept;

// The unit and manager of a control-group path: below the manager's group, any slices, then the
// unit. A unit whose own tree holds slices or an "init.scope" runs a manager of its own (as
// user@UID.service does), whose units are then the process's. A group name that could be taken
// for a controller's file is escaped with a leading '_', which the unit's name has not. Nothing
// when the path holds no unit.
std::optional<UnitPlace> unitOf(std::string_view group);

// The user whose manager runs in managerGroup: the UID of its last "user@UID.service", or root's
// for any other manager. Nothing when that UID is not a number.
std::optional<std::uint32_t> managerUser(std::string_view managerGroup) noexcept;

// Whether a unit is a service, which a manager stops and starts; scopes and slices are not.
bool isService(std::string_view unit) noexcept;

// The bus object path of a unit: its name with every byte but ASCII letters and digits written
// as '_' and two lower-case hex digits.
std::string unitObjectPath(std::string_view unit);

} // namespace zv::processcontrol::systemd
