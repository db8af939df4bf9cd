// Help pages, usage lines and the framing of usage-error reports.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli/command_def.hpp"

namespace kiv::cli {

// How help pages are laid out. Help text is wrapped only for a terminal, so
// that piped output keeps every help text on one line.
struct HelpStyle {
  std::size_t width = 100;
  bool wrap = false;
};

// The style for pages written to standard output: wrapped at the terminal's
// width (at most 100 columns) when standard output is a terminal.
HelpStyle stdout_help_style();

// The name usage lines show for the program: the last path component of
// argv[0] when it is valid UTF-8 and not empty, else "kiv".
std::string program_display_name(const std::string& argv0);

// "kiv poll [OPTIONS] <ID> [MODE]", `path` being the words that lead to the
// command ("kiv poll").
std::string usage_line(const CommandDef& cmd, const std::string& path);
// The usage line of the `help` word under a command with subcommands.
std::string help_word_usage_line(const std::string& parent_path);

// A command's help page, ending in one line feed.
std::string render_help(const CommandDef& cmd, const std::string& path, const HelpStyle& style);
// The help page of the `help` word itself (`kiv help help`).
std::string render_help_word_help(const std::string& parent_path, const HelpStyle& style);
// The root's help page for a program started as `argv0`.
std::string render_root_help(const std::string& argv0);

// "error: MESSAGE", then each tip as "  tip: TIP" after a blank line, then a
// blank line, "Usage: USAGE", a blank line and "For more information, try
// '--help'.".
std::string format_usage_error(const std::string& message, const std::vector<std::string>& tips,
                               const std::string& usage);

// The report of a record conversion error: framed like a usage error, with
// the usage line of the root under its own word ("kiv").
std::string format_conversion_error(const std::string& message);

}  // namespace kiv::cli
