// Placeholders for handlers not written yet. Each reports that its command is
// not built and fails; delete one when its real handler lands in its own file.
#include "kiv/handlers.hpp"
#include "live/handlers.hpp"

namespace kiv::live::cmd {

using kiv::cmd::not_built;

int run_boot_spine(const cli::LiveCommands::BootSpine&) { return not_built("live boot-spine"); }
int run_fork(const cli::LiveCommands::Fork&) { return not_built("live fork"); }
int run_pick_spec(const cli::LiveCommands::PickSpec&) { return not_built("live pick-spec"); }

int run_psyche_wrapper(const cli::Commands::PsycheWrapper&) { return not_built("_psyche-wrapper"); }
int run_spine_wrapper(const cli::Commands::SpineWrapper&) { return not_built("_spine-wrapper"); }
int run_touch_wrapper(const cli::Commands::TouchWrapper&) { return not_built("_touch-wrapper"); }

}  // namespace kiv::live::cmd
