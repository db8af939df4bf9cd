// The wrapper's side of the echo commune: once the idle hook's sentinel has
// stood for the window, remove it and run `_echo-commune` for Self's session;
// while it is younger, wake the next inner poll when the window closes.
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include "common/kivery.hpp"
#include "common/types.hpp"
#include "common/win_spawn.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "live/wrapper/state.hpp"

namespace kiv::live::wrapper {

namespace {

void fire_echo_commune(WrapperState& s, const fs::path& sentinel) {
  std::error_code ec;
  fs::remove(sentinel, ec);  // consumed first: the gate stays quiet until the next idle
  auto record = read_perch_record(kivery::perch_dir(s.self_id));
  if (!record || record->session_id.empty()) {
    s.log("echo commune due but Self has no session id; not fired");
    return;
  }
  win_spawn::TimedRun run;
  run.limit = std::chrono::seconds(ECHO_COMMUNE_LIMIT_SECS);
  run.cancel = &g_stop_signal;
  run.end_with_parent = true;
  s.log("echo commune due: firing for session " + record->session_id);
  auto done = win_spawn::spawn_capture_timed(s.exe, {"_echo-commune", record->session_id, s.self_id, s.psyche_id},
                                             {{"KIV_ECHO_COMMUNE", "1"}}, run);
  if (!done) {
    s.log("echo commune failed to start: " + done.error().message);
    return;
  }
  s.log("echo commune exited code=" + std::to_string(done->exit_code) +
        (done->timed_out ? " (ended at its time limit)" : ""));
}

}  // namespace

void WrapperState::fire_echo_commune_if_due() {
  const fs::path sentinel = echo_fire::sentinel_path(psyche_id);
  const auto verdict = echo_fire::decision(sentinel, echo_fire::echo_window());
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, echo_fire::Fire>) {
          fire_echo_commune(*this, sentinel);
        } else if constexpr (std::is_same_v<V, echo_fire::SkipSentinelFresh>) {
          const std::uint64_t shorter = echo_fire::short_pulse_secs(v.remaining);
          if (shorter < period) next_pulse_override = shorter;
        }
      },
      verdict);
}

}  // namespace kiv::live::wrapper
