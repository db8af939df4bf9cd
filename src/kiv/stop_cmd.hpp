// `stop ID | --all`: ends a perch's process and soft-stops the perch.
#pragma once

#include <string_view>
#include <vector>

#include "common/serving.hpp"

namespace kiv::stop {

// Ends every process that holds the perch (serving::perch_holders: the poll
// its record or its registry row names, and any other loop that serves it;
// SIGTERM, then SIGKILL after the grace time) and drops a registry row left
// behind by one of them. What still serves the perch afterwards
// (serving::left_running): empty when nothing does.
[[nodiscard]] std::vector<serving::LeftRunning> end_perch_holders(std::string_view perch_id);

// end_perch_holders, then soft-stops the perch. The perch must exist.
[[nodiscard]] std::vector<serving::LeftRunning> stop_perch(std::string_view perch_id);

// Says the outcome of stop_perch for `perch_id`: "STOPPED:<id>" on standard
// output when nothing serves it any more, else one still_served_text line
// for each process left running, on standard error. Whether it stopped.
bool say_stopped(std::string_view perch_id, const std::vector<serving::LeftRunning>& left);

}  // namespace kiv::stop
