/*
 * Prints a parser-style usage error for a live command and returns the usage exit status.
 */
#include "live/usage_error.hpp"

#include <cstdio>

#include "cli/command_def.hpp"
#include "cli/help.hpp"

namespace kiv::live {

int usage_error(const std::vector<std::string>& words, const std::string& message) {
  const cli::CommandDef root = cli::root_command();
  const cli::CommandDef* cmd = &root;
  std::string path = root.name;
  // Words that name no subcommand are skipped, so the usage line belongs to the deepest command
  // matched, e.g. {"live","stop"} gives root name, "live", "stop".
  for (const auto& word : words) {
    if (const cli::CommandDef* sub = cmd->find_subcommand(word)) {
      cmd = sub;
      path += " " + word;
    }
  }
  const std::string report = cli::format_usage_error(message, {}, cli::usage_line(*cmd, path));
  std::fwrite(report.data(), 1, report.size(), stderr);
  if (report.empty() || report.back() != '\n') std::fputc('\n', stderr);
  std::fflush(stderr);
  return 2;
}

}  // namespace kiv::live
