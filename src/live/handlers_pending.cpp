// Placeholders for handlers not written yet. Each reports that its command is
// not built and fails; delete one when its real handler lands in its own file.
#include "kiv/handlers.hpp"
#include "live/handlers.hpp"

namespace kiv::live::cmd {

using kiv::cmd::not_built;

int run_start(const cli::LiveCommands::Start&) { return not_built("live start"); }
int run_stop(const cli::LiveCommands::Stop&) { return not_built("live stop"); }
int run_list(const cli::LiveCommands::List&) { return not_built("live list"); }
int run_commune(const cli::LiveCommands::Commune&) { return not_built("live commune"); }
int run_pulse_wait(const cli::LiveCommands::PulseWait&) { return not_built("live pulse-wait"); }
int run_list_psyches(const cli::LiveCommands::ListPsyches&) { return not_built("live list-psyches"); }
int run_revive(const cli::LiveCommands::Revive&) { return not_built("live revive"); }
int run_boot_spine(const cli::LiveCommands::BootSpine&) { return not_built("live boot-spine"); }
int run_signoff(const cli::LiveCommands::Signoff&) { return not_built("live signoff"); }
int run_fork(const cli::LiveCommands::Fork&) { return not_built("live fork"); }
int run_pick_spec(const cli::LiveCommands::PickSpec&) { return not_built("live pick-spec"); }

int run_psyche_wrapper(const cli::Commands::PsycheWrapper&) { return not_built("_psyche-wrapper"); }
int run_spine_wrapper(const cli::Commands::SpineWrapper&) { return not_built("_spine-wrapper"); }
int run_touch_wrapper(const cli::Commands::TouchWrapper&) { return not_built("_touch-wrapper"); }

}  // namespace kiv::live::cmd
