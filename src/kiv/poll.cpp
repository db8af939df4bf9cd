#include "kiv/poll.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "common/fdio.hpp"
#include "common/fileio.hpp"
#include "common/handoff.hpp"
#include "common/file_lock.hpp"
#include "common/kivery.hpp"
#include "common/listener.hpp"
#include "common/platform/process.hpp"
#include "common/registry.hpp"
#include "common/types.hpp"
#include "common/wrapper_state.hpp"
#include "kiv/alarm.hpp"
#include "kiv/ancestor.hpp"
#include "kiv/event.hpp"
#include "kiv/handlers.hpp"
#include "kiv/session.hpp"
#include "kiv/setup.hpp"

namespace kiv::poll {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void say(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The registry is only a cache of who listens where: when it is damaged,
// move it aside and start a new one. Whether a new one was started.
bool reset_damaged_registry() {
  const fs::path dir = kivery::kivery_dir();
  auto reset = registry::reset_if_damaged(dir);
  if (!reset) {
    say("[kiv] cannot replace the damaged agents registry: " + reset.error().message);
    return false;
  }
  if (!*reset) return false;
  say("[kiv] the agents registry " + (dir / ".registry").string() + " was damaged (" +
      (*reset)->verdict + "); moved it aside to " + (*reset)->aside.string() +
      " and started a new one");
  return true;
}

bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v != nullptr && value == v;
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Fires the agent's due alarms into its own spool; the number fired. Nothing
// that goes wrong here ends the loop.
std::uint64_t fire_alarms(std::optional<alarm::AlarmCache>& alarms, std::string_view id) {
  if (!alarms) return 0;
  try {
    alarms->refresh();
    return alarms->drain();
  } catch (const std::exception& e) {
    say("[FIRE-PANIC] " + std::string(id) + ": " + e.what());
    return 0;
  }
}

std::optional<std::int64_t> next_alarm(const std::optional<alarm::AlarmCache>& alarms) {
  if (!alarms) return std::nullopt;
  try {
    return alarms->next_due();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

volatile std::sig_atomic_t g_stop_signal = 0;
// The self-pipe: a stop signal also writes one byte to it, so that a wait for
// the next connection that began just before the signal ends at once too.
int g_wake_read = -1;
int g_wake_write = -1;

void on_stop_signal(int sig) {
  const int saved = errno;
  g_stop_signal = sig;
  if (g_wake_write >= 0) {
    const char byte = 1;
    (void)!::write(g_wake_write, &byte, 1);
  }
  errno = saved;
}

// A psyche's inner poll keeps the line it hands to its wrapper in the perch
// before the message is acknowledged, so that a wrapper killed while its
// client works on it still finds it. A failed write is reported and the line
// goes out all the same.
void keep_in_hand(std::string_view perch_id, std::string_view line) {
  std::string text(line);
  text += '\n';
  const fs::path kept = kivery::perch_dir(perch_id) / wrapper_state::INPUT_IN_HAND_FILE;
  if (auto st = fileio::write_durable(kept, text); !st) {
    say("[kiv] cannot keep the message in hand: " + st.error().message);
  }
}

// Rows read from the spool at a time: a stop signal or a broken output ends
// a long drain within one batch, with every printed row marked.
constexpr std::size_t kDrainBatch = 512;

// How long a loop's own pass waits for a take lock that another process
// holds (a hook handing the spool out): the loop then goes on serving, and
// tries again at its next turn.
constexpr std::chrono::milliseconds kLoopLockWait{500};

// How often a loop whose marks failed runs a pass to try them again (the
// drain paces the tries itself as well).
constexpr std::chrono::seconds kMarksRetry{2};

// The wait from now until `end`; none once it has passed.
std::chrono::milliseconds until(Clock::time_point end) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()),
                  std::chrono::milliseconds(0));
}

enum class Handed { Printed, Refused, OutputFailed };

// Hands a frame's line to `sink` and acknowledges it, only while its sender
// still waits and only when the line can go out whole before that wait ends:
// then the receipt reaches the sender, and nothing but this line carries the
// message. Otherwise the frame is refused, and its sender stores it (the
// spool's pass prints it, however slowly the output is read). A line the
// sink could not write, or an output whose reader is gone, refuses the frame
// and ends the loop. `out` is the descriptor the sink writes to, or -1 for a
// sink that writes nowhere it could wait on.
Handed hand_on(listener::Delivery& delivery, int out, const LineSink& sink) {
  const std::string line = event::render_received(delivery.text());
  if (!delivery.sender_waits()) {
    delivery.refuse();
    return Handed::Refused;
  }
  switch (out < 0 ? fdio::Room::Ready : fdio::await_room(out, line.size() + 1, delivery.answer_by())) {
    case fdio::Room::Ready: break;
    case fdio::Room::TimedOut: delivery.refuse(); return Handed::Refused;
    case fdio::Room::Failed: delivery.refuse(); return Handed::OutputFailed;
  }
  if (!delivery.sender_waits()) {
    delivery.refuse();
    return Handed::Refused;
  }
  if (!sink(line)) {
    delivery.refuse();
    return Handed::OutputFailed;
  }
  delivery.acknowledge();
  return Handed::Printed;
}

}  // namespace

