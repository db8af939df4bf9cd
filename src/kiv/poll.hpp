// `poll`: a perch's receive loop. It writes the perch record, marks the perch
// ready, binds the perch's listener, prints what waits in the spool, then
// prints one event line per delivery until it ends (one event with --once,
// a PULSE_TRIGGER line after a quiet --pulse-interval, a signal or a closed
// standard output in stream mode). A poll of an agent's own perch also fires
// that agent's due alarms into its spool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/listener.hpp"
#include "common/file_lock.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "kiv/setup.hpp"

namespace kiv::poll {

struct Options {
  std::string id;
  std::string mode = "listen";
  bool setup = false;
  bool live = false;
  bool psyche = false;
  std::uint64_t timeout_ms = 500;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> pulse_interval;
  bool once = false;
};

// How often a poll asks whether a newly installed executable waits for a
// hand-over.
inline constexpr int kHandoffCheckSeconds = 3;

// SIGTERM, SIGINT and SIGHUP end a receive loop normally (so that the
// listener's end runs): the handler only notes the signal. No SA_RESTART: a
// signal cuts the current wait short.
void install_stop_handlers();
// The signal that asked the loop to end; 0 while none came.
int stop_signal();

// Writes one line (a line feed is added) to `fd` whole, continuing partial
// and interrupted writes. False when the stream is closed or broken.
bool write_line(int fd, std::string_view line);

// True when `fd` is the write end of a pipe or socket whose reader is gone.
bool output_closed(int fd);

// What one pass over the spool did.
struct SpoolPass {
  std::size_t printed = 0;
  bool output_failed = false;  // a line could not be written
  bool more_waiting = false;   // undelivered rows remain (deferred, past `limit`, or whose marks wait)
  // Why the take lock was not had (nothing was read then): another process
  // held it past the wait, it is damaged, or the stop flag was set.
  std::optional<file_lock::LockFailure> not_locked;
};

// Takes one line of a spool pass; false when it could not (the pass stops
// there and the message stays undelivered).
using LineSink = std::function<bool(const std::string& line)>;

// A perch's spool as a reader that hands each message on as an event line
// takes it, over one connection kept for the reader's life. Each line goes
// out before its row is marked delivered, and the row is noted in the
// perch's print record (spool::PrintRecord) the moment its line is out; the
// marks follow per batch of rows. So a reader that dies at any moment hands
// on again at most the one line in flight, and loses none.
//
// When the marks fail (a full disk), the rows handed on stay in memory and
// in the record: they are never handed on twice, the marks are tried again
// with a growing pause, and the first failure is said once on standard
// error. No row is handed on that the record has no room for: once it is
// full, the rest waits in the spool until the marks are written (said once).
// Where the record cannot be written at all, each row is marked before the
// next one goes out.
class SpoolDrain {
 public:
  // With `with_deferred` (a psyche's perch, which no hook serves) the
  // deferred messages are handed on too, in id order with the rest.
  explicit SpoolDrain(std::string perch_id, bool with_deferred = false);

  // One pass: hands on the waiting non-deferred messages in id order (at
  // most `limit`), marking them as above. The `.has-messages` marker is
  // removed before the spool is read, so a message spooled meanwhile
  // re-arms it; when rows remain afterwards (deferred ones, rows past
  // `limit`, rows whose marks wait) the marker is written again. Spool
  // errors are reported on standard error. A stop signal ends the pass
  // between two lines. The perch's take lock is held for the whole pass; it
  // is waited for at most `lock_wait` (and no longer than the stop flag
  // allows). A lock that cannot be had is said on standard error once, not
  // again until a pass had it.
  SpoolPass pass(std::size_t limit, const LineSink& sink,
                 std::chrono::milliseconds lock_wait = file_lock::kCommandPatience);

  // Whether anyone but this reader may have changed the spool since its
  // last pass began (true when that cannot be told, or before any pass).
  // It costs the same however many rows the spool holds.
  bool news();

  // Rows handed on whose marks have not been committed yet.
  std::size_t unmarked() const { return unmarked_.size(); }

 private:
  void mark_unmarked(bool retry_now);
  void hold_back();

  std::string perch_id_;
  bool with_deferred_;
  spool::Reader reader_;
  spool::PrintRecord record_;
  std::vector<std::int64_t> unmarked_;  // ascending
  bool marks_failing_ = false;
  bool held_back_ = false;  // said that the rest of the spool waits
  std::chrono::steady_clock::time_point next_retry_{};
  std::chrono::steady_clock::duration retry_pause_{};
  bool said_not_locked_ = false;
  std::optional<std::int64_t> version_at_pass_;
};

// One pass of `drain` with each line written to `fd`.
SpoolPass print_spool(SpoolDrain& drain, int fd, std::size_t limit);
// One pass of a drain made for it.
SpoolPass print_spool(std::string_view perch_id, int fd, std::size_t limit);

// Makes the perch receive: its directory (with `with_spool` its spool.db),
// its record built from `request` over the one already there, its `ready`
// file, then its bound listener. The error says which step failed.
Result<listener::Listener> open_perch(const setup::RecordRequest& request, bool with_spool,
                                      std::chrono::milliseconds timeout);

// The argument list (executable first) with which a stream poll hands itself
// over to `exe`: rewrite_listen_argv's words, then --session-id.
std::vector<std::string> handoff_argv(const std::string& exe, std::string_view perch_id, bool live,
                                      bool psyche, std::string_view session_id);

// The loop; returns the exit status.
int run(const Options& options);

// The receive loop of kiv's own background perches (the spine and the touch
// loop): the perch is opened as a poll opens it, waiting spooled messages
// come first, then each delivery; every message reaches `on_message` as the
// event line a poll would print. The record gets a fresh session id, so that
// no Claude Code session's clean-up takes the perch for its own.
struct HoldOptions {
  std::string id;
  PerchState state = PerchState::Listener;
  std::uint64_t timeout_ms = 500;
};
struct HoldHooks {
  std::function<void(const std::string& line)> on_message;
  // Asked before every wait, at least once a second; false ends the loop.
  std::function<bool()> keep_going;
};
enum class HoldEnd {
  Signal,        // SIGTERM, SIGINT or SIGHUP
  ReadyRemoved,  // the perch was stopped (its `ready` file is gone)
  Finished,      // keep_going said so
};
// "stop signal", "ready file removed", "loop finished": for log lines.
std::string_view hold_end_text(HoldEnd end);
// Installs the stop handlers first. An error when the perch cannot be opened.
Result<HoldEnd> hold_perch(const HoldOptions& options, const HoldHooks& hooks);

}  // namespace kiv::poll
