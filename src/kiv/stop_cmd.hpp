// `stop ID | --all`: ends a perch's process and soft-stops the perch.
#pragma once

#include <string_view>

namespace kiv::stop {

// Ends every process that holds the perch (serving::perch_holders: the poll
// its record or its registry row names, and any other loop that serves it;
// SIGTERM, then SIGKILL after the grace time) and drops a registry row left
// behind by one of them.
void end_perch_holders(std::string_view perch_id);

// end_perch_holders, then soft-stops the perch. The perch must exist.
void stop_perch(std::string_view perch_id);

}  // namespace kiv::stop
