#include "kiv/working.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <tuple>

#include "common/fdio.hpp"
#include "common/file_lock.hpp"
#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/serving.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "kiv/ancestor.hpp"
#include "kiv/handlers.hpp"
#include "kiv/hooks.hpp"

namespace kiv::working {

namespace {

// Every perch directory of `kivery` with a readable record, in listing order.
template <typename Fn>
void for_each_record(const fs::path& kivery, Fn&& fn) {
  std::error_code ec;
  fs::directory_iterator it(kivery, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!kivery::is_valid_perch_id(name) || !utf8::is_valid(name)) continue;
    if (!kivery::is_private_perch_dir(it->path())) continue;
    auto rec = read_perch_record(it->path());
    if (!rec) continue;
    fn(name, *rec);
  }
}

// Whether `rec` is that of a working perch of subagent `agent_id` of
// session `session_id`.
bool of_agent(const InfoJson& rec, std::string_view session_id, std::string_view agent_id) {
  return rec.state == PerchState::Working && rec.session_id == session_id && rec.agent_id &&
         *rec.agent_id == agent_id;
}

bool file_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> owner_perch(const fs::path& kivery, std::string_view session_id) {
  std::vector<std::pair<bool, std::string>> found;  // (offline, id)
  for_each_record(kivery, [&](const std::string& id, const InfoJson& rec) {
    if (rec.session_id != session_id) return;
    if (rec.state != PerchState::Listener && rec.state != PerchState::Capsule &&
        rec.state != PerchState::Live) {
      return;
    }
    if (kivery::is_worker_perch(id)) return;
    found.emplace_back(!kivery::is_perch_online(id), id);
  });
  if (found.empty()) return std::nullopt;
  std::sort(found.begin(), found.end());
  return found.front().second;
}

std::vector<std::string> perches_of_agent(const fs::path& kivery, std::string_view session_id,
                                          std::string_view agent_id) {
  std::vector<std::string> ids;
  for_each_record(kivery, [&](const std::string& id, const InfoJson& rec) {
    if (of_agent(rec, session_id, agent_id)) ids.push_back(id);
  });
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<std::uint64_t> worker_number(std::string_view perch_id, std::string_view parent) {
  if (perch_id.size() <= parent.size() + 2 || perch_id.substr(0, parent.size()) != parent ||
      perch_id.substr(parent.size(), 2) != "-w") {
    return std::nullopt;
  }
  const auto digits = perch_id.substr(parent.size() + 2);
  if (digits.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

Result<Started> start_working_perch(const fs::path& kivery, const HookInput& in,
                                    std::optional<std::uint32_t> claude_pid) {
  if (in.session_id.empty()) return Error{"the hook input has no session_id"};
  if (!in.agent_id || in.agent_id->empty() || in.agent_id->size() > kMaxAgentIdLen) {
    return Error{"the hook input has no usable agent_id"};
  }
  const std::string& agent_id = *in.agent_id;

  // A repeated start of the same subagent keeps its perch.
  if (const auto mine = perches_of_agent(kivery, in.session_id, agent_id); !mine.empty()) {
    auto rec = read_perch_record(kivery / mine.front());
    return Started{mine.front(), rec && rec->parent_id ? *rec->parent_id : std::string(), false};
  }

  const auto owner = owner_perch(kivery, in.session_id);
  if (!owner) return Error{"session " + in.session_id + " has no perch"};

  constexpr std::uint64_t kMaxWorkers = 100000;
  for (std::uint64_t n = 1; n <= kMaxWorkers; ++n) {
    const std::string id = *owner + "-w" + std::to_string(n);
    const fs::path dir = kivery / id;
    // mkdir is the claim: of two subagents that pick the same number, one
    // gets EEXIST and moves on.
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return Error{dir.string() + ": " + std::strerror(errno)};
    }
    InfoJson rec;
    rec.kiv_id = id;
    rec.started = time::now_pacific();
    rec.mode = "working";
    rec.pid = PidValue::text("BUSY");
    rec.session_id = in.session_id;
    rec.state = PerchState::Working;
    rec.parent_pid = claude_pid;
    rec.parent_id = *owner;
    rec.agent_id = agent_id;
    if (!in.cwd.empty()) rec.cwd = in.cwd;
    if (auto st = kivery::atomic_write_string(dir / "info.json", rec.serialize()); !st) {
      (void)kivery::remove_perch_dir(dir);
      return st.error();
    }
    return Started{id, *owner, true};
  }
  return Error{"no free working perch number for " + *owner};
}

bool remove_working_perch(const fs::path& kivery, const std::string& id, const std::optional<std::string>& owner) {
  const bool to_owner = owner && kivery::is_valid_perch_id(*owner) && *owner != id;
  std::error_code ec;
  auto aside = kivery::RemovedPerch::move_aside(kivery / id, true, ec);
  if (!aside) return ec == std::errc::no_such_file_or_directory;
  // Away from its name, the spool takes no new message; those of senders
  // that opened it before are in once they are settled. Its messages go to
  // its owner; without one, a perch with anything waiting stays.
  bool emptied = false;
  try {
    if (!file_exists(aside->root() / id / "spool.db")) {
      emptied = true;
    } else if (to_owner) {
      emptied = spool::settle_senders(id, aside->root()) &&
                spool::move_waiting(id, aside->root(), *owner, kivery, {file_lock::kHookPatience}).ok();
    } else {
      // A spool that is no database holds no message anybody could take.
      (void)spool::settle_senders(id, aside->root());
      const auto holds = spool::holds_messages(id, aside->root());
      emptied = !holds || !*holds;
    }
  } catch (...) {
    (void)aside->put_back();
    throw;
  }
  if (emptied) {
    (void)aside->remove();
    return true;
  }
  // Back where it was, with what still waits in it; where its name was
  // taken meanwhile, what waits goes into the perch there.
  (void)aside->put_back();
  return false;
}

std::vector<std::string> stop_working_perches(const fs::path& kivery, const HookInput& in) {
  std::vector<std::string> removed;
  if (in.session_id.empty() || !in.agent_id || in.agent_id->empty()) return removed;
  // A perch whose stop was cut short while its messages moved is back in
  // its place first.
  kivery::sweep_removed(kivery);
  // Each with its owner as listed: a stop beside this one may take the
  // record away before this one reads it again.
  std::vector<std::pair<std::string, std::optional<std::string>>> mine;
  for_each_record(kivery, [&](const std::string& id, const InfoJson& rec) {
    if (of_agent(rec, in.session_id, *in.agent_id)) mine.emplace_back(id, rec.parent_id);
  });
  std::sort(mine.begin(), mine.end());
  for (const auto& [id, listed_owner] : mine) {
    auto rec = read_perch_record(kivery / id);
    if (rec && !of_agent(*rec, in.session_id, *in.agent_id)) continue;  // another perch took the name meanwhile
    if (rec) {
      // A stale record may name a reused pid: end only a process that
      // serves this perch, and never the hook itself.
      if (auto pid = rec->pid.as_number(); pid && serving::serves_perch(*pid, id)) {
        platform::terminate_process(*pid);
      }
    }
    if (remove_working_perch(kivery, id, rec ? rec->parent_id : listed_owner)) removed.push_back(id);
  }
  return removed;
}

std::vector<std::pair<std::string, InfoJson>> list_working(const fs::path& kivery,
                                                           const std::optional<std::string>& parent) {
  std::vector<std::pair<std::string, InfoJson>> out;
  for_each_record(kivery, [&](const std::string& id, const InfoJson& rec) {
    if (rec.state != PerchState::Working) return;
    if (parent && (!rec.parent_id || *rec.parent_id != *parent)) return;
    out.emplace_back(id, rec);
  });
  // By parent, then by number (p-w2 before p-w10), then by id.
  const auto key = [](const std::pair<std::string, InfoJson>& e) {
    const std::string parent_id = e.second.parent_id.value_or("");
    const auto n = worker_number(e.first, parent_id);
    return std::make_tuple(parent_id, n.value_or(UINT64_MAX), e.first);
  };
  std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  return out;
}

std::string working_line(const std::string& id, const InfoJson& rec) {
  std::string line = id;
  line += "  parent=" + rec.parent_id.value_or("-");
  line += "  agent=" + rec.agent_id.value_or("-");
  line += "  started " + rec.started;
  return line;
}

std::string start_context(const Started& started) {
  std::string text = "<kiv-working-perch id=\"" + started.perch_id + "\" parent=\"" +
                     started.parent_id + "\">\n";
  text += "You run as the kiv working perch \"" + started.perch_id + "\" of \"" +
          started.parent_id + "\".\n";
  text += "- Send messages: $KIV send <target> " + started.perch_id + "\n";
  text += "- Messages for you arrive as <kiv_messages> XML (PreToolUse hook).\n";
  text += "</kiv-working-perch>";
  return text;
}

int run_subagent_start(int in_fd, int out_fd) {
  try {
    const auto in = hooks::read_hook_input(in_fd);
    if (!in) return 0;
    const auto kivery = kivery::existing_kivery_dir();
    if (!kivery) return 0;
    auto started = start_working_perch(*kivery, *in, resume::find_claude_ancestor_pid());
    if (!started) return 0;
    const std::string out = hooks::hook_output("SubagentStart", start_context(*started));
    std::string_view rest = out;
    while (!rest.empty()) {
      const ssize_t n = ::write(out_fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  } catch (...) {
    // A subagent starts whatever happens here.
  }
  return 0;
}

int run_subagent_stop(int in_fd) {
  try {
    const auto in = hooks::read_hook_input(in_fd);
    if (!in) return 0;
    const auto kivery = kivery::existing_kivery_dir();
    if (!kivery) return 0;
    (void)stop_working_perches(*kivery, *in);
  } catch (...) {
  }
  return 0;
}

int run_list_working(const std::optional<std::string>& self_id, std::ostream& out) {
  const auto kivery = kivery::existing_kivery_dir();
  std::vector<std::pair<std::string, InfoJson>> perches;
  if (kivery) perches = list_working(*kivery, self_id);
  if (perches.empty()) {
    out << (self_id ? "No working perches of " + *self_id : std::string("No working perches"))
        << "\n";
  }
  for (const auto& [id, rec] : perches) out << working_line(id, rec) << "\n";
  out.flush();
  return 0;
}

}  // namespace kiv::working

namespace kiv::cmd {

int run_hook_subagent_start(const cli::Commands::HookSubagentStart&) {
  return working::run_subagent_start(STDIN_FILENO, STDOUT_FILENO);
}

int run_hook_subagent_stop(const cli::Commands::HookSubagentStop&) {
  return working::run_subagent_stop(STDIN_FILENO);
}

int run_list_working(const cli::Commands::ListWorking& cmd) {
  fdio::FdOStream out(STDOUT_FILENO);
  return working::run_list_working(cmd.self_id, out);
}

}  // namespace kiv::cmd
