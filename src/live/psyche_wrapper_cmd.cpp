// `_psyche-wrapper ID PERIOD GEN SESSION_NAME`: the hidden command that runs
// a live agent's psyche (started detached by `live start`, or by a wrapper
// handing over to a newly installed kiv).
#include <unistd.h>

#include "common/fdio.hpp"
#include "common/fileio.hpp"
#include "common/id_validate.hpp"
#include "live/handlers.hpp"
#include "live/psyche_files.hpp"
#include "live/wrapper/state.hpp"

namespace kiv::live::cmd {

int run_psyche_wrapper(const cli::Commands::PsycheWrapper& cmd) {
  wrapper::install_stop_handlers();
  if (auto check = id_validate::validate_agent_id(cmd.self_id); !check) {
    (void)fdio::write_all(STDERR_FILENO, check.error().message() + "\n");
    return 1;
  }
  // Damage found in the data home is said in the wrapper's log: nobody
  // reads its standard error.
  fileio::set_damage_sink([log = wrapper_log_file(cmd.self_id)](const std::string& text) { append_log(log, text); });
  auto state = wrapper::WrapperState::make(cmd.self_id, cmd.period, cmd.gen, cmd.session_name);
  state.run();
  return 0;
}

}  // namespace kiv::live::cmd
