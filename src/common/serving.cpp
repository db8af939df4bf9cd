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
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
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

// Whether the process runs a loop of this data home (see loop_of).
bool serves_this_home(std::int64_t pid, const Served& served) {
  try {
    const auto own = identity_of(kivery::zem_home_path());
    if (!own) return false;
    if (const auto theirs = data_home_of(pid); theirs && identity_of(*theirs) == own) return true;
    if (served.loop == Loop::PsycheWrapper) return false;
    // Its environment may no longer name the home (moved since it started),
    // but this home's registry still sends the perch's messages to it.
    const auto kivery_dir = kivery::existing_kivery_dir();
    if (!kivery_dir) return false;
    const auto row = registry::lookup_listener(served.id, *kivery_dir);
    if (!row || row->pid != pid) return false;
    const auto addr = registry::parse_socket_addr(row->address);
    return addr && listener::check_listener(reinterpret_cast<const sockaddr*>(&*addr), row->pid) ==
                       listener::ListenerCheck::Ours;
  } catch (const FatalError&) {
    return false;  // no data home of our own, or an unsafe one: nothing of it to end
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

}  // namespace

std::span<const std::string_view> poll_value_options() { return kPollValueOptions; }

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

std::optional<Served> loop_of(std::int64_t pid) {
  if (!single_process_pid(pid) || pid == platform::current_pid()) return std::nullopt;
  if (!platform::process_answers(pid) || !platform::runs_as_current_user(pid)) return std::nullopt;
  const auto args = platform::process_args(pid);
  if (args.empty()) return std::nullopt;
  auto served = loop_of_args(std::span(args).subspan(1));
  if (!served) return std::nullopt;
  // A child that a loop forked and that runs no program of its own (the
  // guard of a wrapper's client run, or a child between fork and exec)
  // shows its parent's command line: it is part of that loop, not the loop.
  if (const auto parent = platform::parent_pid_of(static_cast<std::uint32_t>(pid));
      parent && *parent > 1 && platform::process_args(*parent) == args) {
    return std::nullopt;
  }
  if (!runs_kiv(pid) || !serves_this_home(pid, *served)) return std::nullopt;
  return served;
}

std::vector<std::pair<std::int64_t, Served>> running_loops(Loop loop) {
  return running_where([loop](const Served& served) { return served.loop == loop; });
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

void end_process(std::int64_t pid, std::chrono::milliseconds grace) {
  if (!single_process_pid(pid)) return;
  const pid_t p = static_cast<pid_t>(pid);
  const bool leader = ::getpgid(p) == p && ::getpgid(0) != p;
  const auto signal_all = [&](int sig) { (void)::kill(leader ? -p : p, sig); };
  const auto wait_gone = [&](std::chrono::milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (platform::process_answers(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  signal_all(SIGTERM);
  wait_gone(grace);
  if (!platform::process_answers(pid)) return;
  signal_all(SIGKILL);
  wait_gone(std::chrono::milliseconds(1000));
}

}  // namespace kiv::serving
