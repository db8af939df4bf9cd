// Starting and ending live agents: `live start`, `live revive`, `live stop`,
// `live list`, `live list-psyches`. A live agent is Self's perch (state live),
// the psyche's perch (state psyche) and the psyche wrapper, a detached
// `_psyche-wrapper` process whose pid the wrapper pid file keeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/agent_ids.hpp"
#include "common/error.hpp"
#include "common/file_lock.hpp"
#include "common/types.hpp"

namespace kiv::live::start {

namespace fs = std::filesystem;

// Pulse period when --period is not given, in seconds.
inline constexpr std::uint64_t kDefaultPeriod = 1200;

// What a successful start did; the printed lines are made from it.
struct StartOutcome {
  std::string id;
  std::uint32_t wrapper_pid = 0;
  std::uint64_t period = 0;
  std::uint32_t gen = 0;
  std::string session_name;
  fs::path exe;  // kiv's own executable, which the wrapper runs too
  bool client_on_path = true;  // the psyche's client was found on PATH
  std::optional<std::string> archive_failure;  // why the old wrapper log stays in place
};

// One agent's start lock: `.psyche-wrapper-<id>.pid.lock` beside its pid
// file. Start, revive, fork, reboot and stop of one agent take it, so that
// the look for a running wrapper and the start of a new one are one step:
// of several starts at once exactly one starts a wrapper. The lock of agent
// `<id>-psyche` is held too: that agent's Self perch is this one's psyche
// perch, so the two never start at once.
struct AgentLock {
  std::string id;
  file_lock::FileLock lock;
  file_lock::FileLock companion_lock;
};
// Waits for the lock of agent `id` (which satisfies the agent id rule), at
// most a command's patience for each of its two lock files.
// Error: "LIVE_LOCK_FAILED:<id> (<reason, which names the lock file>)".
Result<AgentLock> lock_agent(std::string_view id);

// Moves the content of `source` to `dest_dir`/`file_name` (creating the
// directory with its parents, replacing an existing file of that name): by a
// rename, then an empty file made at `source`; by a copy, then the source
// emptied, only where the rename cannot reach (another file system). A
// missing or empty source does nothing at all. What failed comes back, and
// no partial copy is left: a failed move or copy leaves the source with its
// content; a rename whose fresh empty log could not be made has already put
// the content in the archive.
Status relocate_log_file(const fs::path& source, const fs::path& dest_dir, const std::string& file_name);

// "<id>-psyche-<H>-<MM>-<SS>" in local time at `epoch`, the hour without a
// leading zero.
std::string session_name_at(std::string_view id, std::int64_t epoch);

// "psyche-<id>-<YYYYMMDD>T<HHMMSS>Z.log" (UTC at `epoch`): the name an old
// wrapper log takes in logs/archive.
std::string archived_log_name(std::string_view id, std::int64_t epoch);

// What a start must refuse before it changes anything (a revive checks it
// before it ends the running agent):
// - a pulse period under 1 second: "INVALID_PERIOD:<id> (...)";
// - KIV_CLIENT_TIMEOUT set to anything but a whole number of seconds of at
//   least 1: "INVALID_CLIENT_TIMEOUT:<id> (...)";
// - an id that is the psyche perch of a running agent, an id whose psyche
//   perch is the Self perch of a running agent (its wrapper runs, or Self's
//   poll holds it), or the perch of a running spine or touch loop:
//   companion_text.
Status check_start(std::string_view id, std::uint64_t period);

// "COMPANION_PERCH:<id> is the ... perch of <owner> (...)": the refusal of a
// start or reboot of perch `id`, which belongs to agent or spine `owner` in
// `role` (psyche, spine or touch; live: `id` is the Self perch of agent
// `owner` and the psyche perch the start needs).
std::string companion_text(std::string_view id, PerchState role, std::string_view owner);

// Makes the locked agent live: check_start; the Self poll that still holds
// Self's perch from an earlier start is ended; Self's record (state live, pid
// "BUSY"), the psyche's record (state psyche) and `ready`, the agent-ids bump
// of `kind`, the old wrapper log moved to logs/archive, then the detached
// `_psyche-wrapper ID PERIOD GEN SESSION_NAME` (working directory: the
// current one) and its pid file. Errors: those of check_start;
// "ALREADY_LIVE:<id> (wrapper pid <n>)" when a wrapper of `id` runs;
// "LIVE_START_FAILED:<id> ..." when a record cannot be written or the wrapper
// cannot be started.
Result<StartOutcome> start_agent(const AgentLock& agent, std::uint64_t period, agent_ids::BumpKind kind);

// Ends the locked live agent, whatever of it still runs: removes the psyche's
// `ready`, ends the wrapper (only a process that is the `_psyche-wrapper` of
// the agent, with the session that kiv's detached start made for it:
// serving::end_processes), ends the loops
// that hold Self's and the psyche's perches as `stop` does, soft-stops both
// perches and removes the wrapper pid file. A serving::still_served_text
// line for each process that still serves one of the two perches; empty
// when neither is served any more.
[[nodiscard]] std::vector<std::string> stop_agent(const AgentLock& agent);

// True when the perch `id` has a record with state live, or a wrapper of
// agent `id` runs.
bool is_live_agent(std::string_view id);
// The ids of every perch with state live and of every agent whose wrapper
// runs, sorted, each once.
std::vector<std::string> live_agent_ids();

// The calling session's perch by the session-id rule: a live perch of the
// session when there is one; else, with `any_state`, any other perch of it.
// Several candidates: the first by id.
std::optional<std::string> session_perch(bool any_state);
// The error of a command that needs the session's live perch and found none.
inline constexpr const char* kNoLivePerchText =
    "NO_LIVE_PERCH: no live perch belongs to this session (give the agent ID, or run `live start ID` first)";

// "<verb>:<id> (psyche wrapper pid <n>, period <p>s)"
std::string started_line(std::string_view verb, const StartOutcome& outcome);
// "Listen (Monitor tool, persistent): <exe> poll <id> listen[ --live]"
std::string listen_line(const fs::path& exe, std::string_view id, bool live);

// One row of `live list` / `live list-psyches`.
struct AgentRow {
  std::string perch_id;  // Self's id for `live list`, the psyche's for list-psyches
  std::string self_id;
  bool self_online = false;
  bool psyche_online = false;
  std::optional<std::int64_t> wrapper_pid;
  bool wrapper_alive = false;
  std::optional<std::uint32_t> gen;
  std::string last_started;
};

// Rows for every perch with state live (`psyches` false) or psyche (true),
// and for every agent whose wrapper runs, sorted by perch id.
std::vector<AgentRow> collect_rows(bool psyches);
// The aligned table with its header line; "No live agents." when empty.
std::string render_rows(const std::vector<AgentRow>& rows, bool psyches);

}  // namespace kiv::live::start
