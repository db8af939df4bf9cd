// The psyche wrapper's state and its loop.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>

#include "common/fdio.hpp"
#include "common/handoff.hpp"
#include "common/file_lock.hpp"
#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/wrapper_state.hpp"
#include "kiv/deliver.hpp"
#include "kiv/event.hpp"
#include "kiv/stop.hpp"
#include "kiv/ustr.hpp"
#include "live/psyche_files.hpp"
#include "live/signoff.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/state.hpp"

namespace kiv::live::wrapper {

volatile std::sig_atomic_t g_stop_signal = 0;

namespace {

void on_stop_signal(int sig) { g_stop_signal = sig; }

const char* flag_text(bool b) { return b ? "true" : "false"; }

// The lines of `text`, split at line feeds, a carriage return before one
// dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The inverse of an event line's body escaping; none for an entity that no
// event line holds.
std::optional<std::string> unescape_event_body(std::string_view escaped) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"#10", '\n'}, {"#13", '\r'},
  };
  std::string out;
  out.reserve(escaped.size());
  std::size_t i = 0;
  while (i < escaped.size()) {
    if (escaped[i] != '&') {
      out += escaped[i++];
      continue;
    }
    const std::size_t semi = escaped.find(';', i);
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view name = escaped.substr(i + 1, semi - i - 1);
    i = semi + 1;
    bool known = false;
    for (const auto& [entity, c] : kEntities) {
      if (name == entity) {
        out += c;
        known = true;
        break;
      }
    }
    if (known) continue;
    // "&#xN;": another control character, N in hexadecimal.
    unsigned value = 0;
    if (name.size() < 3 || name.size() > 4 || !name.starts_with("#x")) return std::nullopt;
    for (char h : name.substr(2)) {
      const int digit = (h >= '0' && h <= '9') ? h - '0' : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    if (value >= 0x20) return std::nullopt;
    out += static_cast<char>(value);
  }
  return out;
}

// The body of the event line of a message without sender, exactly as the
// poll prints one; none for any other line.
std::optional<std::string> senderless_message_body(std::string_view line) {
  constexpr std::string_view kOpen = "<EVENT type=\"msg\" from=\"\">";
  constexpr std::string_view kClose = "</EVENT>";
  if (line.size() < kOpen.size() + kClose.size() || !line.starts_with(kOpen) || !line.ends_with(kClose)) {
    return std::nullopt;
  }
  const std::string_view escaped = line.substr(kOpen.size(), line.size() - kOpen.size() - kClose.size());
  auto body = unescape_event_body(escaped);
  // Only the poll's own form: the body escaped back gives the same line.
  if (!body || event::escape_body(*body, event::BodyForm::event_line) != escaped) return std::nullopt;
  return body;
}

}  // namespace

bool ready_exists(std::string_view psyche_id) {
  std::error_code ec;
  return fs::exists(kivery::ready_file(psyche_id), ec);
}