void install_stop_handlers() {
  if (g_wake_read < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      g_wake_read = fds[0];
      g_wake_write = fds[1];
    }
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

int stop_signal() { return g_stop_signal; }

bool write_line(int fd, std::string_view line) {
  std::string text(line);
  text += '\n';
  return fdio::write_all(fd, text);
}

bool output_closed(int fd) {
  pollfd pfd{fd, 0, 0};
  if (::poll(&pfd, 1, 0) <= 0) return false;
  return (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

SpoolDrain::SpoolDrain(std::string perch_id, bool with_deferred)
    : perch_id_(std::move(perch_id)),
      with_deferred_(with_deferred),
      reader_(perch_id_, kivery::kivery_dir()),
      record_(perch_id_, kivery::kivery_dir()) {}

void SpoolDrain::mark_unmarked(bool retry_now) {
  if (unmarked_.empty()) return;
  const auto now = Clock::now();
  if (marks_failing_ && !retry_now && now < next_retry_) return;
  if (auto st = reader_.mark_delivered(unmarked_); !st) {
    if (!marks_failing_) {
      say("[kiv] cannot mark the printed messages of " + perch_id_ + " delivered: " +
          st.error().message + "; trying again, and they are not printed again");
      retry_pause_ = std::chrono::seconds(1);
    } else {
      retry_pause_ = std::min<Clock::duration>(retry_pause_ * 2, std::chrono::seconds(30));
    }
    marks_failing_ = true;
    next_retry_ = now + retry_pause_;
    return;
  }
  unmarked_.clear();
  record_.clear();
  marks_failing_ = false;
  held_back_ = false;
}

void SpoolDrain::hold_back() {
  if (held_back_) return;
  held_back_ = true;
  say("[kiv] holding back the rest of the spool of " + perch_id_ + ": " + std::to_string(unmarked_.size()) +
      " printed message(s) wait for their marks, and the print record has no room for more");
}

bool SpoolDrain::news() {
  if (!version_at_pass_) return true;
  const auto now = reader_.data_version();
  return !now || *now != *version_at_pass_;
}

SpoolPass SpoolDrain::pass(std::size_t limit, const LineSink& sink, std::chrono::milliseconds lock_wait) {
  SpoolPass pass;
  const fs::path root = kivery::kivery_dir();
  // The marker stays until the end of the pass (see below): a poll killed
  // on the way leaves it for the next reader.

  // Held from the first peek to the last mark: a hook taking this perch's
  // messages in between would hand them out a second time.
  file_lock::LockFailure why = file_lock::LockFailure::Other;
  auto lock = file_lock::FileLock::acquire(spool::take_lock_path(perch_id_, root), {lock_wait, &g_stop_signal}, &why);
  if (!lock) {
    // Said once: the loop tries again and again while it lasts.
    if (why != file_lock::LockFailure::Stopped && !said_not_locked_) {
      say("[kiv] cannot lock the spool of " + perch_id_ + ": " + lock.error().message +
          "; its stored messages wait, and are tried again");
      said_not_locked_ = true;
    }
    pass.not_locked = why;
    spool::mark_has_messages(perch_id_);
    return pass;
  }
  said_not_locked_ = false;
  // Whatever anyone else commits from here on is news to the next look.
  version_at_pass_ = reader_.data_version();
  // What was handed on and never marked, by this reader or one that died
  // (or a hook whose marks failed), is marked now, never handed on again.
  const std::size_t known = unmarked_.size();
  for (std::int64_t id : record_.noted()) unmarked_.push_back(id);
  std::sort(unmarked_.begin(), unmarked_.end());
  unmarked_.erase(std::unique(unmarked_.begin(), unmarked_.end()), unmarked_.end());
  mark_unmarked(unmarked_.size() > known);

  // Every waiting row up to the last one handed on was handed on: the rows
  // still unmarked are those, so the read starts after them.
  std::int64_t after = unmarked_.empty() ? std::numeric_limits<std::int64_t>::min() : unmarked_.back();
  bool ended_early = false;  // rows may remain behind the last one handed on
  for (bool first = true; pass.printed < limit; first = false) {
    if (g_stop_signal != 0) {
      ended_early = true;
      break;
    }
    const std::size_t want = std::min(kDrainBatch, limit - pass.printed);
    auto entries = reader_.peek_waiting(after, want, first, with_deferred_);
    if (!entries) {
      say("[kiv] cannot read the spool of " + perch_id_ + ": " + entries.error().message);
      // The marker must stay (the pass may have run without one), or nothing
      // would look at these messages again until another one is spooled.
      pass.more_waiting = true;
      spool::mark_has_messages(perch_id_);
      return pass;
    }
    if (entries->empty()) break;
    std::size_t handed = 0;
    for (const auto& entry : *entries) {
      // Between whole lines only: a stop never cuts a line short.
      if (g_stop_signal != 0) break;
      // A row goes out only when a death right after its line would not hand
      // it on again: its id can be noted in the record, or else every row in
      // hand is marked first and this one is marked right after its line.
      const bool notable = record_.has_room();
      if (!notable && !unmarked_.empty()) mark_unmarked(false);
      if (!notable && !unmarked_.empty()) {
        hold_back();
        break;
      }
      const std::string line = event::render_received(spool::drained_text(entry.from_id, entry.body));
      if (!sink(line)) {
        pass.output_failed = true;
        break;
      }
      unmarked_.push_back(entry.id);
      if (!notable || !record_.note(entry.id)) mark_unmarked(false);
      ++handed;
    }
    pass.printed += handed;
    mark_unmarked(false);
    if (handed < entries->size()) {
      ended_early = true;
      break;
    }
    after = entries->back().id;
    if (entries->size() < want) break;  // that was the last of them
  }
  if (ended_early || !unmarked_.empty()) {
    pass.more_waiting = true;
  } else if (!reader_.clear_marker_unless_waiting()) {
    // Deferred rows, rows past `limit` or spooled meanwhile (or the count
    // failed): the marker stays.
    pass.more_waiting = true;
  }
  if (pass.more_waiting) spool::mark_has_messages(perch_id_);
  return pass;
}

SpoolPass print_spool(SpoolDrain& drain, int fd, std::size_t limit) {
  return drain.pass(limit, [fd](const std::string& line) { return write_line(fd, line); });
}

SpoolPass print_spool(std::string_view perch_id, int fd, std::size_t limit) {
  SpoolDrain drain{std::string(perch_id)};
  return print_spool(drain, fd, limit);
}

Result<listener::Listener> open_perch(const setup::RecordRequest& request, bool with_spool,
                                      std::chrono::milliseconds timeout) {
  const std::string& id = request.id;
  if (auto st = setup::ensure_perch(id, with_spool); !st) return st.error();
  if (auto st = setup::write_record(id, setup::build_record(request, setup::existing_record(id))); !st) {
    return st.error();
  }
  if (auto st = fileio::write_all(kivery::ready_file(id), ""); !st) {
    return Error{"cannot create " + st.error().message};  // the error names the path
  }
  auto bound = listener::Listener::bind_with_timeout(id, timeout);
  if (!bound && reset_damaged_registry()) return listener::Listener::bind_with_timeout(id, timeout);
  return bound;
}

std::vector<std::string> handoff_argv(const std::string& exe, std::string_view perch_id, bool live,
                                      bool psyche, std::string_view session_id) {
  std::vector<std::string> argv{exe};
  for (auto& word : event::rewrite_listen_argv(perch_id, live, psyche)) argv.push_back(std::move(word));
  argv.emplace_back("--session-id");
  argv.emplace_back(session_id);
  return argv;
}

int run(const Options& o) {
  // First of all: a stop request that comes while the perch is being set up
  // must still end the loop normally.
  install_stop_handlers();
  if (!kivery::is_valid_perch_id(o.id)) {
    say(setup::invalid_perch_id_text(o.id));
    return 1;
  }
  const bool under_wrapper = env_is(handoff::UNDER_WRAPPER_ENV, "1");
  // Under a wrapper the wrapper probes a new install and its log says why
  // one is not taken; a poll of its own does both, on standard error.
  handoff::CheckOptions handoff_check;
  handoff_check.cancel = &g_stop_signal;
  handoff_check.probe = !under_wrapper;
  if (!under_wrapper) handoff_check.tell = [](const std::string& why) { say("[kiv] " + why); };
  // A successor of a hand-over does not hand over to the install it came
  // from again (a launcher script of it runs another file than bin/kiv).
  const char* origin = std::getenv(handoff::HANDOFF_CHILD_ENV);
  const std::optional<std::string> came_from_env = origin ? std::optional<std::string>(origin) : std::nullopt;
  if (came_from_env) handoff_check.came_from = handoff::origin_of(*came_from_env);
  const auto defer_due = [&] { return handoff::handoff_available(handoff_check).has_value(); };
  // A wrapper's inner poll leaves a due hand-over to its wrapper before it
  // touches anything.
  if (under_wrapper && defer_due()) {
    say(event::handoff_defer_text(o.id));
    return event::HANDOFF_DEFER_EXIT_CODE;
  }
  const bool stream = !o.once && !o.pulse_interval;
  const std::string session_id = session::resolve_session_id(o.session_id);

  // The record, then `ready`, then the listener.
  setup::RecordRequest request;
  request.id = o.id;
  request.mode = o.mode;
  if (o.psyche) {
    request.state = PerchState::Psyche;
  } else if (o.live) {
    request.state = PerchState::Live;
  }
  request.session_id = session_id;
  request.pid = PidValue::number(platform::current_pid());
  request.parent_pid = resume::find_claude_ancestor_pid();
  std::error_code cwd_ec;
  request.cwd = kivery::path_forward_slashes(fs::current_path(cwd_ec));
  const auto timeout = std::chrono::milliseconds(
      std::clamp<std::uint64_t>(o.timeout_ms, 1, std::numeric_limits<std::int32_t>::max()));
  std::optional<listener::Listener> listener;
  if (auto opened = open_perch(request, o.setup, timeout); opened) {
    listener.emplace(std::move(*opened));
  } else {
    say(opened.error().message);
    return 1;
  }

  // Held open until the end: while it is, senders' lookups find the
  // registry's WAL index in shared memory.
  registry::Held held_registry(listener->registry_dir());
  if (auto st = held_registry.open(); !st) {
    say("[kiv] cannot keep the agents registry open: " + st.error().message);
  }

  std::optional<alarm::AlarmCache> alarms;
  if (!o.psyche) alarms.emplace(alarm::alarm_path(o.id), o.id);

  const std::size_t limit = o.once ? 1 : std::numeric_limits<std::size_t>::max();
  const bool in_hand = under_wrapper && o.psyche && o.once;
  const LineSink emit = [&](const std::string& line) {
    if (in_hand) keep_in_hand(o.id, line);
    return write_line(STDOUT_FILENO, line);
  };
  // No hook serves a psyche's perch: its poll hands on the deferred
  // messages too.
  SpoolDrain spool_drain(o.id, o.psyche);
  const fs::path marker = kivery::perch_dir(o.id) / ".has-messages";
  const auto pulse_span = std::chrono::seconds(
      std::min<std::uint64_t>(o.pulse_interval.value_or(0), 100ULL * 365 * 24 * 3600));
  auto pulse_deadline = Clock::now() + pulse_span;
  auto next_handoff_check = Clock::now() + std::chrono::seconds(kHandoffCheckSeconds);
  bool printed_any = false;
  bool spool_due = true;     // the first pass runs whatever the marker says
  bool marker_ours = false;  // the marker was re-armed by our own pass
  // Whether the spool needs a pass: the marker is there, and it is not one
  // that our own last pass left while nothing changed since.
  const auto spool_waits = [&] { return file_exists(marker) && (!marker_ours || spool_drain.news()); };
  // One pass over the spool, the take lock waited for at most `lock_wait`.
  SpoolPass last{};
  auto last_pass = Clock::now();
  // Printed rows whose marks failed are marked by a pass, tried now and then.
  const auto marks_due = [&] {
    return spool_drain.unmarked() > 0 && Clock::now() - last_pass >= kMarksRetry;
  };
  const auto drain_spool = [&](std::chrono::milliseconds lock_wait) {
    last_pass = Clock::now();
    last = spool_drain.pass(limit, emit, lock_wait);
    // A lock not had is tried again at the next turn.
    spool_due = last.not_locked.has_value();
    marker_ours = last.more_waiting && !last.not_locked;
    if (last.printed > 0) {
      printed_any = true;
      pulse_deadline = Clock::now() + pulse_span;
    }
  };
  // Whether the loop ends after the last pass.
  const auto pass_ends_loop = [&] {
    return (last.printed > 0 && o.once) || last.output_failed || g_stop_signal != 0;
  };

  for (;;) {
    if (g_stop_signal != 0 || output_closed(STDOUT_FILENO)) break;

    const bool fired = fire_alarms(alarms, o.id) > 0;
    if (fired || spool_due || spool_waits() || marks_due()) {
      drain_spool(kLoopLockWait);
      if (pass_ends_loop()) break;
    }

    if (Clock::now() >= next_handoff_check) {
      next_handoff_check = Clock::now() + std::chrono::seconds(kHandoffCheckSeconds);
      if (under_wrapper && !printed_any) {
        if (defer_due()) {
          // Senders spool from now on; the record stays as it is for the
          // wrapper's successor.
          listener->disarm();
          (void)held_registry.remove_row(o.id, registry::socket_addr_text(listener->local_addr()),
                                         static_cast<std::uint32_t>(::getpid()));
          say(event::handoff_defer_text(o.id));
          return event::HANDOFF_DEFER_EXIT_CODE;
        }
      } else if (!under_wrapper && stream) {
        if (auto next = handoff::handoff_available(handoff_check)) {
          const auto args = handoff_argv(next->file.string(), o.id, o.live, o.psyche, session_id);
          std::vector<char*> argv;
          for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
          argv.push_back(nullptr);
          ::setenv(handoff::HANDOFF_CHILD_ENV, handoff::origin_text(*next).c_str(), 1);
          listener->disarm();
          // What runs is the file that was checked and probed, as it was.
          const int err = handoff::exec_install(*next, argv.data());
          // Still here: the new executable did not start. Keep serving, and
          // try it again later.
          if (came_from_env) {
            ::setenv(handoff::HANDOFF_CHILD_ENV, came_from_env->c_str(), 1);
          } else {
            ::unsetenv(handoff::HANDOFF_CHILD_ENV);
          }
          say("[kiv] hand-over of " + o.id + " to " + next->file.string() + " failed: " + std::strerror(err) +
              "; polling goes on");
          handoff::hold_back(*next);
          listener.reset();
          auto again = listener::Listener::bind_with_timeout(o.id, timeout);
          if (!again) {
            say(again.error().message);
            return 1;
          }
          listener.emplace(std::move(*again));
        }
      }
    }

    const auto next = next_alarm(alarms);
    auto deadline = event::compute_loop_deadline(o.timeout_ms, next.has_value(), next.value_or(0));
    deadline = std::min({deadline, next_handoff_check, Clock::now() + std::chrono::seconds(1)});
    if (o.pulse_interval) deadline = std::min(deadline, pulse_deadline);

    if (auto delivery = listener->receive_until(deadline, g_wake_read)) {
      // What was spooled before this message came goes out ahead of it: its
      // sender may have spooled the one before it while no poll listened.
      // The sender's marker is written once the row is stored, so one look at
      // it tells. The take lock is waited for only while the sender waits:
      // when it stays busy (a hook hands the spool out), or the pass ends the
      // loop, the message is refused, and its sender stores it behind the
      // rest.
      if (spool_waits()) {
        drain_spool(until(delivery->answer_by()));
        if (pass_ends_loop()) {
          delivery->refuse();
          break;
        }
        if (last.not_locked == file_lock::LockFailure::Busy) {
          delivery->refuse();
          continue;
        }
      }
      const Handed handed = hand_on(*delivery, STDOUT_FILENO, emit);
      if (handed == Handed::OutputFailed) break;
      if (handed == Handed::Refused) continue;
      printed_any = true;
      pulse_deadline = Clock::now() + pulse_span;
      if (o.once) return 0;
      continue;
    }
    if (o.pulse_interval && Clock::now() >= pulse_deadline) {
      (void)write_line(STDOUT_FILENO, event::pulse_trigger_line(*o.pulse_interval));
      return 0;
    }
  }
  return 0;
}

std::string_view hold_end_text(HoldEnd end) {
  switch (end) {
    case HoldEnd::Signal: return "stop signal";
    case HoldEnd::ReadyRemoved: return "ready file removed";
    case HoldEnd::Finished: break;
  }
  return "loop finished";
}

Result<HoldEnd> hold_perch(const HoldOptions& o, const HoldHooks& hooks) {
  install_stop_handlers();
  setup::RecordRequest request;
  request.id = o.id;
  request.mode = "listen";
  request.state = o.state;
  // A session of its own: these loops outlive the session that started them,
  // and that session's clean-up must not end them.
  request.session_id = kivery::generate_session_id();
  request.pid = PidValue::number(platform::current_pid());
  std::error_code cwd_ec;
  request.cwd = kivery::path_forward_slashes(fs::current_path(cwd_ec));
  const auto timeout = std::chrono::milliseconds(
      std::clamp<std::uint64_t>(o.timeout_ms, 1, std::numeric_limits<std::int32_t>::max()));
  auto opened = open_perch(request, true, timeout);
  if (!opened) return opened.error();
  listener::Listener& listener = *opened;

  const fs::path ready = kivery::ready_file(o.id);
  const fs::path marker = kivery::perch_dir(o.id) / ".has-messages";
  const LineSink sink = [&](const std::string& line) {
    hooks.on_message(line);
    return true;
  };
  SpoolDrain spool_drain(o.id);
  bool spool_due = true;
  bool marker_ours = false;
  const auto spool_waits = [&] { return file_exists(marker) && (!marker_ours || spool_drain.news()); };
  auto last_pass = Clock::now();
  const auto marks_due = [&] {
    return spool_drain.unmarked() > 0 && Clock::now() - last_pass >= kMarksRetry;
  };
  // Whether the take lock was had.
  const auto drain_spool = [&](std::chrono::milliseconds lock_wait) {
    last_pass = Clock::now();
    const SpoolPass pass = spool_drain.pass(std::numeric_limits<std::size_t>::max(), sink, lock_wait);
    spool_due = pass.not_locked.has_value();
    marker_ours = pass.more_waiting && !pass.not_locked;
    return pass.not_locked;
  };
  for (;;) {
    if (g_stop_signal != 0) return HoldEnd::Signal;
    if (!file_exists(ready)) return HoldEnd::ReadyRemoved;
    if (!hooks.keep_going()) return HoldEnd::Finished;
    if (spool_due || spool_waits() || marks_due()) drain_spool(kLoopLockWait);
    const auto deadline = Clock::now() + std::min<Clock::duration>(timeout, std::chrono::seconds(1));
    // The sender's receipt follows the handling, as a poll's follows the
    // printed line, and only while the sender waits.
    if (auto delivery = listener.receive_until(deadline, g_wake_read)) {
      // Stored messages first, as in a poll.
      if (spool_waits()) {
        const auto not_locked = drain_spool(until(delivery->answer_by()));
        if (not_locked == file_lock::LockFailure::Busy || g_stop_signal != 0) {
          delivery->refuse();
          continue;
        }
      }
      (void)hand_on(*delivery, -1, sink);
    }
  }
}

}  // namespace kiv::poll

namespace kiv::cmd {

int run_poll(const cli::Commands::Poll& cmd) {
  poll::Options o;
  o.id = cmd.id;
  o.mode = cmd.mode;
  o.setup = cmd.setup;
  o.live = cmd.live;
  o.psyche = cmd.psyche;
  o.timeout_ms = cmd.timeout;
  o.session_id = cmd.session_id;
  o.pulse_interval = cmd.pulse_interval;
  o.once = cmd.once;
  return poll::run(o);
}

}  // namespace kiv::cmd
