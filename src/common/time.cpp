/*
 * Reads the system clock as whole Unix seconds and turns epoch values into display texts: a local
 * timestamp labelled by its UTC offset, and a coarse age such as "2m ago". now_pacific feeds
 * now_epoch into format_pacific, so it throws now_epoch's fatal error for a clock before 1970.
 */
#include "common/time.hpp"

#include <chrono>
#include <ctime>
#include <limits>

#include "common/error.hpp"

namespace kiv::time {

std::int64_t now_epoch() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) {
    throw FatalError("System clock before UNIX epoch", "the clock reads before 1970-01-01");
  }
  return duration_cast<seconds>(since).count();
}

std::int64_t now_epoch_or_zero() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : duration_cast<seconds>(since).count();
}

std::string format_pacific(std::int64_t epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  std::string out(buf, n);
  // tm_gmtoff is seconds east of UTC: -28800 is -8h and -25200 is -7h. Any other offset gets the
  // bare label, and the digits stay local time.
  switch (local.tm_gmtoff) {
    case -28800: out += " PST"; break;
    case -25200: out += " PDT"; break;
    default: out += " PT"; break;
  }
  return out;
}

std::string now_pacific() { return format_pacific(now_epoch()); }

std::string relative_time(std::int64_t then, std::int64_t now) {
  std::int64_t diff;
  // When now - then overflows int64, a huge positive gap saturates to the maximum, which reads as
  // years, and a huge negative one becomes 0.
  if (__builtin_sub_overflow(now, then, &diff)) {
    diff = now > then ? std::numeric_limits<std::int64_t>::max() : 0;
  }
  if (diff < 0) diff = 0;
  struct Unit { std::int64_t below; std::int64_t length; const char* text; };
  static constexpr Unit units[] = {
      {60, 1, "s"},          {3600, 60, "m"},          {86400, 3600, "h"},
      {604800, 86400, "d"},  {2592000, 604800, "w"},   {31536000, 2592000, "mo"},
  };
  // Units are tried smallest first, and the first whose bound exceeds diff floors it. For example,
  // diff 125 fails 60 and passes 3600, giving 125/60 = "2m ago".
  for (const auto& u : units) {
    if (diff < u.below) return std::to_string(diff / u.length) + u.text + " ago";
  }
  return std::to_string(diff / 31536000) + "y ago";
}

}  // namespace kiv::time
