// `cleanup-session [SESSION_ID]`: the command line's record handed to the
// session clean-up.
#include "kiv/cleanup.hpp"
#include "kiv/handlers.hpp"

namespace kiv::cmd {

int run_cleanup_session(const cli::Commands::CleanupSession& cmd) {
  return cleanup::run_cleanup_session(cmd.session_id);
}

}  // namespace kiv::cmd
