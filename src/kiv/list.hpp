// `list [--online]` and `whoami`: which perches there are, and which of them
// belong to the calling session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.hpp"

namespace kiv::list {

struct PerchRow {
  std::string id;
  PerchState state = PerchState::Listener;
  bool online = false;
  std::uint64_t waiting = 0;  // undelivered spool messages, deferred ones included
  // Online, but the registry has no address for it: its poll has ended (pid
  // "BUSY"), has not bound its listener yet, or the perch never listens (a
  // working perch). Messages to it go to its spool.
  bool no_listener = false;
  bool waiting_known = true;  // false: the spool could not be counted (`waiting` means nothing)
};

// Every perch with a readable record, sorted by id; only the online ones
// when `online_only`. Reading never creates a spool, and opens none that
// its files show to hold nothing (spool::waiting_count), so that idle
// perches cost no database open.
std::vector<PerchRow> collect(bool online_only);

// "<id>  <state>  online|offline|no listener  <n> waiting", padded into
// columns; "? waiting" for a spool that could not be counted.
std::string render(const std::vector<PerchRow>& rows);

// The ids (sorted) of the perches whose record holds `session_id` or whose
// parent_pid is `claude_pid`.
std::vector<std::string> owned_by(std::string_view session_id,
                                  std::optional<std::uint32_t> claude_pid);

}  // namespace kiv::list
