// `stop ID | --all`: ends a perch's process and soft-stops the perch.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace kiv::stop {

// How long an ended process gets to run its own shut-down after SIGTERM
// before it is killed.
inline constexpr std::chrono::milliseconds kGraceTime{2000};

// True when process `pid` was started with `perch_id` as one of its
// arguments (a poll or wrapper of that perch). A recorded pid that the system
// has since given to some other program fails this test and is left alone.
bool process_serves_perch(std::uint32_t pid, std::string_view perch_id);

// Ends the process recorded for the perch (SIGTERM, then SIGKILL after the
// grace time), drops a registry row left behind by it, and soft-stops the
// perch. The perch must exist.
void stop_perch(std::string_view perch_id);

}  // namespace kiv::stop
