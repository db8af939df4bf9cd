#include "live/start.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/fileio.hpp"
#include "common/id_validate.hpp"
#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/serving.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "common/win_spawn.hpp"
#include "kiv/ancestor.hpp"
#include "kiv/session.hpp"
#include "kiv/setup.hpp"
#include "kiv/stop.hpp"
#include "kiv/stop_cmd.hpp"
#include "live/boot_spine.hpp"
#include "live/psyche_files.hpp"
#include "live/wrapper/state.hpp"

namespace kiv::live::start {

namespace {

std::string format_time(std::int64_t epoch, const char* format, bool utc) {
  const std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  if (utc) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// An old log archived by a copy (only where a rename cannot reach the
// archive) is copied up to this size; a larger one stays in place.
constexpr std::uint64_t kLogArchiveLimit = std::uint64_t{1} << 30;

// A name in `dir` that no file holds yet: `name`, else "<stem>-2<ext>" ...,
// so that two starts within one second keep both old logs.
std::string free_name_in(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  if (!fs::exists(dir / name, ec)) return name;
  const fs::path p(name);
  const std::string stem = p.stem().string();
  const std::string ext = p.extension().string();
  for (int n = 2;; ++n) {
    std::string candidate = stem + "-" + std::to_string(n) + ext;
    if (!fs::exists(dir / candidate, ec)) return candidate;
  }
}

// Writes the record of one perch of the agent, the perch directory first.
Status write_agent_record(const std::string& id, PerchState state, const std::string& session_id,
                          std::optional<std::uint32_t> parent_pid, const std::string& cwd) {
  if (auto st = setup::ensure_perch(id, false); !st) return st;
  setup::RecordRequest request;
  request.id = id;
  request.mode = "listen";
  request.state = state;
  request.session_id = session_id;
  // The poll that serves the perch writes its own pid when it starts.
  request.pid = PidValue::text("BUSY");
  request.parent_pid = parent_pid;
  request.cwd = cwd;
  return setup::write_record(id, setup::build_record(request, setup::existing_record(id)));
}

// The running agent or spine whose companion perch `id` is, when it is one:
// the psyche perch of an agent whose wrapper runs or whose psyche poll holds
// it, the perch of a running spine, or the perch of a running touch loop.
std::optional<std::string> companion_refusal(std::string_view id) {
  const auto holders = serving::perch_holders(id);
  const auto held_by = [&](serving::Loop loop) {
    return std::any_of(holders.begin(), holders.end(), [&](std::int64_t pid) {
      const auto served = serving::loop_of(pid);
      return served && served->loop == loop;
    });
  };
  if (auto self = boot_spine::self_of_psyche(id)) {
    const auto record = read_perch_record(kivery::perch_dir(id));
    const bool psyche_held = record && record->state == PerchState::Psyche && !holders.empty();
    if (running_wrapper_pid(*self) || psyche_held) return companion_text(id, PerchState::Psyche, *self);
  }
  // The start would make the agent's psyche perch of the Self perch of
  // another agent that runs (its wrapper, or Self's own poll).
  const std::string psyche = psyche_id_of(id);
  if (const auto record = read_perch_record(kivery::perch_dir(psyche));
      running_wrapper_pid(psyche) ||
      (record && record->state == PerchState::Live && !serving::perch_holders(psyche).empty())) {
    return companion_text(psyche, PerchState::Live, psyche);
  }
  if (boot_spine::running_spine_pid(id) || held_by(serving::Loop::SpineWrapper)) {
    return companion_text(id, PerchState::Spine, id);
  }
  const auto spine = boot_spine::spine_of_touch(id);
  if ((spine && boot_spine::running_spine_pid(*spine)) || held_by(serving::Loop::TouchWrapper)) {
    return companion_text(id, PerchState::Touch, spine.value_or(std::string(id)));
  }
  return std::nullopt;
}

std::string online_text(bool online) { return online ? "online" : "offline"; }

// Columns separated by two blanks, each padded to its widest cell; the last
// column is not padded.
std::string render_table(const std::vector<std::vector<std::string>>& table) {
  std::vector<std::size_t> width;
  for (const auto& row : table) {
    if (width.size() < row.size()) width.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string out;
  for (const auto& row : table) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

Status relocate_log_file(const fs::path& source, const fs::path& dest_dir, const std::string& file_name) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) return Error{source.string() + ": not a regular file"};
  if (st.st_size == 0) return {};
  if (auto failed = kivery::make_private_dirs(dest_dir)) return Error{dest_dir.string() + ": " + failed.message()};
  const fs::path target = dest_dir / file_name;
  // A rename moves a log of any size at once and takes no room; a copy is
  // only for an archive on another file system.
  if (::rename(source.c_str(), target.c_str()) != 0) {
    if (errno != EXDEV) return Error{target.string() + ": " + std::strerror(errno)};
    if (auto st = fileio::copy_fresh(source, target, kLogArchiveLimit); !st) return st;
  }
  // The log stays where the wrapper writes it, empty.
  return fileio::write_all(source, "");
}

std::string session_name_at(std::string_view id, std::int64_t epoch) {
  const std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "-psyche-%d-%02d-%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(id) + buf;
}

std::string archived_log_name(std::string_view id, std::int64_t epoch) {
  return "psyche-" + std::string(id) + "-" + format_time(epoch, "%Y%m%dT%H%M%SZ", true) + ".log";
}

Result<AgentLock> lock_agent(std::string_view id) {
  const auto take = [&](std::string_view agent) -> Result<file_lock::FileLock> {
    const fs::path lock_file = file_lock::sibling_lock_path(psyche_wrapper_pid_file(agent));
    auto lock = file_lock::FileLock::acquire(lock_file, {file_lock::kCommandPatience});
    if (!lock) {
      return Error{"LIVE_LOCK_FAILED:" + std::string(id) + " (" + lock.error().message + ")"};
    }
    return lock;
  };
  // Always the agent first, then the longer id: no two holders wait on
  // each other.
  auto own = take(id);
  if (!own) return own.error();
  auto companion = take(psyche_id_of(id));
  if (!companion) return companion.error();
  return AgentLock{std::string(id), std::move(*own), std::move(*companion)};
}

std::string companion_text(std::string_view id, PerchState role, std::string_view owner) {
  const std::string o(owner);
  std::string text = "COMPANION_PERCH:" + std::string(id);
  switch (role) {
    case PerchState::Psyche:
      return text + " is the psyche perch of agent " + o + " (use `live revive " + o + "` or `live stop " + o +
             "`)";
    case PerchState::Live:
      return text + " is the Self perch of agent " + o + "; agent " + boot_spine::self_of_psyche(id).value_or("") +
             " would take it as its psyche perch (use `live stop " + o + "` first)";
    case PerchState::Touch:
      text += " is the touch perch of spine " + o;
      break;
    default:
      text += " is the perch of spine " + o;
      break;
  }
  return text + " (use `kiv stop " + o + "`, then `live boot-spine " + o + "`)";
}

Status check_start(std::string_view id_view, std::uint64_t period) {
  const std::string id(id_view);
  // A zero period would wake the psyche's client again and again without pause.
  if (period == 0) return Error{"INVALID_PERIOD:" + id + " (the pulse period must be at least 1 second)"};
  // The wrapper would read a value it cannot use as its default of 600 s.
  if (const char* timeout = std::getenv("KIV_CLIENT_TIMEOUT");
      timeout != nullptr && *timeout != '\0' && !wrapper::client_timeout_from(timeout)) {
    return Error{"INVALID_CLIENT_TIMEOUT:" + id + " (KIV_CLIENT_TIMEOUT='" + std::string(timeout) +
                 "' is no whole number of seconds of at least 1; unset it for the default of " +
                 std::to_string(wrapper::DEFAULT_CLIENT_TIMEOUT_SECS) + ")"};
  }
  if (auto refusal = companion_refusal(id)) return Error{*refusal};
  return {};
}

Result<StartOutcome> start_agent(const AgentLock& agent, std::uint64_t period, agent_ids::BumpKind kind) {
  const std::string& id = agent.id;
  if (auto st = check_start(id, period); !st) return st.error();
  if (auto running = running_wrapper_pid(id)) {
    return Error{"ALREADY_LIVE:" + id + " (wrapper pid " + std::to_string(*running) + ")"};
  }
  const std::string psyche = psyche_id_of(id);
  // Polls left from an earlier start (Self's, or the inner poll of a wrapper
  // that died) would keep listening unseen: the records written below no
  // longer name them.
  (void)serving::end_perch_servers(std::vector<std::string>{id, psyche}, serving::Ending::TermThenKill);
  const std::string session_id = session::resolve_session_id(std::nullopt);
  std::error_code cwd_ec;
  const std::string cwd = kivery::path_forward_slashes(fs::current_path(cwd_ec));
  auto failed = [&](const std::string& why) { return Error{"LIVE_START_FAILED:" + id + " " + why}; };

  if (auto st = write_agent_record(id, PerchState::Live, session_id, resume::find_claude_ancestor_pid(), cwd);
      !st) {
    return failed("cannot write Self's perch record: " + st.error().message);
  }
  if (auto st = write_agent_record(psyche, PerchState::Psyche, session_id, std::nullopt, cwd); !st) {
    return failed("cannot write the psyche's perch record: " + st.error().message);
  }
  if (auto st = fileio::write_all(kivery::ready_file(psyche), ""); !st) {
    return failed("cannot create " + kivery::ready_file(psyche).string() + ": " + st.error().message);
  }
  agent_ids::bump(agent_ids::AGENT_IDS_RELATIVE_PATH, id, kind);

  const std::int64_t now = time::now_epoch();
  const fs::path archive = kivery::log_archive_dir();
  StartOutcome outcome;
  if (auto st = relocate_log_file(wrapper_log_file(id), archive, free_name_in(archive, archived_log_name(id, now)));
      !st) {
    outcome.archive_failure = st.error().message;
  }
  outcome.id = id;
  outcome.period = period;
  outcome.gen = read_psyche_status(id).value_or(PsycheStatus{}).generation;
  outcome.session_name = session_name_at(id, now);
  outcome.exe = platform::current_exe();
  outcome.client_on_path = win_spawn::find_program(wrapper::DEFAULT_CLIENT).has_value();
  if (outcome.exe.empty()) {
    stop::soft_stop_perch(kivery::perch_dir(psyche));
    return failed("cannot find kiv's own executable to start the psyche wrapper");
  }
  const std::vector<std::string> args{"_psyche-wrapper", id, std::to_string(period), std::to_string(outcome.gen),
                                      outcome.session_name};
  auto pid = win_spawn::spawn_detached_no_inherit(outcome.exe, args, {});
  if (!pid) {
    // Without a wrapper the psyche must not look up to senders.
    stop::soft_stop_perch(kivery::perch_dir(psyche));
    return failed("cannot start the psyche wrapper: " + pid.error().message);
  }
  outcome.wrapper_pid = *pid;
  // The pid file only serves as a hint for stop and the touch loop; a
  // wrapper that runs without it is still a started agent.
  (void)write_wrapper_pid(id, *pid);
  return outcome;
}

std::vector<std::string> stop_agent(const AgentLock& agent) {
  const std::string& id = agent.id;
  const std::string psyche = psyche_id_of(id);
  std::error_code ec;
  fs::remove(kivery::ready_file(psyche), ec);
  const auto wrappers = running_wrapper_pids(id);
  serving::end_processes(wrappers, serving::Ending::TermThenKill);
  if (auto said = wrapper::end_client_group_left_behind(id)) append_log(wrapper_log_file(id), *said);
  const std::vector<std::string> perches{id, psyche};
  // The agent's wrappers were ended above. What shows as one of them now is
  // the guard of a client run cut off with its wrapper: it ends the run's
  // group itself, and signalled alone it would leave that group behind.
  auto loops = serving::running_loops();
  std::erase_if(loops, [&](const auto& loop) {
    return loop.second.loop == serving::Loop::PsycheWrapper && loop.second.id == id;
  });
  const auto left = stop::stop_perches(perches, loops);
  fs::remove(psyche_wrapper_pid_file(id), ec);
  std::vector<std::string> still_served;
  for (std::size_t i = 0; i < perches.size(); ++i) {
    for (const auto& l : left[i]) still_served.push_back(serving::still_served_text(perches[i], l));
  }
  return still_served;
}

bool is_live_agent(std::string_view id) {
  auto record = read_perch_record(kivery::perch_dir(id));
  return (record && record->state == PerchState::Live) || running_wrapper_pid(id).has_value();
}

std::vector<std::string> live_agent_ids() {
  std::vector<std::string> ids = agents_with_running_wrappers();
  for (auto& [id, record] : kivery::enumerate_perches()) {
    if (record.state == PerchState::Live) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::optional<std::string> session_perch(bool any_state) {
  const std::string session_id = session::resolve_session_id(std::nullopt);
  std::optional<std::string> live;
  std::optional<std::string> other;
  for (auto& [id, record] : kivery::enumerate_perches()) {
    if (record.session_id != session_id) continue;
    auto& slot = record.state == PerchState::Live ? live : other;
    if (!slot || id < *slot) slot = id;
  }
  if (live) return live;
  if (any_state) return other;
  return std::nullopt;
}

std::string started_line(std::string_view verb, const StartOutcome& outcome) {
  return std::string(verb) + ":" + outcome.id + " (psyche wrapper pid " + std::to_string(outcome.wrapper_pid) +
         ", period " + std::to_string(outcome.period) + "s)";
}

std::string listen_line(const fs::path& exe, std::string_view id, bool live) {
  return "Listen (Monitor tool, persistent): " + exe.string() + " poll " + std::string(id) + " listen" +
         (live ? " --live" : "");
}

std::vector<AgentRow> collect_rows(bool psyches) {
  const PerchState wanted = psyches ? PerchState::Psyche : PerchState::Live;
  // One look at the running processes serves every row.
  const auto wrappers = serving::running_loops(serving::Loop::PsycheWrapper);
  std::vector<AgentRow> rows;
  const auto add_row = [&](const std::string& perch_id, const std::string& self_id) {
    AgentRow row;
    row.perch_id = perch_id;
    row.self_id = self_id;
    const std::string psyche = psyches ? perch_id : psyche_id_of(self_id);
    row.self_online = kivery::is_perch_online(self_id);
    // The wrapper its pid file names, else any that runs for the agent.
    row.wrapper_pid = read_wrapper_pid(self_id);
    const auto runs = [&](std::int64_t pid) {
      return std::any_of(wrappers.begin(), wrappers.end(),
                         [&](const auto& w) { return w.first == pid && w.second.id == self_id; });
    };
    row.wrapper_alive = row.wrapper_pid && runs(*row.wrapper_pid);
    for (auto it = wrappers.begin(); !row.wrapper_alive && it != wrappers.end(); ++it) {
      if (it->second.id != self_id) continue;
      row.wrapper_pid = it->first;
      row.wrapper_alive = true;
    }
    // Only its wrapper serves a psyche: with the wrapper dead (killed
    // outright, no clean-up) its `ready` file and "BUSY" record lie.
    row.psyche_online = row.wrapper_alive && kivery::is_perch_online(psyche);
    if (auto status = read_psyche_status(self_id)) {
      row.gen = status->generation;
      row.last_started = status->last_started;
    }
    rows.push_back(std::move(row));
  };
  for (auto& [id, record] : kivery::enumerate_perches()) {
    if (record.state != wanted) continue;
    add_row(id, psyches ? boot_spine::self_of_psyche(id).value_or(id) : id);
  }
  // A running wrapper shows even when its agent's record says otherwise.
  for (const auto& [pid, served] : wrappers) {
    // The id is captured by its own name: clang before 16 cannot capture a
    // structured binding.
    const bool shown = std::any_of(rows.begin(), rows.end(),
                                   [&wanted = served.id](const AgentRow& r) { return r.self_id == wanted; });
    if (!shown && id_validate::validate_agent_id(served.id)) {
      add_row(psyches ? psyche_id_of(served.id) : served.id, served.id);
    }
  }
  std::sort(rows.begin(), rows.end(), [](const AgentRow& a, const AgentRow& b) { return a.perch_id < b.perch_id; });
  return rows;
}

std::string render_rows(const std::vector<AgentRow>& rows, bool psyches) {
  if (rows.empty()) return "No live agents.\n";
  std::vector<std::vector<std::string>> table;
  if (psyches) {
    table.push_back({"PSYCHE", "SELF", "ONLINE", "WRAPPER", "GEN", "LAST_STARTED"});
  } else {
    table.push_back({"ID", "SELF", "PSYCHE", "WRAPPER", "GEN", "LAST_STARTED"});
  }
  for (const auto& r : rows) {
    const std::string wrapper =
        r.wrapper_pid ? std::to_string(*r.wrapper_pid) + (r.wrapper_alive ? " (alive)" : " (dead)") : "-";
    const std::string gen = r.gen ? std::to_string(*r.gen) : "-";
    const std::string started = r.last_started.empty() ? "-" : r.last_started;
    if (psyches) {
      table.push_back({r.perch_id, r.self_id, online_text(r.psyche_online), wrapper, gen, started});
    } else {
      table.push_back({r.perch_id, online_text(r.self_online), online_text(r.psyche_online), wrapper, gen, started});
    }
  }
  return render_table(table);
}

}  // namespace kiv::live::start
