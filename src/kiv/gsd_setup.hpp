// `gsd-setup`: finds the GSD workflow's command files for Claude Code. kiv
// downloads and creates nothing; it tells where the commands are, or that
// they are missing and how to get them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kiv::gsd {

namespace fs = std::filesystem;

// Where the commands may lie, in the order they are looked at: commands/gsd
// of Claude Code's config directory ($CLAUDE_CONFIG_DIR when set and not
// empty, else ~/.claude; left out when neither is known), then the project's
// .claude/commands/gsd under the current directory.
std::vector<fs::path> candidate_dirs();

// True when `dir` is a directory holding at least one "*.md" file.
bool holds_commands(const fs::path& dir);

struct Outcome {
  bool found = false;
  std::string line;  // "GSD_READY: <dir>" or the GSD_MISSING text
};

// The first candidate that holds commands, or the report of none.
Outcome locate();

}  // namespace kiv::gsd
