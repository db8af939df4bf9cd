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

void end_perch_holders(std::string_view perch_id) {
  const auto holders = serving::perch_holders(perch_id);
  for (const auto pid : holders) serving::end_process(pid);
  if (holders.empty()) return;
  // A killed poll never ran its listener's end; its row would only lead
  // senders to a closed port.
  const auto root = kivery::kivery_dir();
  if (const auto row = registry::lookup_pid(perch_id, root);
      row && std::find(holders.begin(), holders.end(), *row) != holders.end()) {
    (void)registry::remove_agent(perch_id, root);
  }
}

void stop_perch(std::string_view perch_id) {
  end_perch_holders(perch_id);
  soft_stop_perch(kivery::perch_dir(perch_id));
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
  for (const auto& id : ids) {
    stop::stop_perch(id);
    std::printf("STOPPED:%s\n", id.c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace kiv::cmd
