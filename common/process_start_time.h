#pragma once
// When a process started, as the kernel counts it (field 22 of
// /proc/PID/stat, in clock ticks since boot): with the pid, it tells a
// living process from a later one that was given the same pid.

#include <cstdint>
#include <optional>

namespace tolvo {

// std::nullopt when there is no such process or its stat does not read.
std::optional<uint64_t> processStartTime(int64_t pid);

}  // namespace tolvo
