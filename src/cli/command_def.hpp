// The command tree as data: what each command word and argument is, as the
// parser matches it and the help pages show it. The tree is constant data
// laid out at compile time; nothing of it is built when kiv starts.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "cli/parse_result.hpp"

namespace kiv::cli {

struct ArgDef {
  std::string_view id;          // field name in the record; snake_case
  bool positional = false;
  std::string_view long_name;   // without "--"; empty for positionals; the id with "-" for "_"
  char short_name = 0;          // 0 when none
  std::string_view value_name;  // shown for positionals and option values; the id in upper case
  bool required = false;
  std::optional<std::string_view> default_value;  // parsed like a typed value
  ValueKind kind = ValueKind::Text;
  std::string_view help;        // one line, may be empty
  std::string_view unit;        // what a number counts ("seconds"), named when one is refused; may be empty

  constexpr bool takes_value() const { return kind != ValueKind::Flag; }
};

struct AliasDef {
  std::string_view name;
  bool visible = false;
};

struct CommandDef {
  std::string_view name;
  std::string_view about;
  bool hidden = false;
  std::span<const AliasDef> aliases;
  bool help_on_empty = false;         // show the help when nothing follows the word
  bool subcommand_required = false;
  std::optional<std::string_view> version;  // the root only
  std::span<const ArgDef> args;             // declaration order
  std::span<const CommandDef> subcommands;

  // The subcommand whose word or alias equals `word` exactly.
  const CommandDef* find_subcommand(std::string_view word) const;
  const ArgDef* find_long(std::string_view name) const;
  const ArgDef* find_short(char c) const;
  // The positionals in declaration order: how many, the n-th (nullptr past
  // the end) and the last (nullptr when none).
  std::size_t positional_count() const;
  const ArgDef* positional(std::size_t n) const;
  const ArgDef* last_positional() const;
  bool has_subcommands() const { return !subcommands.empty(); }
};

// The root command with every word below it (the live words included):
// one static tree, shared by every parse.
const CommandDef& root_command();

}  // namespace kiv::cli
