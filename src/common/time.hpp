// Time texts shared by the whole system.
#pragma once

#include <cstdint>
#include <string>

namespace kiv::time {

// The system clock in whole seconds since the Unix epoch. A clock before the
// epoch is the fatal error "System clock before UNIX epoch".
std::int64_t now_epoch();
// The same, but 0 for a clock before the epoch, for callers that must go on.
std::int64_t now_epoch_or_zero();

// Local "%Y-%m-%d %H:%M:%S" followed by " PST" (offset -8h), " PDT" (-7h) or
// " PT" (any other offset). The time itself is never converted.
std::string now_pacific();

// Formats a local time and its UTC offset; exposed for tests of the label rule.
std::string format_pacific(std::int64_t epoch);

// "5m ago" style age of `then` seen at `now`; a negative difference is 0s.
std::string relative_time(std::int64_t then, std::int64_t now);

}  // namespace kiv::time
