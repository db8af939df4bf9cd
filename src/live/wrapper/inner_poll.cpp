// The wrapper's two process operations: the inner poll of each turn, and the
// hand-over to a newly installed kiv.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/handoff.hpp"
#include "common/kivery.hpp"
#include "common/utf8.hpp"
#include "common/win_spawn.hpp"
#include "common/wrapper_state.hpp"
#include "kiv/ustr.hpp"
#include "live/psyche_files.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/state.hpp"

namespace kiv::live::wrapper {

std::vector<std::string> inner_poll_args(std::string_view psyche_id, std::uint64_t pulse_secs) {
  return {"poll", std::string(psyche_id), "listen", "--psyche", "--pulse-interval", std::to_string(pulse_secs),
          "--once"};
}

std::vector<std::string> successor_args(const WrapperState& s) {
  return {"_psyche-wrapper", s.self_id, std::to_string(s.period), std::to_string(s.gen), s.session_name};
}

std::optional<PollOutcome> WrapperState::poll_psyche() {
  const std::uint64_t pulse = select_pulse_period();
  win_spawn::TimedRun run;
  constexpr std::uint64_t kCentury = 100ULL * 366 * 24 * 3600;
  run.limit = std::chrono::seconds(std::min(pulse, kCentury) + INNER_POLL_SLACK_SECS);
  run.cancel = &g_stop_signal;
  run.end_with_parent = true;
  auto done = win_spawn::spawn_capture_timed(exe, inner_poll_args(psyche_id, pulse),
                                             {{handoff::UNDER_WRAPPER_ENV, "1"}}, run);
  if (!done) {
    log("poll spawn FAILED: " + done.error().message);
    return std::nullopt;
  }
  if (done->timed_out && g_stop_signal == 0) log("poll outlived its pulse period and was ended");
  const std::string err = utf8::to_valid(done->stderr_bytes);
  log("poll exited code=" + std::to_string(done->exit_code) + " stderr=" + std::string(ustr::trim_ws(err)));
  return PollOutcome{done->exit_code, utf8::to_valid(done->stdout_bytes)};
}

void WrapperState::perform_wrapper_handoff(const fs::path& target) {
  const WrapperHandoffState handed{session_uuid, gen, lifecycle::instant_to_epoch(last_fresh_launch)};
  const fs::path state_file = kivery::perch_dir(psyche_id) / wrapper_state::WRAPPER_STATE_FILE;
  if (auto st = wrapper_state::write_atomic(state_file, handed); !st) {
    log("HANDOFF wrapper: state write failed: " + st.error().message);
  }
  auto pid = win_spawn::spawn_detached_no_inherit(target, successor_args(*this),
                                                  {{handoff::WRAPPER_HANDOFF_ENV, "1"}});
  if (!pid) {
    log("HANDOFF wrapper: spawn_detached returned err");
    return;
  }
  if (auto st = write_wrapper_pid(self_id, *pid); !st) {
    log("HANDOFF wrapper: failed to update pid file " + psyche_wrapper_pid_file(self_id).string() + ": " +
        st.error().message);
  }
  log("HANDOFF wrapper: new pid=" + std::to_string(*pid) + ", exiting");
  // Nothing of the clean-up: the psyche's perch stays as it is for the
  // successor.
  std::_Exit(0);
}

}  // namespace kiv::live::wrapper
