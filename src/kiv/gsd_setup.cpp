/*
 * Looks for the GSD workflow's Claude Code command files in a fixed, ordered list of directories
 * and reports the first one that holds any. candidate_dirs builds the list, holds_commands tests
 * one directory, and locate walks the list, joining the paths it looked at into the missing
 * report. run_gsd_setup prints locate's line to standard output when it found one and to standard
 * error otherwise, and exits 0 only when found and the write succeeded.
 */
#include "kiv/gsd_setup.hpp"

#include <cstdlib>
#include <optional>
#include <system_error>

#include "common/fdio.hpp"
#include "kiv/handlers.hpp"

namespace kiv::gsd {

namespace {

std::optional<fs::path> claude_config_dir() {
  // An empty CLAUDE_CONFIG_DIR counts as unset and falls through to HOME.
  if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir != nullptr && *dir != '\0') return fs::path(dir);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home) / ".claude";
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> candidate_dirs() {
  std::vector<fs::path> dirs;
  if (auto config = claude_config_dir()) dirs.push_back(*config / "commands" / "gsd");
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  // If the current directory cannot be read, the project candidate becomes the relative path
  // ./.claude/commands/gsd.
  dirs.push_back((ec ? fs::path(".") : here) / ".claude" / "commands" / "gsd");
  return dirs;
}

bool holds_commands(const fs::path& dir) {
  std::error_code ec;
  // A missing or unreadable directory, or an iteration error partway through, ends the scan with
  // false.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // type_ec is not checked: an entry whose type cannot be read counts as not a regular file and
    // is skipped.
    if (it->path().extension() == ".md" && it->is_regular_file(type_ec)) return true;
  }
  return false;
}

Outcome locate() {
  const auto dirs = candidate_dirs();
  std::string looked;
  for (const auto& dir : dirs) {
    if (holds_commands(dir)) return {true, "GSD_READY: " + dir.string()};
    if (!looked.empty()) looked += ", ";
    looked += dir.string();
  }
  return {false, "GSD_MISSING: no GSD workflow commands found under " + looked +
                     "; install the GSD workflow for Claude Code, then run `kiv gsd-setup` again"};
}

}  // namespace kiv::gsd

namespace kiv::cmd {

int run_gsd_setup(const cli::Commands::GsdSetup&) {
  const auto outcome = gsd::locate();
  // Descriptor 1 is standard output and 2 is standard error; a failed write makes even a found
  // result exit 1.
  const bool written = fdio::write_all(outcome.found ? 1 : 2, outcome.line + "\n");
  return outcome.found && written ? 0 : 1;
}

}  // namespace kiv::cmd
