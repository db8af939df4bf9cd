// The echo-commune gate of the psyche wrapper: the idle hook leaves the empty
// sentinel `.more-done` in the psyche's perch directory; once it has stood for
// the window (900 s by default) the wrapper fires the echo commune, and while
// it is younger the wrapper shortens its next pulse to the time that remains.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include "common/platform/process.hpp"

namespace kiv::live::wrapper::echo_fire {

namespace fs = std::filesystem;

// Whole seconds and the nanoseconds below one second; compared on both.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

struct Fire {
  friend bool operator==(const Fire&, const Fire&) = default;
};
struct SkipNoSentinel {
  friend bool operator==(const SkipNoSentinel&, const SkipNoSentinel&) = default;
};
struct SkipSentinelFresh {
  Duration remaining;  // window minus age: above zero, at most the window
  friend bool operator==(const SkipSentinelFresh&, const SkipSentinelFresh&) = default;
};
using EchoFireDecision = std::variant<Fire, SkipNoSentinel, SkipSentinelFresh>;

// The psyche's sentinel: `.more-done` in its perch directory.
fs::path sentinel_path(std::string_view psyche_id);

// The window the wrapper waits: KIV_ECHO_WINDOW seconds when set to a
// number, else 900.
Duration echo_window();

// Age of the file from its creation time (the modification time where the
// file system keeps none) to now; none when it cannot be examined. A creation
// time in the future gives the largest whole-second duration.
std::optional<Duration> sentinel_age(const fs::path& sentinel);

// The age of a file born at `born`, seen at `now`; a birth after `now` gives
// the largest whole-second duration.
Duration age_between(const platform::FileTime& born, std::chrono::system_clock::time_point now);

// The verdict for a sentinel known to exist, from its age (none when it could
// no longer be examined, which fires).
EchoFireDecision verdict_for_age(std::optional<Duration> age, Duration window);

EchoFireDecision decision(const fs::path& sentinel, Duration window);
bool should_fire(const fs::path& sentinel, Duration window);

// The next pulse for a young sentinel: the remaining whole seconds, never
// below 60.
std::uint64_t short_pulse_secs(Duration remaining);

}  // namespace kiv::live::wrapper::echo_fire
