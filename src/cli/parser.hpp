// Matches an argument list against a command tree.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/command_def.hpp"
#include "cli/help.hpp"
#include "cli/parse_result.hpp"

namespace kiv::cli {

struct ParseOptions {
  std::string bin_name = "kiv";  // the program's name in usage lines
  // Layout of help pages; when none is given, standard output's, asked for
  // only when a page is shown.
  std::optional<HelpStyle> style;
};

// Matches `args` (the program name already removed) against `root`. The result
// holds the root level, with the chosen word (and its level) below it. A help
// or version request ends the match with a display error carrying the page;
// a usage error ends it with the complete report.
//
// Rules: words match exactly; positionals fill in declaration order with
// flags and options anywhere; `--opt value` and `--opt=value`; `-m value`,
// `-mvalue`, `-m=value`; `--` ends option recognition; once a trailing list
// has its first value, every later argument is a value of it; a value that
// begins with "-" is never taken from the next argument for an option.
Parsed<ParseResult> match_args(const CommandDef& root, std::span<const std::string> args,
                               const ParseOptions& options = {});
Parsed<ParseResult> match_args(const CommandDef& root, const std::vector<std::string>& args,
                               const ParseOptions& options = {});

}  // namespace kiv::cli
