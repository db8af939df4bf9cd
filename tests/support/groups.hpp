// Groups for tests of what others may write.
#pragma once

#include <sys/types.h>

#include <optional>

namespace kiv::test {

// A group that someone besides the user may be in: for root the group of
// user nobody, else one of the user's groups that is not the user's own;
// none when the user is in no such group.
std::optional<gid_t> shared_group();

}  // namespace kiv::test
