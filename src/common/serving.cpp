#include "common/serving.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <thread>

#include "common/error.hpp"
#include "common/exe_mark.hpp"
#include "common/kivery.hpp"
#include "common/listener.hpp"
#include "common/platform/process.hpp"
#include "common/registry.hpp"
#include "common/types.hpp"

namespace kiv::serving {

namespace fs = std::filesystem;

namespace {

// Each loop's command word, and which of its positionals names what it serves.
struct LoopForm {
  std::string_view word;
  Loop loop;
  std::size_t id_at;
};

constexpr LoopForm kLoopForms[] = {
    {"poll", Loop::Poll, 0},
    {"_psyche-wrapper", Loop::PsycheWrapper, 0},
    {"_spine-wrapper", Loop::SpineWrapper, 0},
    {"_touch-wrapper", Loop::TouchWrapper, 1},
};

constexpr std::array<std::string_view, 3> kPollValueOptions = {"--timeout", "--session-id", "--pulse-interval"};

bool takes_value(std::string_view option, Loop loop) {
  if (loop != Loop::Poll) return false;
  for (auto name : kPollValueOptions) {
    if (option == name) return true;
  }
  return false;
}

// The n-th positional after the command word: options (and the values of
// those that take one) are passed over until "--", after which every
// argument is positional.
std::optional<std::string_view> positional(std::span<const std::string> rest, Loop loop, std::size_t n) {
  bool options_end = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (!options_end && a == "--") {
      options_end = true;
      continue;
    }
    if (!options_end && a.size() > 1 && a[0] == '-') {
      if (a.find('=') == std::string::npos && takes_value(a, loop)) ++i;
      continue;
    }
    if (n == 0) return a;
    --n;
  }
  return std::nullopt;
}

bool single_process_pid(std::int64_t pid) { return pid >= 1 && pid <= INT_MAX; }

// True when the executable that process `pid` runs carries kiv's mark.
bool runs_kiv(std::int64_t pid) { return exe_mark::carries_mark("/proc/" + std::to_string(pid) + "/exe"); }

// The device and inode of the directory at `path` (followed through links),
// which name it however it is spelled; none when it cannot be examined.
std::optional<std::pair<dev_t, ino_t>> identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// The data home that process `pid` uses, read from the environment it
// started with; a relative one is taken from its working directory.
std::optional<fs::path> data_home_of(std::int64_t pid) {
  const auto entries = platform::process_environ(pid);
  if (!entries) return std::nullopt;
  auto home = kivery::data_home_in([&entries](const char* name) -> const char* {
    const std::string_view wanted = name;
    // The first entry of a name is the one its own lookup finds.
    for (const auto& entry : *entries) {
      if (entry.size() > wanted.size() && entry.starts_with(wanted) && entry[wanted.size()] == '=') {
        return entry.c_str() + wanted.size() + 1;
      }
    }
    return nullptr;
  });
  if (home && home->is_relative()) home = fs::path("/proc") / std::to_string(pid) / "cwd" / *home;
  return home;
}

// This home's registry row for `perch_id`; none without a kivery
// directory or a row.
std::optional<registry::Listener> registry_row(std::string_view perch_id) {
  const auto kivery_dir = kivery::existing_kivery_dir();
  if (!kivery_dir) return std::nullopt;
  return registry::lookup_listener(perch_id, *kivery_dir);
}

// The process that registry row `row` names, while that process answers
// and holds the listener there: where a sender would deliver the perch's
// messages.
std::optional<std::int64_t> answering_listener(const std::optional<registry::Listener>& row) {
  if (!row || !platform::process_answers(row->pid)) return std::nullopt;
  // Read as a sender reads it: a row in either form leads senders there.
  const auto addr = registry::parse_socket_address(row->address);
  if (!addr || listener::check_listener(addr->get(), row->pid) != listener::ListenerCheck::Ours) {
    return std::nullopt;
  }
  return row->pid;
}

std::optional<std::int64_t> registered_listener(std::string_view perch_id) {
  return answering_listener(registry_row(perch_id));
}

// Whether the process runs a loop of this data home (see judge_loop); why
// not when it does not.
Status serves_this_home(std::int64_t pid, const Served& served) {
  try {
    const auto own = identity_of(kivery::zem_home_path());
    if (!own) return Error{"this command's data home cannot be examined"};
    // The home its environment names decides, whenever it is there.
    const auto theirs = data_home_of(pid);
    if (const auto found = theirs ? identity_of(*theirs) : std::nullopt) {
      if (found == own) return {};
      return Error{"it serves the data home " + theirs->string() + ", not this one"};
    }
    // Its home is gone (moved since it started), but this home's registry
    // may still send the perch's messages to it.
    const std::string named = theirs ? "the data home it names (" + theirs->string() + ") is gone"
                                     : "its environment names no data home";
    if (served.loop == Loop::PsycheWrapper) return Error{named};
    if (registered_listener(served.id) != pid) return Error{named + " and this home's registry does not name it"};
    return {};
  } catch (const FatalError&) {
    // No data home of our own, or an unsafe one: nothing of it to end.
    return Error{"this command's data home cannot be used"};
  }
}

// Waits until `deadline` at most for every process of `pids` to be gone;
// those that still run then.
std::vector<std::int64_t> wait_gone(std::span<const std::int64_t> pids,
                                    std::chrono::steady_clock::time_point deadline) {
  std::vector<std::int64_t> running(pids.begin(), pids.end());
  for (;;) {
    std::erase_if(running, [](std::int64_t pid) { return !platform::process_answers(pid); });
    if (running.empty() || std::chrono::steady_clock::now() >= deadline) return running;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Every process that loop_of() takes for a loop that `wanted` accepts, with
// what it serves, by process id. The arguments are read first: most
// processes are passed over after that one read.
template <typename Wanted>
std::vector<std::pair<std::int64_t, Served>> running_where(Wanted wanted) {
  std::vector<std::pair<std::int64_t, Served>> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    std::int64_t pid = 0;
    const std::string_view name = entry->d_name;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    const auto args = platform::process_args(pid);
    if (args.size() < 2) continue;
    if (const auto by_args = loop_of_args(std::span(args).subspan(1)); !by_args || !wanted(*by_args)) continue;
    if (auto served = loop_of(pid); served && wanted(*served)) found.emplace_back(pid, std::move(*served));
  }
  ::closedir(proc);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return found;
}

bool holds_perch(const Served& served, std::string_view perch_id) {
  return served.loop != Loop::PsycheWrapper && served.id == perch_id;
}

// The loops of `table` that serve perch `perch_id` (perch_served).
std::vector<std::int64_t> perch_servers_in(std::string_view perch_id, const LoopTable& table) {
  std::vector<std::int64_t> servers;
  for (const auto& [pid, served] : table) {
    if (perch_served(served) == perch_id) servers.push_back(pid);
  }
  return servers;
}

}  // namespace

std::span<const std::string_view> poll_value_options() { return kPollValueOptions; }

std::string psyche_perch_of(std::string_view self_id) { return std::string(self_id) + "-psyche"; }

std::string perch_served(const Served& served) {
  return served.loop == Loop::PsycheWrapper ? psyche_perch_of(served.id) : served.id;
}

std::optional<Served> loop_of_args(std::span<const std::string> args) {
  if (args.empty()) return std::nullopt;
  for (const auto& form : kLoopForms) {
    if (args[0] != form.word) continue;
    auto id = positional(args.subspan(1), form.loop, form.id_at);
    if (!id) return std::nullopt;
    return Served{form.loop, std::string(*id)};
  }
  return std::nullopt;
}

Result<Served> judge_loop(std::int64_t pid) {
  if (!single_process_pid(pid) || !platform::process_answers(pid)) return Error{"it has ended"};
  if (pid == platform::current_pid()) return Error{"it is this command itself"};
  if (!platform::runs_as_current_user(pid)) return Error{"it runs as another user"};
  const auto args = platform::process_args(pid);
  auto served = args.empty() ? std::nullopt : loop_of_args(std::span(args).subspan(1));
  if (!served) return Error{"its arguments are no kiv loop's"};
  // A child that a loop forked and that runs no program of its own (the
  // guard of a wrapper's client run, or a child between fork and exec)
  // shows its parent's command line: it is part of that loop, not the loop.
  // Only a parent that is itself a kiv loop of ours counts: a launcher that
  // merely shows kiv's command line is no loop to stand for its child.
  if (const auto parent = platform::parent_pid_of(static_cast<std::uint32_t>(pid));
      parent && *parent > 1 && platform::process_args(*parent) == args && judge_loop(*parent)) {
    return Error{"it is a part of kiv loop " + std::to_string(*parent)};
  }
  if (!runs_kiv(pid)) return Error{"its executable is no kiv build (it carries no kiv mark)"};
  if (auto home = serves_this_home(pid, *served); !home) return home.error();
  return std::move(*served);
}

std::optional<Served> loop_of(std::int64_t pid) {
  auto judged = judge_loop(pid);
  if (!judged) return std::nullopt;
  return std::move(*judged);
}

std::vector<std::pair<std::int64_t, Served>> running_loops(Loop loop) {
  return running_where([loop](const Served& served) { return served.loop == loop; });
}

LoopTable running_loops() {
  return running_where([](const Served&) { return true; });
}

std::vector<std::string> perches_served(const LoopTable& table) {
  std::vector<std::string> ids;
  for (const auto& [pid, served] : table) ids.push_back(perch_served(served));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool runs_loop(std::int64_t pid, Loop loop, std::string_view id) {
  const auto served = loop_of(pid);
  return served && served->loop == loop && served->id == id;
}

bool serves_perch(std::int64_t pid, std::string_view perch_id) {
  const auto served = loop_of(pid);
  return served && holds_perch(*served, perch_id);
}

std::vector<std::int64_t> perch_holders(std::string_view perch_id) {
  std::vector<std::int64_t> holders;
  const auto consider = [&](std::optional<std::uint32_t> pid) {
    if (!pid) return;
    const std::int64_t p = *pid;
    if (std::find(holders.begin(), holders.end(), p) != holders.end()) return;
    if (serves_perch(p, perch_id)) holders.push_back(p);
  };
  consider(read_perch_pid(kivery::perch_dir(perch_id)));
  consider(registry::lookup_pid(perch_id, kivery::kivery_dir()));
  for (const auto& [pid, served] : running_where([&](const Served& s) { return holds_perch(s, perch_id); })) {
    if (std::find(holders.begin(), holders.end(), pid) == holders.end()) holders.push_back(pid);
  }
  return holders;
}

std::string still_served_text(std::string_view perch_id, const LeftRunning& left) {
  return "STILL_SERVED:" + std::string(perch_id) + " (pid " + std::to_string(left.pid) +
         " left running: " + left.why + ")";
}

namespace {

// A process to end, and whether the signals go to the session it leads.
struct Target {
  std::int64_t pid;
  bool session;
};

void end_targets(std::vector<Target> running, Ending how) {
  const auto signal_each = [&](int sig) {
    for (const auto& t : running) {
      const pid_t p = static_cast<pid_t>(t.pid);
      // A session that the process leads was made by kiv's detached start:
      // its one group holds the process and the children it runs.
      (void)::kill(t.session && ::getsid(p) == p && ::getpgid(p) == p && ::getpgid(0) != p ? -p : p, sig);
    }
  };
  const auto wait_all = [&](std::chrono::milliseconds limit) {
    std::vector<std::int64_t> pids;
    for (const auto& t : running) pids.push_back(t.pid);
    const auto left = wait_gone(pids, std::chrono::steady_clock::now() + limit);
    std::erase_if(running, [&](const Target& t) { return std::find(left.begin(), left.end(), t.pid) == left.end(); });
  };
  if (how == Ending::TermThenKill) {
    signal_each(SIGTERM);
    wait_all(kGraceTime);
  }
  signal_each(SIGKILL);
  wait_all(std::chrono::milliseconds(1000));
}

// Adds `pid` to `targets` once, when it names a single process.
void add_target(std::vector<Target>& targets, std::int64_t pid, bool session) {
  if (!single_process_pid(pid)) return;
  if (std::none_of(targets.begin(), targets.end(), [&](const Target& t) { return t.pid == pid; })) {
    targets.push_back({pid, session});
  }
}

}  // namespace

void end_processes(std::span<const std::int64_t> pids, Ending how) {
  std::vector<Target> targets;
  for (const auto pid : pids) add_target(targets, pid, true);
  end_targets(std::move(targets), how);
}

std::vector<std::vector<LeftRunning>> end_perch_servers(std::span<const std::string> perch_ids, Ending how,
                                                        const LoopTable& table) {
  std::vector<std::vector<std::int64_t>> holders;
  std::vector<Target> every;
  for (const auto& id : perch_ids) {
    // A psyche wrapper is ended with the perch it serves: it would start
    // its inner poll again as soon as the stop had ended that.
    holders.push_back(perch_servers_in(id, table));
    for (const auto pid : holders.back()) {
      // Only kiv starts the wrappers (psyche, spine and touch), each
      // detached in a session of its own; a poll may run in a user's job.
      const auto at = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == pid; });
      add_target(every, pid, at != table.end() && at->second.loop != Loop::Poll);
    }
  }
  end_targets(std::move(every), how);
  std::vector<std::vector<LeftRunning>> left(perch_ids.size());
  for (std::size_t i = 0; i < perch_ids.size(); ++i) {
    const auto& ended = holders[i];
    for (const auto pid : ended) {
      if (platform::process_answers(pid)) left[i].push_back({pid, "it did not end when it was killed"});
    }
    const auto row = registry_row(perch_ids[i]);
    const bool row_ended = row && std::find(ended.begin(), ended.end(), row->pid) != ended.end();
    // A killed loop never ran its listener's end; its row would only lead
    // senders to a closed port.
    if (row_ended && !platform::process_answers(row->pid)) {
      if (const auto kivery_dir = kivery::existing_kivery_dir()) {
        (void)registry::remove_stale_row(perch_ids[i], row->address, row->pid, *kivery_dir);
      }
      continue;
    }
    const auto listening = answering_listener(row);
    if (!listening || row_ended) continue;
    // The listener this home's registry names for the perch still takes its
    // messages, and its process was none to end.
    const auto judged = judge_loop(*listening);
    std::string why;
    if (!judged) {
      why = judged.error().message;
    } else if (!holds_perch(*judged, perch_ids[i])) {
      why = "it is a kiv loop of " + judged->id + ", not of this perch";
    } else {
      why = "it began to serve the perch while this command ran";
    }
    left[i].push_back({*listening, std::move(why)});
  }
  return left;
}

std::vector<std::vector<LeftRunning>> end_perch_servers(std::span<const std::string> perch_ids, Ending how) {
  return end_perch_servers(perch_ids, how, running_loops());
}

std::vector<LeftRunning> end_perch_servers(std::string_view perch_id, Ending how) {
  const std::string id(perch_id);
  return std::move(end_perch_servers(std::span(&id, 1), how).front());
}

}  // namespace kiv::serving
