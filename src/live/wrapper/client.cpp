// The psyche's Claude Code session: the fresh launch of a generation, the
// resumed turns, the recovery of an unanswered pulse trigger, and the last
// invocation at a signoff.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "common/agent_ids.hpp"
#include "common/fileio.hpp"
#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/serving.hpp"
#include "common/utf8.hpp"
#include "common/win_spawn.hpp"
#include "kiv/ustr.hpp"
#include "live/context.hpp"
#include "live/git_history.hpp"
#include "live/psyche_files.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/state.hpp"

namespace kiv::live::wrapper {

namespace {

constexpr std::size_t kStderrExcerpt = 500;

// The client must never arm an echo sentinel for the psyche's own session,
// and must not pass for a session of Self's.
win_spawn::EnvPairs client_env() { return {{"KIV_ECHO_COMMUNE", "1"}}; }
std::vector<std::string> client_unset_env() { return {"KIV_SESSION_ID"}; }

fs::path client_group_file(std::string_view psyche_id) { return kivery::perch_dir(psyche_id) / CLIENT_GROUP_FILE; }

// The client-group record holds a few numbers.
constexpr std::size_t kClientGroupLimit = 4096;
// Held while the record is written or removed: the end of a run's group
// may be told on a thread of its own while the next run starts.
std::mutex g_group_record;

// The start times (clock ticks since boot) of the living processes of this
// user in process group `group` of session `session`.
std::vector<std::uint64_t> group_starts(std::int64_t group, std::int64_t session) {
  std::vector<std::uint64_t> starts;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return starts;
  while (const dirent* entry = ::readdir(proc)) {
    std::int64_t pid = 0;
    const std::string_view name = entry->d_name;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid > std::numeric_limits<pid_t>::max()) continue;
    const auto p = static_cast<pid_t>(pid);
    if (::getpgid(p) == group && ::getsid(p) == session && platform::process_answers(pid) &&
        platform::runs_as_current_user(pid)) {
      if (auto started = platform::process_start_ticks(pid)) starts.push_back(*started);
    }
  }
  ::closedir(proc);
  return starts;
}

// Why the living processes of `left`'s group cannot be taken for that run's
// (its id may have passed to another group since); none when they can.
std::optional<std::string> not_the_runs(const ClientGroup& left, const std::vector<std::uint64_t>& starts) {
  if (!left.started) return "the record has no start time of the run (an older kiv wrote it)";
  // The leader is the run's guard: its start time says it all, even as a
  // zombie. A pid is not given out again while a group bears it, so with
  // the leader gone, a process that started while the run could still go
  // on is of that run's group.
  if (auto leader = platform::process_start_ticks(left.group)) {
    if (*leader == *left.started) return std::nullopt;
    return "its leader started at tick " + std::to_string(*leader) + ", the run's guard at tick " +
           std::to_string(*left.started);
  }
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const std::uint64_t span =
      (client_timeout_secs() + win_spawn::kKillGrace.count()) * static_cast<std::uint64_t>(std::max(ticks_per_second, 1L));
  for (const std::uint64_t start : starts) {
    if (start >= *left.started && start - *left.started <= span) return std::nullopt;
  }
  return "its leader is gone and none of its processes started within the run's time after tick " +
         std::to_string(*left.started);
}

}  // namespace

std::optional<ClientGroup> parse_client_group(std::string_view text) {
  ClientGroup out;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (std::int64_t* field : {&out.group, &out.session, &out.wrapper}) {
    while (at < end && *at == ' ') ++at;
    const auto [next, ec] = std::from_chars(at, end, *field);
    // A session led from outside our pid namespace (a container's) is 0.
    const std::int64_t least = field == &out.session ? 0 : 1;
    if (ec != std::errc() || *field < least || *field > std::numeric_limits<pid_t>::max()) return std::nullopt;
    at = next;
  }
  while (at < end && *at == ' ') ++at;
  std::uint64_t started = 0;
  const auto [next, ec] = std::from_chars(at, end, started);
  if (ec == std::errc() && (next == end || *next == '\n')) out.started = started;
  return out;
}

std::optional<std::uint64_t> client_timeout_from(std::string_view text) {
  std::uint64_t secs = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || secs > 1000000000ULL) return std::nullopt;
    secs = secs * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (secs == 0) return std::nullopt;
  return secs;
}

