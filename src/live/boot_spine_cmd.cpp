// `live boot-spine ID` and the two loops it leads to, `_spine-wrapper` and
// `_touch-wrapper` (both take the spine's id and the touch loop's id).
#include <cstdio>
#include <string>

#include "live/boot_spine.hpp"
#include "live/cmd_output.hpp"
#include "live/handlers.hpp"
#include "live/touch_loop.hpp"

namespace kiv::live::cmd {

namespace {

// Every id checked by the agent id rule; the first refusal on standard error.
bool checked_ids(std::initializer_list<std::string> ids) {
  for (const auto& id : ids) {
    if (!checked_agent_id(id)) return false;
  }
  return true;
}

}  // namespace

int run_boot_spine(const cli::LiveCommands::BootSpine& cmd) {
  const std::string touch_id = boot_spine::touch_id_of(cmd.id);
  if (!checked_ids({cmd.id, touch_id})) return 1;
  auto pid = boot_spine::boot(cmd.id);
  if (!pid) {
    say(stderr, pid.error().message);
    return 1;
  }
  say(stdout, "SPINE_STARTED:" + cmd.id + " (pid " + std::to_string(*pid) + ")");
  return 0;
}

int run_spine_wrapper(const cli::Commands::SpineWrapper& cmd) {
  if (!checked_ids({cmd.spine_id, cmd.touch_id})) return 1;
  return boot_spine::run_spine(cmd.spine_id, cmd.touch_id);
}

int run_touch_wrapper(const cli::Commands::TouchWrapper& cmd) {
  if (!checked_ids({cmd.spine_id, cmd.touch_id})) return 1;
  return touch::run_touch(cmd.spine_id, cmd.touch_id);
}

}  // namespace kiv::live::cmd
