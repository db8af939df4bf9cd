// The wrapper's two process operations: the inner poll of each turn, and the
// hand-over to a newly installed kiv.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/handoff.hpp"
#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/serving.hpp"
#include "common/utf8.hpp"
#include "common/win_spawn.hpp"
#include "common/wrapper_state.hpp"
#include "kiv/event.hpp"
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
  win_spawn::EnvPairs env{{handoff::UNDER_WRAPPER_ENV, "1"}};
  // It runs our executable: the install we came from is no news to it either.
  if (came_from) env.emplace_back(handoff::HANDOFF_CHILD_ENV, handoff::origin_text(*came_from));
  // Installs that failed here rest for it too, recorded or not.
  if (auto rests = handoff::rests_text(); !rests.empty()) env.emplace_back(handoff::HANDOFF_RESTS_ENV, rests);
  auto done = win_spawn::spawn_capture_timed(exe, inner_poll_args(psyche_id, pulse), env, run);
  if (!done) {
    log("poll spawn FAILED: " + done.error().message);
    return std::nullopt;
  }
  if (done->timed_out && g_stop_signal == 0) log("poll outlived its pulse period and was ended");
  const std::string err = utf8::to_valid(done->stderr_bytes);
  const std::string_view said = ustr::trim_ws(err);
  log("poll exited code=" + std::to_string(done->exit_code) + " stderr=" + std::string(said));
  // The deferral text is the last thing a deferring poll says.
  const std::string defer_text = event::handoff_defer_text(psyche_id);
  const bool deferred = done->exit_code == event::HANDOFF_DEFER_EXIT_CODE &&
                        (said == defer_text || said.ends_with("\n" + defer_text));
  return PollOutcome{done->exit_code, utf8::to_valid(done->stdout_bytes), deferred};
}

namespace {

// A successor known by a pidfd, so that no later process of its pid is ever
// taken for it; without one (an old kernel) it cannot be told apart and is
// left alone.
class Successor {
 public:
  Successor(std::uint32_t pid, win_spawn::detail::Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  // Whether it still runs: its pidfd is not readable yet.
  bool runs() const {
    if (pidfd_.get() < 0) return platform::process_answers(pid_);
    pollfd pfd{pidfd_.get(), POLLIN, 0};
    return ::poll(&pfd, 1, 0) == 0;
  }
  // SIGTERM, then SIGKILL when it still runs after `grace`; only ever to the
  // successor itself.
  void end(std::chrono::milliseconds grace) const {
    if (pidfd_.get() < 0) return;
    for (const int sig : {SIGTERM, SIGKILL}) {
      if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0U) != 0) return;
      pollfd pfd{pidfd_.get(), POLLIN, 0};
      while (::poll(&pfd, 1, static_cast<int>(grace.count())) < 0 && errno == EINTR) {
      }
      if (!runs()) return;
      grace = std::chrono::milliseconds(1000);
    }
  }

 private:
  std::uint32_t pid_;
  win_spawn::detail::Fd pidfd_;
};

// Whether `successor` took the hand-off state at `state_file` (its start
// reads and removes it) before it ended or TAKE_OVER_LIMIT passed.
bool successor_took_over(const fs::path& state_file, const Successor& successor) {
  const auto deadline = std::chrono::steady_clock::now() + TAKE_OVER_LIMIT;
  for (;;) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(state_file, ec))) return true;
    if (!successor.runs() || std::chrono::steady_clock::now() >= deadline) {
      return !fs::exists(fs::symlink_status(state_file, ec));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

void WrapperState::perform_wrapper_handoff(const handoff::Install& target) {
  // No answer is being stored while the successor may take the kept ones
  // over; held to the end when this wrapper exits.
  const auto no_store = answers->hold();
  const WrapperHandoffState handed{session_uuid, gen, lifecycle::instant_to_epoch(last_fresh_launch)};
  const fs::path state_file = kivery::perch_dir(psyche_id) / wrapper_state::WRAPPER_STATE_FILE;
  const auto written = wrapper_state::write_atomic(state_file, handed);
  if (!written) log("HANDOFF wrapper: state write failed: " + written.error().message);
  // The successor learns where it came from, so that it does not hand over
  // to the same install again.
  // What starts is the file that was checked, as it was checked.
  win_spawn::detail::Fd pidfd;
  auto checked = handoff::runnable(target);
  auto pid = checked ? win_spawn::spawn_detached_unix(target.file, successor_args(*this),
                                                      {{handoff::WRAPPER_HANDOFF_ENV, "1"},
                                                       {handoff::HANDOFF_CHILD_ENV, handoff::origin_text(target)}},
                                                      &pidfd, *checked)
                     : Result<std::uint32_t>(checked.error());
  if (!pid) {
    log("HANDOFF wrapper: spawn_detached returned err");
    handoff::hold_back(target, &g_stop_signal);
    return;
  }
  // A successor that dies or hangs before it takes the state would leave the
  // agent with no wrapper: this one carries on instead, and tries the
  // install again after its rest. (Without a state file there is nothing
  // to watch it take.)
  const Successor successor(*pid, std::move(pidfd));
  if (written && !successor_took_over(state_file, successor)) {
    log("HANDOFF wrapper: the new wrapper pid=" + std::to_string(*pid) + " of " + target.file.string() +
        " did not take over; it is tried again later");
    successor.end(serving::kGraceTime);
    std::error_code ec;
    fs::remove(state_file, ec);
    handoff::hold_back(target, &g_stop_signal);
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
