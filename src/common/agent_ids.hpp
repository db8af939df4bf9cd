// The project agent-ids file (.claude/LIVE_AGENT_IDS.json): which agent ids
// were active in a project and when. Callers pass the path (relative to the
// current directory in practice); these operations work on any path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kiv::agent_ids {

namespace fs = std::filesystem;

// The project-relative location every caller uses.
inline constexpr const char* AGENT_IDS_RELATIVE_PATH = ".claude/LIVE_AGENT_IDS.json";

struct AgentEntry {
  std::string id;
  std::string last_active;  // UTC "%Y-%m-%dT%H:%M:%SZ"

  bool operator==(const AgentEntry&) const = default;
};

struct AgentIdsState {
  std::uint32_t version = 2;  // as read; always written as 2
  std::vector<AgentEntry> ids;
  std::string last_used;

  bool operator==(const AgentIdsState&) const = default;
};

enum class BumpKind : std::uint8_t {
  Start = 0,
  Revive = 1,
  ReAttach = 2,
  Commune = 3,
  EchoCommune = 4,
};

// Never fails. A missing or unreadable file gives the fresh state silently;
// text that is not JSON gives the fresh state and the line
// "[agent_ids] malformed JSON at {path}: {reason} — treating as empty" on
// standard error. Accepts the version 1 form (bare id strings).
AgentIdsState read_from(const fs::path& path);

// Pretty JSON (two-space indent, no final line feed), version 2, written
// through the ".tmp" sibling. Creates missing parent directories.
Status write_to(const fs::path& path, const AgentIdsState& state);

// Records activity of `agent_id` now; Start and Revive also set last_used.
// Every failure is swallowed. The read-modify-write runs under an exclusive
// flock() on the sibling "<name>.lock", so concurrent bumps lose no entry.
// The lock is waited for at most file_lock::kHookPatience: when another
// process holds it longer, the bump writes nothing, and later bumps of this
// process do not wait for it again.
// A file that exists but cannot be read (access refused, not UTF-8, a
// directory) is left alone rather than replaced by a fresh state.
void bump(const fs::path& path, std::string_view agent_id, BumpKind kind);

// The current time in UTC, "%Y-%m-%dT%H:%M:%SZ".
std::string current_iso_utc();

// Formats Unix seconds as "%Y-%m-%dT%H:%M:%SZ" (UTC).
std::string format_iso_utc(std::int64_t epoch);

// RFC 3339 date-time to Unix seconds (fraction dropped); lower-case letters
// and a blank in place of the T are accepted. 0 when the text does not parse.
std::int64_t iso_to_epoch(std::string_view text);

}  // namespace kiv::agent_ids
