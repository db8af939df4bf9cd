// `new-alarm`: the command line's record handed to the alarm command.
#include "kiv/handlers.hpp"
#include "kiv/new_alarm.hpp"

namespace kiv::cmd {

int run_new_alarm(const cli::Commands::NewAlarm& cmd) {
  return new_alarm::run(cmd.self_id, cmd.time_spec, cmd.message_file, cmd.message);
}

}  // namespace kiv::cmd
