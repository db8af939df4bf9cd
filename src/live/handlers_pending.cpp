// Placeholders for handlers not written yet. Each reports that its command is
// not built and fails; delete one when its real handler lands in its own file.
#include "kiv/handlers.hpp"
#include "live/handlers.hpp"

namespace kiv::live::cmd {

using kiv::cmd::not_built;

int run_context_save(const cli::LiveCommands::ContextSave&) { return not_built("live context-save"); }
int run_psyche_download(const cli::LiveCommands::PsycheDownload&) { return not_built("live psyche-download"); }
int run_clear_psyche(const cli::LiveCommands::ClearPsyche&) { return not_built("live clear-psyche"); }
int run_amend_signoff(const cli::LiveCommands::AmendSignoff&) { return not_built("live amend-signoff"); }

}  // namespace kiv::live::cmd
