// The command tree as data: what each command word and argument is, as the
// parser matches it and the help pages show it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parse_result.hpp"

namespace kiv::cli {

struct ArgDef {
  std::string id;          // field name in the record; snake_case
  bool positional = false;
  std::string long_name;   // without "--"; empty for positionals
  char short_name = 0;     // 0 when none
  std::string value_name;  // shown for positionals and option values
  bool required = false;
  std::optional<std::string> default_value;  // parsed like a typed value
  ValueKind kind = ValueKind::Text;
  std::string_view help;   // one line, may be empty; a literal of the tree

  bool takes_value() const { return kind != ValueKind::Flag; }
};

struct AliasDef {
  std::string name;
  bool visible = false;
};

struct CommandDef {
  std::string name;
  std::string_view about;  // a literal of the tree
  bool hidden = false;
  std::vector<AliasDef> aliases;
  bool help_on_empty = false;         // show the help when nothing follows the word
  bool subcommand_required = false;
  std::optional<std::string> version; // the root only
  std::vector<ArgDef> args;           // declaration order
  std::vector<CommandDef> subcommands;

  // The subcommand whose word or alias equals `word` exactly.
  const CommandDef* find_subcommand(const std::string& word) const;
  const ArgDef* find_long(const std::string& name) const;
  const ArgDef* find_short(char c) const;
  std::vector<const ArgDef*> positionals() const;
  bool has_subcommands() const { return !subcommands.empty(); }
};

// Builds the root command with every word below it (the live words
// included). Called afresh for every parse.
CommandDef root_command();
// Appends the 28 top-level words to `root`.
CommandDef define_commands(CommandDef root);
// Appends the 15 live words to `live`.
CommandDef define_live_commands(CommandDef live);

}  // namespace kiv::cli