void install_stop_handlers() {
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void pause_unless_stopped(std::chrono::seconds span) {
  struct timespec pause{static_cast<std::time_t>(span.count()), 0};
  // The stop handler interrupts the pause.
  while (g_stop_signal == 0 && ::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

bool is_empty_output(std::string_view output) { return !ustr::has_non_ws(output); }

bool is_init_signoff(std::string_view output) {
  for (const std::string_view line : lines_of(output)) {
    if (signoff::is_signoff_notice(line)) return true;
    if (auto body = senderless_message_body(line); body && signoff::is_signoff_notice(*body)) return true;
  }
  return false;
}

bool is_pulse_trigger(std::string_view output) {
  for (const std::string_view line : lines_of(output)) {
    if (ustr::trim_ws(line).starts_with(event::PULSE_TRIGGER)) return true;
  }
  return false;
}

bool daily_refresh_due(std::chrono::steady_clock::duration since_launch) {
  return since_launch > std::chrono::seconds(FRESH_SESSION_SECS);
}

WrapperState WrapperState::make(std::string self_id, std::uint64_t period, std::uint32_t gen,
                                std::string session_name) {
  WrapperState s;
  s.psyche_id = psyche_id_of(self_id);
  s.self_id = std::move(self_id);
  s.period = period;
  s.gen = gen;
  s.session_name = std::move(session_name);
  s.log_path = wrapper_log_file(s.self_id);
  s.exe = platform::current_exe();
  s.last_fresh_launch = std::chrono::steady_clock::now();
  s.replies = reply_gate::ReplyGate(s.psyche_id, kivery::perch_dir(s.psyche_id) / reply_gate::REPLY_RECORD_FILE);
  s.answers = std::make_unique<KeptAnswers>(kivery::perch_dir(s.psyche_id) / KEPT_ANSWERS_FILE, s.psyche_id,
                                            [log = s.log_path](const std::string& text) { append_log(log, text); });
  // Only a start by a hand-over takes the predecessor's session; any other
  // start consumes a state file left behind (a hand-over whose successor
  // never ran) so that a later `live start` is a cold start as asked. The
  // mark is not passed on to our own children.
  const char* handoff_mark = std::getenv(handoff::WRAPPER_HANDOFF_ENV);
  const bool by_handoff = handoff_mark != nullptr && std::string_view(handoff_mark) == "1";
  const char* origin = std::getenv(handoff::HANDOFF_CHILD_ENV);
  if (by_handoff && origin != nullptr) s.came_from = handoff::origin_of(origin);
  ::unsetenv(handoff::WRAPPER_HANDOFF_ENV);
  ::unsetenv(handoff::HANDOFF_CHILD_ENV);
  const fs::path state_file = kivery::perch_dir(s.psyche_id) / wrapper_state::WRAPPER_STATE_FILE;
  auto handed = wrapper_state::load_and_delete(state_file);
  if (handed && by_handoff) {
    s.session_uuid = handed->session_uuid;
    s.gen = handed->gen;
    s.last_fresh_launch = lifecycle::epoch_to_instant(handed->last_fresh_launch_epoch);
    s.hydrated_from_handoff = true;
  }
  return s;
}

void WrapperState::log(std::string_view text) const { append_log(log_path, text); }

void WrapperState::deliver_markers(const std::string& output, const std::string& answer) {
  for (const auto& marker : claude::parse_markers(answer)) {
    std::string target;
    if (marker.type == "REPLY") {
      target = event::parse_event_from_attr(output).value_or(self_id);
      const auto admission = replies.admit(target, time::now_epoch_or_zero());
      if (!admission.record_problem.empty()) log("[MARKER] " + admission.record_problem);
      if (admission.verdict != reply_gate::Verdict::Send) {
        log("[MARKER] REPLY to " + target + " dropped: " + std::string(reply_gate::reason(admission.verdict)));
        continue;
      }
    } else if (marker.type == "NOTIFY") {
      target = self_id;
    } else {
      log("[MARKER] unknown marker type: " + marker.type);
      continue;
    }
    // A listener refuses a frame that is not UTF-8, and the text would then
    // stop up the recipient's spool: no kiv sender writes such a body.
    std::string body = marker.content;
    if (!utf8::is_valid(body)) {
      body = utf8::to_valid(body);
      log("[MARKER] " + marker.type + " to " + target +
          ": content was not UTF-8; its ill-formed bytes were replaced with U+FFFD");
    }
    log("[MARKER] " + marker.type + " to " + target + ": " + std::to_string(body.size()) + " chars");
    (void)answers->deliver(Answer{marker.type, target, std::move(body)});
  }
}

void WrapperState::drain_stale_init_signoffs() {
  const std::int64_t launch_epoch = lifecycle::instant_to_epoch(last_fresh_launch);
  const fs::path root = kivery::kivery_dir();
  // Another taker may keep the lock for good (stopped, or stuck on a full
  // disk): the drain then waits for the next launch, and a stop signal ends
  // the wait at once. A damaged lock file guards nothing; the drain goes on.
  file_lock::LockFailure why = file_lock::LockFailure::Other;
  auto lock = file_lock::FileLock::acquire(spool::take_lock_path(psyche_id, root),
                                           {file_lock::kCommandPatience, &g_stop_signal}, &why);
  if (!lock && (why == file_lock::LockFailure::Busy || why == file_lock::LockFailure::Stopped)) {
    log("stale init_signoff drain skipped: " + lock.error().message);
    return;
  }
  auto waiting = spool::peek_all(psyche_id, root);
  if (!waiting) {
    log("stale init_signoff drain skipped: " + waiting.error().message);
    return;
  }
  std::vector<std::int64_t> stale;
  for (const auto& entry : *waiting) {
    // Only kiv's own notice: a message that merely mentions a signoff stays.
    if (entry.created_at < launch_epoch && entry.from_id.empty() && signoff::is_signoff_notice(entry.body)) {
      stale.push_back(entry.id);
    }
  }
  if (stale.empty()) return;
  if (auto st = spool::mark_delivered(psyche_id, stale, root); !st) {
    log("stale init_signoff drain failed: " + st.error().message);
    return;
  }
  log("drained " + std::to_string(stale.size()) + " stale init_signoff message(s) from before this generation");
}

bool WrapperState::handle_output(const std::string& output) {
  if (is_init_signoff(output) && final_session(output)) {
    // The last answers, too, are stored or kept before the wrapper ends.
    if (!answers->all_kept()) wait_for_answers();
    settle_input(output);
    return true;
  }
  answer_input(output);
  return false;
}

void WrapperState::answer_input(const std::string& output) {
  const bool pulse = is_pulse_trigger(output);
  auto answer = resume_session_checked(output);
  if (pulse && !answer && last_run_end != RunEnd::Stopped) handle_pulse_trigger_recovery(output);
  if (answer) deliver_markers(output, *answer);
  settle_input(output);
}

handoff::CheckOptions WrapperState::handoff_check() const {
  handoff::CheckOptions check;
  check.tell = [this](const std::string& why) { log("HANDOFF wrapper: " + why); };
  check.cancel = &g_stop_signal;
  check.came_from = came_from;
  return check;
}

void WrapperState::cleanup() {
  answers->stop_retrying();
  // Also when nothing waits: a file that still lists answers stored since
  // is rewritten, so that the next wrapper does not store them again.
  answers->retry();
  if (const std::size_t left = answers->waiting(); left > 0) {
    log(std::to_string(left) + " answer(s) not stored" +
        (answers->all_kept() ? " wait in " + answers->file().string() +
                                   " for the next wrapper"
                             : " are lost with this wrapper (they could not be kept)"));
  }
  stop::soft_stop_perch(kivery::perch_dir(psyche_id));
  if (read_wrapper_pid(self_id) == static_cast<std::int64_t>(platform::current_pid())) {
    std::error_code ec;
    fs::remove(psyche_wrapper_pid_file(self_id), ec);
  }
  log("cleanup done: psyche perch soft-stopped, wrapper exiting");
}

void WrapperState::run() {
  log("wrapper started gen=" + std::to_string(gen) + " session=" + session_name +
      " handoff_hydrated=" + flag_text(hydrated_from_handoff));
  end_client_group_left_behind();
  if (answers->take_leftovers() > 0) answers->retry();
  answers->start_retrying();
  auto leftover = take_leftover_input();
  if (!hydrated_from_handoff) {
    init_session(leftover);
  } else {
    log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
    if (leftover) answer_input(*leftover);
  }
  drain_stale_init_signoffs();

  std::uint32_t consecutive_empty = 0;
  for (;;) {
    if (g_stop_signal != 0) break;
    if (!answers->all_kept() || in_hand_waits_for_answers) {
      wait_for_answers();
      if (g_stop_signal != 0) break;
      if (!ready_exists(psyche_id)) break;
    }
    iteration += 1;
    log("poll iteration " + std::to_string(iteration) + " starting");
    if (check_orphan()) {
      log("orphan confirmed, breaking inner-poll loop");
      break;
    }
    if (g_stop_signal != 0) break;
    fire_echo_commune_if_due();
    if (auto target = handoff::handoff_available(handoff_check())) {
      log("HANDOFF wrapper: new target=" + target->file.string());
      perform_wrapper_handoff(*target);
      log("HANDOFF wrapper: spawn failed, continuing as self");
    }
    const bool ready = ready_exists(psyche_id);
    log(std::string("ready file exists: ") + flag_text(ready));
    if (!ready) {
      log("ready file gone before poll, exiting");
      break;
    }
    if (daily_refresh_due(std::chrono::steady_clock::now() - last_fresh_launch)) {
      log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
      init_session();
      last_fresh_launch = std::chrono::steady_clock::now();
    }

    if (cut_off_input) {
      // In place of this turn's poll: the inner poll would take the next
      // message into the hand.
      retry_cut_off_input();
      if (g_stop_signal != 0) break;
      if (!ready_exists(psyche_id)) break;
      continue;
    }

    auto polled = poll_psyche();
    if (!polled) break;
    if (g_stop_signal != 0) break;
    const std::string& output = polled->output;
    if (polled->deferred) {
      log("poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff");
      if (auto target = handoff::handoff_available(handoff_check())) {
        log("HANDOFF wrapper (from defer): target=" + target->file.string());
        perform_wrapper_handoff(*target);
        log("HANDOFF wrapper (from defer): spawn failed, continuing as self");
      } else {
        log("HANDOFF wrapper (from defer): handoff_available now None — race? continuing");
      }
      // A deferral is no empty poll: attempts to hand over never end the
      // wrapper.
      pause_unless_stopped(DEFERRAL_PAUSE);
      continue;
    }
    if (is_empty_output(output)) {
      consecutive_empty += 1;
      log("poll returned empty stdout (consecutive_empty=" + std::to_string(consecutive_empty) + "/" +
          std::to_string(MAX_CONSECUTIVE_EMPTY_EXITS) + ", re-checking ready file and re-arming)");
      if (consecutive_empty >= MAX_CONSECUTIVE_EMPTY_EXITS) {
        log("poll returned empty stdout too many times in a row, exiting loop as safety backstop");
        break;
      }
      if (!ready_exists(psyche_id)) {
        log("ready file gone after empty poll, exiting");
        break;
      }
      continue;
    }
    consecutive_empty = 0;
    log("poll returned " + std::to_string(output.size()) + " bytes");

    if (handle_output(output)) break;
    if (!ready_exists(psyche_id)) break;
  }
  if (g_stop_signal != 0) log("wrapper stopped by signal " + std::to_string(g_stop_signal));
  cleanup();
}

}  // namespace kiv::live::wrapper
