// `live pulse-wait SECONDS`: one wait of the session's live perch for a
// message or a pulse, as `poll <id> listen --live --once --pulse-interval
// SECONDS` runs it, in this process.
#include <cstdio>

#include "kiv/poll.hpp"
#include "live/handlers.hpp"
#include "live/start.hpp"

namespace kiv::live::cmd {

int run_pulse_wait(const cli::LiveCommands::PulseWait& cmd) {
  const auto id = start::session_perch(false);
  if (!id) {
    std::fprintf(stderr, "%s\n", start::kNoLivePerchText);
    return 1;
  }
  poll::Options options;
  options.id = *id;
  options.mode = "listen";
  options.live = true;
  options.once = true;
  options.pulse_interval = cmd.seconds;
  return poll::run(options);
}

}  // namespace kiv::live::cmd
