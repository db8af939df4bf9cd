#include "common/serving.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <thread>

#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/registry.hpp"
#include "common/types.hpp"

namespace kiv::serving {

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

bool is_kiv_executable(const fs::path& exe) {
  const std::string name = exe.filename().string();
  return name == "kiv" || name == "kiv (deleted)";
}

std::optional<Served> loop_of(std::int64_t pid) {
  if (!single_process_pid(pid) || pid == platform::current_pid()) return std::nullopt;
  if (!platform::process_answers(pid) || !platform::runs_as_current_user(pid)) return std::nullopt;
  if (!is_kiv_executable(platform::process_exe(pid))) return std::nullopt;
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
  return served;
}

bool runs_loop(std::int64_t pid, Loop loop, std::string_view id) {
  const auto served = loop_of(pid);
  return served && served->loop == loop && served->id == id;
}

bool serves_perch(std::int64_t pid, std::string_view perch_id) {
  const auto served = loop_of(pid);
  return served && served->loop != Loop::PsycheWrapper && served->id == perch_id;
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
