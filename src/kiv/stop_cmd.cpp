#include "kiv/stop_cmd.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/fileio.hpp"
#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/registry.hpp"
#include "common/types.hpp"
#include "kiv/deliver.hpp"
#include "kiv/handlers.hpp"
#include "kiv/setup.hpp"
#include "kiv/stop.hpp"

namespace kiv::stop {

bool process_serves_perch(std::uint32_t pid, std::string_view perch_id) {
  auto cmdline = fileio::read_all("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline) return false;
  std::string_view rest = *cmdline;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    const std::string_view arg = rest.substr(0, nul);
    if (arg == perch_id) return true;
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return false;
}

void stop_perch(std::string_view perch_id) {
  const auto dir = kivery::perch_dir(perch_id);
  if (const auto pid = read_perch_pid(dir);
      pid && *pid != platform::current_pid() && platform::process_answers(*pid) &&
      process_serves_perch(*pid, perch_id)) {
    platform::signal_terminate(*pid);
    const auto deadline = std::chrono::steady_clock::now() + kGraceTime;
    while (platform::process_answers(*pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (platform::process_answers(*pid)) platform::terminate_process(*pid);
    // A killed poll never ran its listener's end; its row would only lead
    // senders to a closed port.
    const auto root = kivery::kivery_dir();
    if (registry::lookup_pid(perch_id, root) == pid) (void)registry::remove_agent(perch_id, root);
  }
  soft_stop_perch(dir);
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
