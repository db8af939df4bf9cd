/*
 * Stops perches in two steps. Processes found in a table of running loops are ended first, then
 * each perch's files are soft-stopped. run_stop builds the id list from one given id, or, with
 * --all, from every recorded perch and every served perch. It takes a single snapshot of running
 * loops for all of them and reports each perch through say_stopped. The exit status is 0 only when
 * nothing still serves any of the perches.
 */
#include "kiv/stop_cmd.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/kivery.hpp"
#include "common/serving.hpp"
#include "kiv/deliver.hpp"
#include "kiv/handlers.hpp"
#include "kiv/setup.hpp"
#include "kiv/stop.hpp"

namespace kiv::stop {

std::vector<std::vector<serving::LeftRunning>> stop_perches(std::span<const std::string> perch_ids,
                                                            const serving::LoopTable& table) {
  // Processes are ended before any file is removed. The result holds one list for each id, in the
  // order of perch_ids, and run_stop relies on that when it indexes it alongside ids.
  auto left = serving::end_perch_servers(perch_ids, serving::Ending::TermThenKill, table);
  for (const auto& id : perch_ids) soft_stop_perch(kivery::perch_dir(id));
  return left;
}

std::vector<serving::LeftRunning> stop_perch(std::string_view perch_id) {
  const std::string id(perch_id);
  // Wraps the single id in a one-element span; front() is that id's list.
  return std::move(stop_perches(std::span(&id, 1), serving::running_loops()).front());
}

bool say_stopped(std::string_view perch_id, const std::vector<serving::LeftRunning>& left) {
  if (left.empty()) {
    // The precision form is used because a string_view need not end in a NUL.
    std::printf("STOPPED:%.*s\n", static_cast<int>(perch_id.size()), perch_id.data());
    std::fflush(stdout);
    return true;
  }
  for (const auto& l : left) std::fprintf(stderr, "%s\n", serving::still_served_text(perch_id, l).c_str());
  std::fflush(stderr);
  return false;
}

}  // namespace kiv::stop

namespace kiv::cmd {

int run_stop(const cli::Commands::Stop& cmd) {
  // Exactly one of an ID and --all is required. Both, or neither, gives a usage error with exit
  // status 2.
  if (cmd.id.has_value() == cmd.all) {
    std::fprintf(stderr, "error: %s\n\nUsage: kiv stop [OPTIONS] [ID]\n\nFor more information, try '--help'.\n",
                 cmd.all ? "the argument '[ID]' cannot be used with '--all'"
                         : "stop needs a perch ID or --all");
    return 2;
  }
  // One look at the running processes serves every perch: a loop of this
  // home is a perch to stop, whatever its record says.
  const auto table = serving::running_loops();
  const auto served = serving::perches_served(table);
  std::vector<std::string> ids;
  if (cmd.all) {
    for (auto& [id, record] : kivery::enumerate_perches()) ids.push_back(id);
    for (const auto& id : served) {
      // Served ids that fail the perch-id rules are left out of --all.
      if (kivery::is_valid_perch_id(id)) ids.push_back(id);
    }
    // Sorting, then unique, merges an id that is both recorded and served into one entry.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  } else {
    if (!kivery::is_valid_perch_id(*cmd.id)) {
      std::fprintf(stderr, "%s\n", setup::invalid_perch_id_text(*cmd.id).c_str());
      return 1;
    }
    // binary_search needs `served` sorted, as perches_served is relied on to return it. A perch
    // with no record but a running loop still counts as existing.
    if (!send::perch_exists(*cmd.id) && !std::binary_search(served.begin(), served.end(), *cmd.id)) {
      std::fprintf(stderr, "NO_PERCH:%s has no perch\n", cmd.id->c_str());
      return 1;
    }
    ids.push_back(*cmd.id);
  }
  const auto left = stop::stop_perches(ids, table);
  bool all_stopped = true;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!stop::say_stopped(ids[i], left[i])) all_stopped = false;
  }
  // One perch still served makes the whole command fail with status 1.
  return all_stopped ? 0 : 1;
}

}  // namespace kiv::cmd