std::uint64_t client_timeout_secs() {
  const char* v = std::getenv("KIV_CLIENT_TIMEOUT");
  if (v == nullptr || *v == '\0') return DEFAULT_CLIENT_TIMEOUT_SECS;
  return client_timeout_from(v).value_or(DEFAULT_CLIENT_TIMEOUT_SECS);
}

std::optional<std::string> WrapperState::run_client(const std::string& binary,
                                                    const std::vector<std::string>& args,
                                                    const std::string& input) {
  last_run_end = RunEnd::Failed;
  if (g_stop_signal != 0) {  // stopping: no new client run
    last_run_end = RunEnd::Stopped;
    return std::nullopt;
  }
  if (!win_spawn::find_program(binary)) {
    const char* path = std::getenv("PATH");
    log("client " + binary + " not found on PATH (" + std::string(path != nullptr ? path : "unset") + ")");
    return std::nullopt;
  }
  win_spawn::TimedRun run;
  run.cwd = kivery::psyche_dir();
  run.input = input;
  run.limit = std::chrono::seconds(client_timeout_secs());
  run.unset_env = client_unset_env();
  run.cancel = &g_stop_signal;
  run.end_with_parent = true;
  const fs::path group_file = client_group_file(psyche_id);
  run.on_start = [&](pid_t guard) {
    const std::lock_guard<std::mutex> hold(g_group_record);
    // Without its start time the record ends nothing: the group goes with
    // its guard alone.
    const auto started = platform::process_start_ticks(guard);
    const std::string text = std::to_string(guard) + " " + std::to_string(::getsid(0)) + " " +
                             std::to_string(platform::current_pid()) +
                             (started ? " " + std::to_string(*started) : std::string()) + "\n";
    if (auto st = fileio::write_all(group_file, text); !st) log("client group not recorded: " + st.error().message);
  };
  // The record goes only once its group has: until then a wrapper killed
  // with the run's guard leaves the group to the next start to end.
  run.on_group_end = [group_file](pid_t guard) {
    const std::lock_guard<std::mutex> hold(g_group_record);
    auto text = fileio::read_record(group_file, kClientGroupLimit, fileio::Say::Caller);
    if (!text) return;
    // A later run's record stays.
    if (const auto left = parse_client_group(*text); left && left->group != guard) return;
    std::error_code ec;
    fs::remove(group_file, ec);
  };
  auto done = win_spawn::spawn_capture_timed(binary, args, client_env(), run);
  if (!done) {
    log("client " + binary + " failed to start: " + done.error().message);
    return std::nullopt;
  }
  if ((done->timed_out || done->cut_off) && g_stop_signal != 0) {
    last_run_end = RunEnd::Stopped;
    log("client " + binary + " ended by stop signal " + std::to_string(g_stop_signal) + "; no answer");
    return std::nullopt;
  }
  if (done->cut_off) {
    last_run_end = RunEnd::CutOff;
    log("client " + binary + " run cut off from outside (its guard was killed); no answer");
    return std::nullopt;
  }
  if (done->timed_out) {
    log("client " + binary + " ended after its time limit of " + std::to_string(client_timeout_secs()) +
        "s; no answer");
    return std::nullopt;
  }
  if (done->exit_code == 0) last_run_end = RunEnd::Finished;
  const std::string answer(ustr::trim_ws(done->stdout_bytes));
  if (done->exit_code == 0 && !answer.empty()) return answer;
  const std::string err = utf8::to_valid(done->stderr_bytes.substr(0, kStderrExcerpt));
  log("client " + binary + " gave no answer: exit=" + std::to_string(done->exit_code) + " stderr=" + err);
  return std::nullopt;
}

std::optional<std::string> end_client_group_left_behind(std::string_view self_id) {
  const fs::path file = client_group_file(psyche_id_of(self_id));
  auto text = fileio::read_record(file, kClientGroupLimit);
  if (!text) return std::nullopt;  // no run was left (or the record cannot be read)
  const auto left = parse_client_group(*text);
  // A wrapper of the agent that still runs ends its own runs.
  if (left && serving::runs_loop(left->wrapper, serving::Loop::PsycheWrapper, self_id)) return std::nullopt;
  std::optional<std::string> ended;
  const auto starts = left ? group_starts(left->group, left->session) : std::vector<std::uint64_t>{};
  if (!starts.empty()) {
    if (auto why = not_the_runs(*left, starts)) {
      ended = "left process group " + std::to_string(left->group) + " alone, recorded for a client run of wrapper pid " +
              std::to_string(left->wrapper) + ": " + *why;
    } else {
      (void)::kill(static_cast<pid_t>(-left->group), SIGKILL);
      ended = "ended process group " + std::to_string(left->group) + " of a client run left by wrapper pid " +
              std::to_string(left->wrapper) + ", which died with the run's guard";
    }
  }
  std::error_code ec;
  fs::remove(file, ec);
  return ended;
}

