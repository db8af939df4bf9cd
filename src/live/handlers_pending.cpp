// Placeholders for handlers not written yet. Each reports that its command is
// not built and fails; delete one when its real handler lands in its own file.
#include "kiv/handlers.hpp"
#include "live/handlers.hpp"

namespace kiv::live::cmd {

using kiv::cmd::not_built;

}  // namespace kiv::live::cmd
