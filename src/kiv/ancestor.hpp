// Which Claude Code process owns the running kiv process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kiv::resume {

// What the walk needs to know of one process.
struct ProcessFacts {
  std::uint32_t parent_pid = 0;
  // Names under which the process may show itself: the short name
  // (/proc/PID/comm), the last component of its first command-line argument
  // and the last component of its executable path. Missing ones are left out.
  std::vector<std::string> names;
};

// Facts of a process, or none when it does not exist (or cannot be read).
using ProcessLookup = std::function<std::optional<ProcessFacts>(std::uint32_t pid)>;

// The number of ancestors tested by name.
inline constexpr int kMaxAncestorHops = 10;

// True when one of the names, lower-cased, begins with "claude".
bool is_claude_name(const std::vector<std::string>& names);

// The walk itself over any process source: the nearest of the first ten
// ancestors of `self` with a Claude name; when none has one, the direct parent;
// none when `self` is unknown or its parent id is 0.
std::optional<std::uint32_t> find_claude_ancestor_in(std::uint32_t self,
                                                     const ProcessLookup& lookup);

// Facts of a live process read from /proc.
std::optional<ProcessFacts> read_process_facts(std::uint32_t pid);

// The walk from kiv's own process over /proc.
std::optional<std::uint32_t> find_claude_ancestor_pid();

}  // namespace kiv::resume
