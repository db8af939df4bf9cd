// `live fork SRC NEW_ID [--period N]`: copy the psyche context, then start the
// new agent in this same process, as `live start NEW_ID` would.
#include <cstdio>
#include <string>

#include "live/cmd_output.hpp"
#include "live/fork.hpp"
#include "live/handlers.hpp"
#include "live/start.hpp"

namespace kiv::live::cmd {

int run_fork(const cli::LiveCommands::Fork& cmd) {
  if (auto st = fork::fork_files_only(cmd.src, cmd.new_id); !st) {
    say(stderr, st.error().message);
    return 1;
  }
  say(stdout, fork::forked_line(cmd.src, cmd.new_id));
  return start_and_report(cmd.new_id, cmd.period.value_or(start::kDefaultPeriod), agent_ids::BumpKind::Start,
                          "LIVE_STARTED");
}

}  // namespace kiv::live::cmd
