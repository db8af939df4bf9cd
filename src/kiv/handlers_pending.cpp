// Placeholders for handlers not written yet. Each reports that its command is
// not built and fails; delete one when its real handler lands in its own file.
#include "kiv/handlers.hpp"

namespace kiv::cmd {

int run_gsd_setup(const cli::Commands::GsdSetup&) { return not_built("gsd-setup"); }
int run_reboot(const cli::Commands::Reboot&) { return not_built("reboot"); }
int run_signoff(const cli::Commands::Signoff&) { return not_built("signoff"); }
int run_stash(const cli::Commands::Stash&) { return not_built("stash"); }

}  // namespace kiv::cmd
