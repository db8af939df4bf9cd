// The message in hand: the psyche's inner poll keeps the message it hands to
// the wrapper in the psyche's perch (written durably before the message is
// acknowledged), so that a message whose client run never finished is not
// lost with the wrapper. The wrapper settles it after the run: gone once a
// run finished, left for the next wrapper when a stop ended the run, left
// for the next run when the run was cut off from outside, set aside under a
// name of its own (and logged) when the client failed on it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>

#include "common/fileio.hpp"
#include "common/kivery.hpp"
#include "common/utf8.hpp"
#include "common/wrapper_state.hpp"
#include "live/wrapper/state.hpp"

namespace kiv::live::wrapper {

namespace {

fs::path in_hand_path(std::string_view psyche_id) {
  return kivery::perch_dir(psyche_id) / wrapper_state::INPUT_IN_HAND_FILE;
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// "input-unanswered-<UTC %Y%m%dT%H%M%SZ>-<n>" in the psyche's perch, n the
// first number whose name is free.
fs::path aside_path(std::string_view psyche_id) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const fs::path dir = kivery::perch_dir(psyche_id);
  for (int n = 1;; ++n) {
    fs::path candidate = dir / ("input-unanswered-" + std::string(stamp) + "-" + std::to_string(n));
    if (!entry_exists(candidate)) return candidate;
  }
}

}  // namespace

// What one poll printed: messages, each as long as its sender made it.
constexpr std::size_t kInHandLimit = 64 * 1024 * 1024;

std::optional<std::string> WrapperState::take_leftover_input() {
  const fs::path kept = in_hand_path(psyche_id);
  auto text = fileio::read_record(kept, kInHandLimit, fileio::Say::Caller);
  if (text.missing()) return std::nullopt;
  if (!text) {
    log("message in hand left by an earlier wrapper cannot be read: " + text.error().message);
    return std::nullopt;
  }
  std::error_code ec;
  if (is_empty_output(*text)) {
    fs::remove(kept, ec);
    return std::nullopt;
  }
  if (is_init_signoff(*text)) {
    // That signoff belonged to the generation it ended.
    fs::remove(kept, ec);
    log("dropped a signoff notice left in hand by an earlier wrapper");
    return std::nullopt;
  }
  log("message in hand left by an earlier wrapper (" + std::to_string(text->size()) +
      " bytes): handing it to the first run");
  return utf8::to_valid(*text);
}

void WrapperState::settle_input(const std::string& output) {
  if (is_pulse_trigger(output)) return;
  const fs::path kept = in_hand_path(psyche_id);
  std::error_code ec;
  switch (last_run_end) {
    case RunEnd::Finished:
      if (!answers->all_kept()) {
        // Should this wrapper die now, the next one asks again.
        in_hand_waits_for_answers = true;
        log("message in hand" + (entry_exists(kept) ? " stays in " + kept.string() : std::string(" (not on disk)")) +
            " until its answers are stored or kept");
        return;
      }
      fs::remove(kept, ec);
      return;
    case RunEnd::Stopped:
    case RunEnd::CutOff: {
      // Stopped: the next wrapper hands it to its first run. Cut off: the
      // next run is ours, and the file keeps it should this wrapper die first.
      const bool cut_off = last_run_end == RunEnd::CutOff;
      if (cut_off) cut_off_input = output;
      if (!entry_exists(kept)) {
        if (auto st = fileio::write_durable(kept, output); !st) {
          log("message in hand of " + std::to_string(output.size()) + " bytes could not be kept (" +
              st.error().message + "): " + output);
          return;
        }
      }
      log("message in hand kept in " + kept.string() + (cut_off ? " for the next run" : " for the next wrapper"));
      return;
    }
    case RunEnd::Failed:
      break;
  }
  const fs::path aside = aside_path(psyche_id);
  Status st;
  if (entry_exists(kept)) {
    if (::rename(kept.c_str(), aside.c_str()) != 0) st = Error{kept.string() + ": " + std::strerror(errno)};
  } else {
    st = fileio::write_durable(aside, output);
  }
  if (!st) {
    log("client input of " + std::to_string(output.size()) + " bytes could not be kept (" + st.error().message +
        "): " + output);
    return;
  }
  log("client input of " + std::to_string(output.size()) + " bytes kept in " + aside.string() + " (no answer)");
}

void WrapperState::wait_for_answers() {
  log("answers held in memory alone: the next message waits until they are stored or kept");
  while (g_stop_signal == 0 && !answers->all_kept()) {
    pause_unless_stopped(ANSWER_RETRY_PERIOD);
    if (g_stop_signal != 0) return;
    if (!ready_exists(psyche_id)) return;
    answers->retry();
  }
  if (g_stop_signal != 0) return;
  if (in_hand_waits_for_answers) {
    std::error_code ec;
    fs::remove(in_hand_path(psyche_id), ec);
    in_hand_waits_for_answers = false;
  }
  log("answers stored or kept: taking the next message");
}

void WrapperState::retry_cut_off_input() {
  const std::string input = std::move(*cut_off_input);
  cut_off_input.reset();
  pause_unless_stopped(CUT_OFF_RETRY_PAUSE);
  if (g_stop_signal != 0) return;
  log("message in hand (" + std::to_string(input.size()) +
      " bytes) cut off in its last run: handing it to the next run");
  answer_input(input);
}

}  // namespace kiv::live::wrapper
