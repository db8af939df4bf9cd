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
  // The ids are checked first: no lock file is made for an id that the
  // agent id rule refuses.
  if (auto st = fork::check_fork_ids(cmd.src, cmd.new_id); !st) {
    say(stderr, st.error().message);
    return 1;
  }
  // Two forks to one new id at once: the second finds the first one's perch.
  auto agent = locked_agent(cmd.new_id);
  if (!agent) return 1;
  if (auto st = fork::fork_files_only(cmd.src, cmd.new_id); !st) {
    say(stderr, st.error().message);
    return 1;
  }
  say(stdout, fork::forked_line(cmd.src, cmd.new_id));
  return start_and_report(*agent, cmd.period.value_or(start::kDefaultPeriod), agent_ids::BumpKind::Start,
                          "LIVE_STARTED");
}

}  // namespace kiv::live::cmd
