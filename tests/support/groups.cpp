/*
 * Picks a group others may share: as root the group of user nobody, else the first supplementary
 * group that platform::is_private_group does not call the effective user's own.
 */
#include "support/groups.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/platform/accounts.hpp"

namespace kiv::test {

std::optional<gid_t> shared_group() {
  if (::geteuid() == 0) {
    const struct passwd* pw = ::getpwnam("nobody");
    return pw != nullptr ? pw->pw_gid : 65534;
  }
  // A first call sizes the list and a second fills it; a -1 count from either is clamped to zero.
  std::vector<gid_t> gids(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  gids.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(gids.size()), gids.data()), 0)));
  for (const gid_t gid : gids) {
    if (!platform::is_private_group(::geteuid(), gid)) return gid;
  }
  return std::nullopt;
}

}  // namespace kiv::test
