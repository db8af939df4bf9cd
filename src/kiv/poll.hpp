// `poll`: a perch's receive loop. It writes the perch record, marks the perch
// ready, binds the perch's listener, prints what waits in the spool, then
// prints one event line per delivery until it ends (one event with --once,
// a PULSE_TRIGGER line after a quiet --pulse-interval, a signal or a closed
// standard output in stream mode). A poll of an agent's own perch also fires
// that agent's due alarms into its spool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/spool.hpp"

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

// Writes one line (a line feed is added) to `fd` whole, continuing partial
// and interrupted writes. False when the stream is closed or broken.
bool write_line(int fd, std::string_view line);

// True when `fd` is the write end of a pipe or socket whose reader is gone.
bool output_closed(int fd);

// What one pass over the spool did.
struct SpoolPass {
  std::size_t printed = 0;
  bool output_failed = false;  // a line could not be written
  bool more_waiting = false;   // undelivered rows remain (deferred ones, or past `limit`)
};

// Prints the waiting non-deferred messages of `perch_id` in id order (at most
// `limit`) as event lines on `fd`, then marks exactly the printed ones
// delivered. The `.has-messages` marker is removed before the spool is read,
// so a message spooled meanwhile re-arms it; when rows remain afterwards the
// marker is written again. Spool errors are reported on standard error.
// A stop signal ends the pass between two lines, the printed rows marked.
SpoolPass print_spool(std::string_view perch_id, int fd, std::size_t limit);
// The same over a spool connection that the caller keeps between passes.
SpoolPass print_spool(spool::Reader& reader, std::string_view perch_id, int fd, std::size_t limit);

// The argument list (executable first) with which a stream poll hands itself
// over to `exe`: rewrite_listen_argv's words, then --session-id.
std::vector<std::string> handoff_argv(const std::string& exe, std::string_view perch_id, bool live,
                                      bool psyche, std::string_view session_id);

// The loop; returns the exit status.
int run(const Options& options);

}  // namespace kiv::poll
