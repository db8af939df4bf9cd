#include "kiv/stop_cmd.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "common/serving.hpp"
#include "kiv/deliver.hpp"
#include "kiv/handlers.hpp"
#include "kiv/setup.hpp"
#include "kiv/stop.hpp"

namespace kiv::stop {

std::vector<serving::LeftRunning> end_perch_holders(std::string_view perch_id) {
  const auto holders = serving::perch_holders(perch_id);
  for (const auto pid : holders) serving::end_process(pid);
  auto left = serving::left_running(perch_id, holders);
  // A killed poll never ran its listener's end; its row would only lead
  // senders to a closed port.
  const auto root = kivery::kivery_dir();
  if (const auto row = registry::lookup_pid(perch_id, root);
      row && std::find(holders.begin(), holders.end(), *row) != holders.end() &&
      std::none_of(left.begin(), left.end(), [&](const auto& l) { return l.pid == *row; })) {
    (void)registry::remove_agent(perch_id, root);
  }
  return left;
}

std::vector<serving::LeftRunning> stop_perch(std::string_view perch_id) {
  auto left = end_perch_holders(perch_id);
  soft_stop_perch(kivery::perch_dir(perch_id));
  return left;
}

bool say_stopped(std::string_view perch_id, const std::vector<serving::LeftRunning>& left) {
  if (left.empty()) {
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
  if (cmd.id.has_value() == cmd.all) {
    std::fprintf(stderr, "error: %s\n\nUsage: kiv stop [OPTIONS] [ID]\n\nFor more information, try '--help'.\n",
                 cmd.all ? "the argument '[ID]' cannot be used with '--all'"
                         : "stop needs a perch ID or --all");
    return 2;
  }
  std::vector<std::string> ids;
  if (cmd.all) {
    for (auto& [id, record] : kivery::enumerate_perches()) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
  } else {
    if (!kivery::is_valid_perch_id(*cmd.id)) {
      std::fprintf(stderr, "%s\n", setup::invalid_perch_id_text(*cmd.id).c_str());
      return 1;
    }
    if (!send::perch_exists(*cmd.id)) {
      std::fprintf(stderr, "NO_PERCH:%s has no perch\n", cmd.id->c_str());
      return 1;
    }
    ids.push_back(*cmd.id);
  }
  bool all_stopped = true;
  for (const auto& id : ids) {
    if (!stop::say_stopped(id, stop::stop_perch(id))) all_stopped = false;
  }
  return all_stopped ? 0 : 1;
}

}  // namespace kiv::cmd
