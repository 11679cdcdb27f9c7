// systemd units: whether a process belongs to a unit, and the systemctl call for an action.
#pragma once
#include <string>
#include <vector>

namespace platform {

// Whether a /proc/<pid>/cgroup text ("0::/system.slice/RovOvuService.service", or the
// lines of the older per-controller layout) puts the process in the control group of
// `unit`: the unit's own process and every process it started.
bool CgroupBelongsToUnit(const std::string& procCgroup, const std::string& unit);

// The systemctl arguments that carry out a start, stop or restart of `unit`. Stop and
// restart wait for the stop, except a restart asked for from inside the unit itself
// (`insideUnit`): that one only queues the job ("--no-block"), because the caller is among
// the processes the stop ends.
std::vector<std::string> SystemctlActionArgs(const std::string& action, const std::string& unit, bool insideUnit);

}  // namespace platform
