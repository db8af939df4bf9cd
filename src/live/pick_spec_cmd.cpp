// `live pick-spec [--resolve NAME]`: one compact JSON object and a line feed.
#include <unistd.h>

#include "common/fdio.hpp"
#include "live/handlers.hpp"
#include "live/pick_spec.hpp"

namespace kiv::live::cmd {

int run_pick_spec(const cli::LiveCommands::PickSpec& cmd) {
  const std::string line = pick_spec::render(pick_spec::build_spec(cmd.resolve)) + "\n";
  return fdio::write_all(STDOUT_FILENO, line) ? 0 : 1;
}

}  // namespace kiv::live::cmd
