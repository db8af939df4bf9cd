/*
 * Decides whether the idle hook's sentinel has stood long enough to fire the echo commune.
 * decision() first checks that the sentinel can be stat'ed, then measures its age from its birth
 * time and compares it with the window. A young sentinel yields the time left, which
 * short_pulse_secs turns into a pulse length. Durations are kept as seconds plus nanoseconds, and
 * arithmetic on them goes through signed 128-bit nanosecond counts.
 */
#include "live/wrapper/echo_fire.hpp"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

#include "common/platform/process.hpp"
#include "kiv/hook_idle.hpp"

namespace kiv::live::wrapper::echo_fire {

namespace {

constexpr std::uint64_t DEFAULT_WINDOW_SECS = 900;
constexpr std::uint64_t SHORT_PULSE_FLOOR_SECS = 60;
constexpr std::uint32_t NANOS_PER_SEC = 1'000'000'000;

// Every window from echo_window has zero nanos, so this value is at least any such window, and a
// birth in the future fires.
constexpr Duration MAX_AGE{std::numeric_limits<std::uint64_t>::max(), 0};

// Nanoseconds since the Unix epoch as a signed 128-bit count, so that neither
// a far-future nor a pre-1970 time overflows the subtraction.
__int128 total_nanos(std::int64_t secs, std::uint32_t nanos) {
  return static_cast<__int128>(secs) * NANOS_PER_SEC + nanos;
}

Duration from_nanos(__int128 n) {
  // Only called with a non-negative count, so the remainder fits in nanos; for example
  // 1,500,000,000 gives {1, 500000000}.
  return Duration{static_cast<std::uint64_t>(n / NANOS_PER_SEC),
                  static_cast<std::uint32_t>(n % NANOS_PER_SEC)};
}

// a - b, stopping at zero.
Duration saturating_sub(Duration a, Duration b) {
  if (a <= b) return Duration{};
  if (a.nanos >= b.nanos) return Duration{a.secs - b.secs, a.nanos - b.nanos};
  // Borrow case: since a > b and a.nanos < b.nanos, a.secs > b.secs, so the seconds cannot wrap;
  // {5, 200 ms} minus {3, 700 ms} gives {1, 500 ms}.
  return Duration{a.secs - b.secs - 1, a.nanos + NANOS_PER_SEC - b.nanos};
}

bool metadata_readable(const fs::path& p) {
  struct stat st {};
  // Only tests that the entry can be stat'ed; this separates a missing sentinel from one whose
  // birth time cannot be read, which fires.
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

fs::path sentinel_path(std::string_view psyche_id) {
  return hook_idle::sentinel_path(psyche_id);
}

Duration echo_window() {
  const char* v = std::getenv("KIV_ECHO_WINDOW");
  if (v == nullptr) return Duration{DEFAULT_WINDOW_SECS, 0};
  const std::string_view text(v);
  std::uint64_t secs = 0;
  // from_chars accepts plain decimal digits only, so a sign, whitespace or a value above the
  // uint64 range all fall back to 900.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  // A trailing suffix also falls back, so "120s" gives 900. "0" is accepted, and then every age
  // fires.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
    return Duration{DEFAULT_WINDOW_SECS, 0};
  }
  return Duration{secs, 0};
}

Duration age_between(const platform::FileTime& born, std::chrono::system_clock::time_point now) {
  const __int128 now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const __int128 age = now_ns - total_nanos(born.epoch, born.nanos);
  // A negative age means the file's time lies after now.
  if (age < 0) return MAX_AGE;
  return from_nanos(age);
}

std::optional<Duration> sentinel_age(const fs::path& sentinel) {
  const auto born = platform::file_birth_time(sentinel);
  if (!born) return std::nullopt;
  return age_between(*born, std::chrono::system_clock::now());
}

EchoFireDecision verdict_for_age(std::optional<Duration> age, Duration window) {
  // A missing age fires here because decision has already seen the file exist; an age equal to the
  // window fires too.
  if (!age || *age >= window) return Fire{};
  return SkipSentinelFresh{saturating_sub(window, *age)};
}

EchoFireDecision decision(const fs::path& sentinel, Duration window) {
  // This check runs first, so an absent sentinel skips rather than reaching verdict_for_age, where
  // a missing age would fire.
  if (!metadata_readable(sentinel)) return SkipNoSentinel{};
  return verdict_for_age(sentinel_age(sentinel), window);
}

bool should_fire(const fs::path& sentinel, Duration window) {
  return std::holds_alternative<Fire>(decision(sentinel, window));
}

// A fraction of a second is rounded up, so that the wrapper wakes once the
// window has closed and fires on that look rather than one more short pulse
// later.
std::uint64_t short_pulse_secs(Duration remaining) {
  std::uint64_t secs = remaining.secs;
  // The max guard keeps the increment from wrapping. For example {59, 1 ns} becomes 60 and {120,
  // 500 ms} becomes 121.
  if (remaining.nanos > 0 && secs < std::numeric_limits<std::uint64_t>::max()) ++secs;
  // Remaining times under 60 s are raised to 60, so {10, 0} gives 60.
  return secs < SHORT_PULSE_FLOOR_SECS ? SHORT_PULSE_FLOOR_SECS : secs;
}

}  // namespace kiv::live::wrapper::echo_fire
