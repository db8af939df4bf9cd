// `live pick-spec [--resolve NAME]`: the JSON object from which the no-name
// form of /zem:live builds its question. Without a name it offers the
// project's agents that are not online (kind auto, pick) or the starter roles
// (kind prompt-new); with a name it tells whether that name is valid, known
// here, online anywhere, and in which other projects it has perches (kind
// resolve). Keys always stand in the order they are inserted.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/agent_ids.hpp"

namespace kiv::live::pick_spec {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

struct Starter {
  std::string_view name;
  std::string_view description;
};

// The roles offered to a project that has no agent to offer yet, in order.
inline constexpr std::array<Starter, 10> STARTER_POOL{{
    {"bug-handler", "starter: bug investigation specialist"},
    {"executor", "starter: task execution"},
    {"planner", "starter: planning and design"},
    {"reviewer", "starter: code review"},
    {"architect", "starter: system architecture"},
    {"debugger", "starter: debugging deep-dives"},
    {"scout", "starter: codebase exploration"},
    {"mapper", "starter: dependency/structure mapping"},
    {"tester", "starter: test authoring"},
    {"runner", "starter: build/CI runs"},
}};

// How many agents or starters a question offers as options.
inline constexpr std::size_t kOptionCount = 3;
// The longest repository prefix of a starter label.
inline constexpr std::size_t kMaxPrefixLength = 52;

// An agent of the project's history that may be offered.
struct Candidate {
  std::string id;
  std::int64_t last_active = 0;  // Unix seconds; 0 when the entry's time did not parse

  bool operator==(const Candidate&) const = default;
};

// The characters of a directory's base name that may stand in an agent id
// ([A-Za-z0-9_-]), at most the first 52; none when nothing is left.
std::optional<std::string> repo_prefix(std::string_view base_name);

// Stable: latest activity first, then ids in byte order (a prefix first).
void sort_candidates(std::vector<Candidate>& candidates);

// Every entry of the history whose perch is not online, in file order.
// Only an id that passes the agent id rule is looked up as a perch.
std::vector<Candidate> collect_candidates(const agent_ids::AgentIdsState& history);

// The auto, pick or prompt-new object for candidates already sorted, seen
// at `now`; `prefix` labels the starter roles.
ojson history_spec(const std::vector<Candidate>& sorted, std::int64_t now,
                   const std::optional<std::string>& prefix);

// The resolve object for a typed name; `here` is the current directory
// (empty when it could not be had).
ojson resolve_spec(std::string_view name, const fs::path& here);

// The whole spec as the command prints it: history kinds without a name,
// resolve with one. Reads the project's agent-ids file, the perch records and
// the current directory; never fails.
ojson build_spec(const std::optional<std::string>& resolve);

// Compact JSON, non-ASCII characters written as UTF-8.
std::string render(const ojson& spec);

// True when the two paths have the same components one by one (a doubled or
// trailing separator makes no difference).
bool same_path(const fs::path& a, const fs::path& b);

// The last name of a recorded path; none for a root, an empty path or a path
// that ends in "..".
std::optional<std::string> last_component(const fs::path& p);

}  // namespace kiv::live::pick_spec
