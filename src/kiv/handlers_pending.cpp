// Placeholders for handlers not written yet. Each reports that its command is
// not built and fails; delete one when its real handler lands in its own file.
#include "kiv/handlers.hpp"

namespace kiv::cmd {

int run_session_resume(const cli::Commands::SessionResume&) { return not_built("session-resume"); }
int run_plugin_session_start(const cli::Commands::PluginSessionStart&) { return not_built("plugin-session-start"); }

}  // namespace kiv::cmd
