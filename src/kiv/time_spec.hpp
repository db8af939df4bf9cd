// Alarm time specs: "+30m", "+2h", "+1h30m" relative to now, an RFC 3339
// date-time with offset, or a local "%Y-%m-%dT%H:%M:%S" in the system's zone.
// Also the local RFC 3339 text with which fired alarms are stamped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kiv::time_spec {

// The due time (Unix seconds) of `spec` seen at `now`, or the error text.
// Never requires the result to lie in the future.
Result<std::int64_t> parse_time_spec(std::string_view spec, std::int64_t now);
// The same at the current time; a clock before 1970 is fatal.
Result<std::int64_t> parse_time_spec(std::string_view spec);

// An optional single "+" or "-", then one or more ASCII digits, nothing
// else, in the signed 64-bit range.
std::optional<std::int64_t> parse_signed_count(std::string_view text);

// Unix seconds of an RFC 3339 date-time ("2026-03-29T15:30:00Z",
// "...T15:30:00.25+02:00"); a fraction of a second is dropped. None when the
// text is not one.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// How a local date-time maps onto instants in the current zone.
struct LocalResolution {
  int count = 0;            // 0 (a skipped time), 1, or 2 (a repeated time)
  std::int64_t epoch = 0;   // the instant when count == 1 (else the earliest)
};
// Resolves "%Y-%m-%dT%H:%M:%S" exactly; none when the text has another form.
std::optional<LocalResolution> resolve_local_datetime(std::string_view text);

// `epoch` in local time as "%Y-%m-%dT%H:%M:%S" and the offset "+HH:MM" /
// "-HH:MM". None for an epoch before 1970 or one the C library cannot break
// down.
std::optional<std::string> local_rfc3339(std::int64_t epoch);

}  // namespace kiv::time_spec
