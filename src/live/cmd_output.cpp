/*
 * Output helpers for live command handlers: one flushed line to a stream, an agent id check that
 * reports its failure on standard error, and a usage error framed with the usage line of the
 * deepest command its words reach.
 */
#include "live/cmd_output.hpp"

#include "cli/command_def.hpp"
#include "cli/help.hpp"
#include "common/id_validate.hpp"

namespace kiv::live {

void say(std::FILE* stream, const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

bool checked_agent_id(const std::string& id) {
  const auto check = validate_agent_id(id);
  if (!check) say(stderr, check.error().message());
  return check.ok();
}

int usage_error(const std::vector<std::string>& words, const std::string& message) {
  const cli::CommandDef* cmd = &cli::root_command();
  std::string path(cmd->name);
  for (const auto& word : words) {
    // Words that name no subcommand of the current command are skipped, so {"live", "x", "stop"}
    // still reaches stop under live.
    if (const cli::CommandDef* sub = cmd->find_subcommand(word)) {
      cmd = sub;
      path += " " + word;
    }
  }
  std::string report = cli::format_usage_error(message, {}, cli::usage_line(*cmd, path));
  if (report.empty() || report.back() != '\n') report += '\n';
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 2;
}

}  // namespace kiv::live