void WrapperState::end_client_group_left_behind() {
  if (auto ended = wrapper::end_client_group_left_behind(self_id)) log(*ended);
}

std::optional<std::string> WrapperState::resume_with(const std::string& binary, const std::string& input) {
  if (!session_uuid.empty()) return run_client(binary, claude::resume_session_args(session_uuid), input);
  // No session yet (a first launch that failed): launch one now, the
  // standing instructions first, so that they reach the psyche.
  const std::string uuid = claude::new_session_uuid();
  log("fresh launch of session " + uuid + " (injecting psyche.md instructions)");
  std::string text = fresh_launch_text();
  if (!input.empty() && input.front() != '\n') text += '\n';
  text += input;
  auto answer = run_client(binary, claude::fresh_session_args(uuid), text);
  if (last_run_end == RunEnd::Finished) {
    session_uuid = uuid;
    log("session " + uuid + " created");
  }
  return answer;
}

std::string WrapperState::fresh_launch_text() const {
  std::string text = claude::standing_instructions(kivery::psyche_dir(), self_id, gen);
  if (auto payload = context::download_payload_for_injection(self_id)) {
    text += "\n";
    text += *payload;
  }
  return text;
}

void WrapperState::init_session(const std::optional<std::string>& first_input) {
  gen += 1;
  session_uuid.clear();
  log("init_session: fresh session gen=" + std::to_string(gen) + " (injecting psyche.md instructions)");

  PsycheStatus status{gen, session_name, agent_ids::current_iso_utc()};
  if (auto st = write_psyche_status(self_id, status); !st) {
    log("init_session: status file not written: " + st.error().message);
  }
  const std::string message = self_id + " g" + std::to_string(gen) + " start";
  {
    // The context commands rewrite and commit the same files under this
    // lock. Without it the commit waits for the next start: a stop signal
    // ends the wait at once, and so does a holder that keeps it too long.
    auto lock = context::lock_context(self_id, {file_lock::kCommandPatience, &g_stop_signal});
    if (!lock) {
      log("init_session: git commit skipped: " + lock.error().message);
    } else if (auto st = git_history::commit_context_files(self_id, message); !st) {
      log("init_session: git commit skipped: " + st.error().message);
    }
  }

  if (first_input) {
    answer_input(*first_input);
    return;
  }
  auto answer = resume_with(cli_binary, compose_passive_context());
  log(answer ? "init_session: session answered (" + std::to_string(answer->size()) + " bytes)"
             : "init_session: session gave no answer");
}

std::optional<std::string> WrapperState::resume_session_checked(const std::string& output) {
  return resume_with(cli_binary, output + compose_passive_context());
}

void WrapperState::handle_pulse_trigger_recovery(const std::string& output) {
  log("pulse trigger unanswered: recovery tier 1 (" + cli_binary + ")");
  if (auto answer = resume_with(cli_binary, output + compose_passive_context())) {
    log("recovery tier 1 answered");
    deliver_markers(output, *answer);
    return;
  }
  if (last_run_end == RunEnd::Stopped) return;
  if (cli_binary == "ccs") {
    log("recovery failed: no answer from ccs");
    return;
  }
  if (!win_spawn::find_program("ccs")) {
    log("recovery failed: ccs not on PATH for tier 2");
    return;
  }
  log("recovery tier 2 (ccs)");
  if (auto answer = resume_with("ccs", output + compose_passive_context())) {
    cli_binary = "ccs";
    log("recovery tier 2 answered: using ccs from now on");
    deliver_markers(output, *answer);
    return;
  }
  log("recovery failed: no answer from ccs");
}

bool WrapperState::final_session(const std::string& output) {
  log("signoff received: final session of gen " + std::to_string(gen));
  auto answer =
      resume_with(cli_binary, output + compose_passive_context() + claude::closing_instruction(self_id, gen));
  if (answer) deliver_markers(output, *answer);
  log(answer ? "final session answered" : "final session gave no answer");
  return true;
}

}  // namespace kiv::live::wrapper
