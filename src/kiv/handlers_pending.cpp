// Placeholders for handlers not written yet. Each reports that its command is
// not built and fails; delete one when its real handler lands in its own file.
#include "kiv/handlers.hpp"

namespace kiv::cmd {

}  // namespace kiv::cmd
