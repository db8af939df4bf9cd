// `live boot-spine ID` and the two loops it leads to, `_spine-wrapper` and
// `_touch-wrapper` (both take the spine's id and the touch loop's id).
#include <cstdio>
#include <string>

#include "common/id_validate.hpp"
#include "live/boot_spine.hpp"
#include "live/handlers.hpp"
#include "live/touch_loop.hpp"

namespace kiv::live::cmd {

namespace {

void say(std::FILE* stream, const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

// Every id given checked by the agent id rule; the first refusal on
// standard error.
bool checked_ids(std::initializer_list<std::string_view> ids) {
  for (auto id : ids) {
    if (const auto check = validate_agent_id(id); !check) {
      say(stderr, check.error().message());
      return false;
    }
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
