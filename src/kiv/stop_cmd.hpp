// `stop ID | --all`: ends a perch's process and soft-stops the perch.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/serving.hpp"

namespace kiv::stop {

// Ends every loop of `table` that holds one of the perches (SIGTERM, then
// SIGKILL after the grace time: serving::end_perch_servers), then soft-stops
// each perch. What still serves each perch afterwards, in the order given:
// empty when nothing does.
[[nodiscard]] std::vector<std::vector<serving::LeftRunning>> stop_perches(std::span<const std::string> perch_ids,
                                                                          const serving::LoopTable& table);

// stop_perches() of one perch, with a look of its own at the running processes.
[[nodiscard]] std::vector<serving::LeftRunning> stop_perch(std::string_view perch_id);

// Says the outcome of stop_perch for `perch_id`: "STOPPED:<id>" on standard
// output when nothing serves it any more, else one still_served_text line
// for each process left running, on standard error. Whether it stopped.
bool say_stopped(std::string_view perch_id, const std::vector<serving::LeftRunning>& left);

}  // namespace kiv::stop
