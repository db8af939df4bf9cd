// The wrapper's clocks: the last fresh session launch is kept on the
// monotonic clock, and a hand-over carries it across processes as Unix
// seconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace kiv::live::wrapper::lifecycle {

using Instant = std::chrono::steady_clock::time_point;

// Unix seconds of a monotonic instant: now minus the whole seconds since it.
std::int64_t instant_to_epoch(Instant instant);
// The monotonic instant of Unix seconds: now moved back by the epoch's age
// (now itself for an epoch now or ahead, or more than a century back, which
// the clock's count could not hold for long).
Instant epoch_to_instant(std::int64_t epoch);

}  // namespace kiv::live::wrapper::lifecycle
