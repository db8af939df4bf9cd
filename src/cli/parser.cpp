/*
 * Walks the argument list level by level. Matcher::level defines every argument of the command,
 * then sorts each word into "--", a long or short option, a subcommand word, or a positional.
 * Values go to store, which converts them to the argument's kind. At a subcommand word it recurses
 * into that command with a fresh result and attaches it, so the rest of the line belongs to the
 * deeper level. Help, version and every usage error come back as a ParseError through the optional
 * return and stop the walk at once. When the words run out, finish checks the required subcommand
 * or arguments and fills in defaults and false flags.
 */
#include "cli/parser.hpp"

#include <cstdint>
#include <optional>

#include "cli/text.hpp"

namespace kiv::cli {

namespace {

constexpr const char* kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

// A lone "-" fails the size test and is handled as a plain word.
bool looks_like_option(const std::string& a) { return a.size() > 1 && a[0] == '-'; }

// "-5", "-1.5s": a number below zero as a user types it, never an option name.
bool looks_like_negative_number(std::string_view a) { return a.size() > 1 && a[0] == '-' && a[1] >= '0' && a[1] <= '9'; }

// A negative-looking word after an option of these kinds is taken as its value, so the number
// check can reject it.
bool is_number_kind(ValueKind kind) { return kind == ValueKind::U64 || kind == ValueKind::U32; }

// How an argument is named in error reports: "<ID>", "--timeout <TIMEOUT>".
std::string arg_display(const ArgDef& a) {
  // For example, a required positional ID gives "<ID>", an optional list FILES gives "[FILES]...",
  // an option timeout gives "--timeout <TIMEOUT>", and a flag once gives "--once".
  const std::string value_name(a.value_name);
  if (a.positional) {
    std::string s = a.required ? "<" + value_name + ">" : "[" + value_name + "]";
    if (a.kind == ValueKind::List) s += "...";
    return s;
  }
  std::string s = "--" + std::string(a.long_name);
  if (a.takes_value()) s += " <" + value_name + ">";
  return s;
}

// The words that lead to a command ("kiv live signoff"), linked from the
// innermost word outwards; written out only when a page or report needs it.
struct CommandPath {
  // Each node lives in a caller's stack frame, so the chain is valid only while the match runs.
  const CommandPath* parent;
  std::string_view word;

  // The recursion writes the outermost word first: a root "kiv" with a child "live" gives "kiv
  // live".
  std::string str() const {
    std::string out = parent ? parent->str() + " " : std::string();
    out += word;
    return out;
  }
};

// For {"a","b"} this gives "'a', 'b'".
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

// Stores a span and a reference only, so the argument list and options must outlive the Matcher.
class Matcher {
 public:
  Matcher(std::span<const std::string> args, const ParseOptions& options) : args_(args), opt_(options) {}

  // Matches args_[i..] against `cmd`; `path` is how usage lines name it.
  std::optional<ParseError> level(const CommandDef& cmd, const CommandPath& path, std::size_t i,
                                  ParseResult& out);

 private:
  struct Level {
    const CommandDef& cmd;
    const CommandPath& path;
    ParseResult& out;
    // Bit n stands for cmd.args[n]; a second use of the same option or flag finds its bit set.
    std::uint64_t seen = 0;  // named arguments already given, by their place in cmd.args
  };
  // define aborts past kMaxArgs ids, so every bit index stays below 12 and the shift fits in 64
  // bits.
  static_assert(ParseResult::kMaxArgs <= 64, "Level::seen has one bit per argument");

  ParseError usage_error(ErrorKind kind, const std::string& message, const Level& lv,
                         std::vector<std::string> tips = {}) const {
    // message keeps the bare reason, while text adds the tips and the usage line of this level.
    return ParseError{kind, message, format_usage_error(message, tips, usage_line(lv.cmd, lv.path.str()))};
  }
  // Standard output's style is asked for only here, when a page is actually rendered.
  HelpStyle help_style() const { return opt_.style ? *opt_.style : stdout_help_style(); }
  ParseError help_page(const CommandDef& cmd, const std::string& path,
                       ErrorKind kind = ErrorKind::DisplayHelp) const {
    return ParseError{kind, "", render_help(cmd, path, help_style())};
  }
  // Dereferences cmd.version without a check; each caller tests lv.cmd.version first.
  ParseError version_line(const CommandDef& cmd) const {
    // The root's own word, whatever name the program was started under.
    return ParseError{ErrorKind::DisplayVersion, "",
                      std::string(cmd.name) + " " + std::string(*cmd.version) + "\n"};
  }

  // Converts a typed value to the argument's kind and stores it.
  std::optional<ParseError> store(Level& lv, const ArgDef& a, std::string_view text);
  std::optional<ParseError> long_option(Level& lv, std::size_t& i);
  std::optional<ParseError> short_option(Level& lv, std::size_t& i);
  std::optional<ParseError> option_value(Level& lv, const ArgDef& a, std::optional<std::string> attached,
                                         std::size_t& i);
  ParseError unknown_long(const Level& lv, const std::string& typed, const std::string& name, std::size_t i) const;
  ParseError unknown_word(const Level& lv, const std::string& word) const;
  ParseError help_word(const CommandDef& cmd, const CommandPath& path, std::size_t i) const;
  std::optional<ParseError> finish(Level& lv);

  std::span<const std::string> args_;
  const ParseOptions& opt_;
};

std::optional<ParseError> Matcher::store(Level& lv, const ArgDef& a, std::string_view text) {
  // Each kind's failure goes through this lambda, so every InvalidValue report has the same form.
  auto invalid = [&](const std::string& reason) {
    std::vector<std::string> tips;
    // "invalid digit" alone would leave the reader to guess that the minus
    // sign is what is wrong.
    if (!a.unit.empty() && looks_like_negative_number(text)) {
      tips.push_back("'--" + std::string(a.long_name) + "' takes a whole number of " + std::string(a.unit) +
                     ", never below zero");
    }
    return usage_error(ErrorKind::InvalidValue,
                       "invalid value '" + std::string(text) + "' for '" + arg_display(a) + "': " + reason, lv,
                       tips);
  };
  switch (a.kind) {
    case ValueKind::Text:
    case ValueKind::List:
      // Text and list values are checked for UTF-8; paths are not.
      if (!is_valid_utf8(text)) return usage_error(ErrorKind::InvalidUtf8, kInvalidUtf8, lv);
      lv.out.add_value(a.id, std::string(text));
      return std::nullopt;
    case ValueKind::Path:
      // Paths are bytes on Linux: any non-empty one is taken as typed.
      if (text.empty()) return invalid("a path must not be empty");
      lv.out.add_value(a.id, std::filesystem::path(text));
      return std::nullopt;
    case ValueKind::U64: {
      if (!is_valid_utf8(text)) return usage_error(ErrorKind::InvalidUtf8, kInvalidUtf8, lv);
      auto n = parse_u64(text);
      // The number parser's own message becomes the reason after the colon.
      if (!n) return invalid(n.error().message);
      lv.out.add_value(a.id, *n);
      return std::nullopt;
    }
    case ValueKind::U32: {
      if (!is_valid_utf8(text)) return usage_error(ErrorKind::InvalidUtf8, kInvalidUtf8, lv);
      auto n = parse_u32(text);
      if (!n) return invalid(n.error().message);
      lv.out.add_value(a.id, *n);
      return std::nullopt;
    }
    case ValueKind::Flag:
      // The text is ignored: option_value passes "" for flags, and presence alone means true.
      lv.out.add_value(a.id, true);
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ParseError> Matcher::option_value(Level& lv, const ArgDef& a, std::optional<std::string> attached,
                                                std::size_t& i) {
  // a must point into lv.cmd.args, since its index there picks the bit; the third argument, for
  // example, gives 1<<2 = 4.
  const std::uint64_t bit = std::uint64_t{1} << (&a - lv.cmd.args.data());
  if (lv.seen & bit) {
    return usage_error(ErrorKind::ArgumentRepeated,
                       "the argument '" + arg_display(a) + "' cannot be used multiple times", lv);
  }
  lv.seen |= bit;
  if (!a.takes_value()) {
    if (attached) {
      return usage_error(ErrorKind::UnexpectedValue,
                         "unexpected value '" + *attached + "' for '" + arg_display(a) +
                             "' found; no more were expected",
                         lv);
    }
    // Flags store "", which store ignores for the Flag kind.
    return store(lv, a, "");
  }
  if (attached) return store(lv, a, *attached);
  // A number below zero is a value given, if a wrong one: refusing it as a
  // missing value would tell the user that nothing was typed.
  const bool negative_number =
      is_number_kind(a.kind) && i + 1 < args_.size() && looks_like_negative_number(args_[i + 1]);
  // With "--timeout -5", negative_number is true, so "-5" is taken and store rejects it with the
  // unit tip. With "--mode --once", or with the option last on the line, the value is missing.
  // "--" also counts as option-like here.
  if (i + 1 >= args_.size() || (looks_like_option(args_[i + 1]) && !negative_number)) {
    std::vector<std::string> tips;
    // A text that begins with "-" can still be given joined to its option.
    const bool text_like = a.kind == ValueKind::Text || a.kind == ValueKind::Path;
    // For "--message -x" the tip suggests "--message=-x"; no tip is given when the next word is
    // "--".
    if (text_like && i + 1 < args_.size() && args_[i + 1] != "--") {
      tips.push_back("to pass '" + args_[i + 1] + "' as a value, use '--" + std::string(a.long_name) + "=" +
                     args_[i + 1] + "'");
    }
    return usage_error(ErrorKind::MissingValue,
                       "a value is required for '" + arg_display(a) + "' but none was supplied", lv, tips);
  }
  // Consumes the value word; level's loop increment then moves past it.
  ++i;
  return store(lv, a, args_[i]);
}

ParseError Matcher::unknown_long(const Level& lv, const std::string& typed, const std::string& name,
                                 std::size_t i) const {
  std::vector<std::string> longs;
  for (const auto& a : lv.cmd.args) {
    if (!a.positional) longs.emplace_back(a.long_name);
  }
  // help and version are accepted long names, so they can be suggested too.
  longs.push_back("help");
  if (lv.cmd.version) longs.push_back("version");

  std::vector<std::string> tips;
  bool found = false;
  auto similar = similar_names(name, longs);
  if (!similar.empty()) {
    // Only the last name similar_names returns is offered.
    tips.push_back("a similar argument exists: '--" + similar.back() + "'");
    found = true;
  } else {
    // Perhaps it belongs to a word given later on the line: the word that
    // stands first wins.
    std::optional<std::size_t> best_pos;
    std::string best_tip;
    // Looks for each subcommand's word later on the line. The earliest position wins, and on a tie
    // the subcommand listed first is kept because an equal position is skipped.
    for (const auto& sub : lv.cmd.subcommands) {
      std::optional<std::size_t> at;
      for (std::size_t k = i + 1; k < args_.size(); ++k) {
        if (args_[k] == sub.name) {
          at = k;
          break;
        }
      }
      if (!at || (best_pos && *best_pos <= *at)) continue;
      std::vector<std::string> sub_longs;
      for (const auto& a : sub.args) {
        if (!a.positional) sub_longs.emplace_back(a.long_name);
      }
      sub_longs.push_back("help");
      auto sub_similar = similar_names(name, sub_longs);
      if (sub_similar.empty()) continue;
      best_pos = at;
      best_tip = "'" + std::string(sub.name) + " --" + sub_similar.back() + "' exists";
    }
    if (best_pos) {
      tips.push_back(best_tip);
      found = true;
    }
  }
  // The "-- value" tip appears when a positional exists and nothing similar was found, and always
  // when the last positional is a list.
  const ArgDef* last_positional = lv.cmd.last_positional();
  if (last_positional && (!found || last_positional->kind == ValueKind::List)) {
    tips.push_back("to pass '" + typed + "' as a value, use '-- " + typed + "'");
  }
  return usage_error(ErrorKind::UnknownArgument, "unexpected argument '--" + name + "' found", lv, tips);
}

std::optional<ParseError> Matcher::long_option(Level& lv, std::size_t& i) {
  const std::string& a = args_[i];
  // "--timeout=30" splits into body "timeout" and attached "30"; "--timeout=" gives an attached
  // empty value.
  std::string body = a.substr(2);
  std::optional<std::string> attached;
  auto eq = body.find('=');
  if (eq != std::string::npos) {
    attached = body.substr(eq + 1);
    body.resize(eq);
  }
  // Only the name is checked here; store checks the attached value according to its kind.
  if (!is_valid_utf8(body)) return usage_error(ErrorKind::InvalidUtf8, kInvalidUtf8, lv);
  // --help is always accepted; --version only when the command has a version.
  if (body == "help" || (body == "version" && lv.cmd.version)) {
    if (attached) {
      return usage_error(ErrorKind::UnexpectedValue,
                         "unexpected value '" + *attached + "' for '--" + body + "' found; no more were expected",
                         lv);
    }
    return body == "help" ? help_page(lv.cmd, lv.path.str()) : version_line(lv.cmd);
  }
  const ArgDef* def = lv.cmd.find_long(body);
  // The whole typed word is passed so the tip can quote it as typed.
  if (!def) return unknown_long(lv, a, body, i);
  return option_value(lv, *def, attached, i);
}

std::optional<ParseError> Matcher::short_option(Level& lv, std::size_t& i) {
  const std::string& a = args_[i];
  // The whole word is checked, including any value joined to a letter.
  if (!is_valid_utf8(a)) return usage_error(ErrorKind::InvalidUtf8, kInvalidUtf8, lv);
  for (std::size_t k = 1; k < a.size(); ++k) {
    const char c = a[k];
    // h and V are tested before find_short, so at these letters they always mean help and version.
    if (c == 'h') return help_page(lv.cmd, lv.path.str());
    if (c == 'V' && lv.cmd.version) return version_line(lv.cmd);
    const ArgDef* def = lv.cmd.find_short(c);
    if (!def) {
      std::vector<std::string> tips;
      if (lv.cmd.last_positional()) tips.push_back("to pass '" + a + "' as a value, use '-- " + a + "'");
      return usage_error(ErrorKind::UnknownArgument, "unexpected argument '" + a + "' found", lv, tips);
    }
    // Flag letters carry on through the cluster: "-ab" sets both, and "-aa" is reported as
    // repeated.
    if (!def->takes_value()) {
      if (auto err = option_value(lv, *def, std::nullopt, i)) return err;
      continue;
    }
    // After a value-taking letter, the rest of the word is its value: "-m5" and "-m=5" give "5",
    // "-mab" gives "ab", and "-m" alone takes the next word.
    std::string rest = a.substr(k + 1);
    if (!rest.empty() && rest.front() == '=') rest.erase(0, 1);
    else if (rest.empty()) return option_value(lv, *def, std::nullopt, i);
    return option_value(lv, *def, rest, i);
  }
  return std::nullopt;
}

ParseError Matcher::unknown_word(const Level& lv, const std::string& word) const {
  std::vector<std::string> names;
  for (const auto& s : lv.cmd.subcommands) {
    names.emplace_back(s.name);
    // Aliases and "help" are candidates as well, so a typo of either gets a suggestion.
    for (const auto& al : s.aliases) names.emplace_back(al.name);
  }
  names.push_back("help");
  auto similar = similar_names(word, names);
  std::vector<std::string> tips;
  // One suggestion and several are worded differently.
  if (similar.size() == 1) {
    tips.push_back("a similar subcommand exists: '" + similar.front() + "'");
  } else if (similar.size() > 1) {
    tips.push_back("some similar subcommands exist: " + quoted_list(similar));
  }
  return usage_error(ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + word + "'", lv, tips);
}

// Treats the words after "help" as a path into the tree: "help live start" renders the page of
// "<bin> live start".
ParseError Matcher::help_word(const CommandDef& cmd, const CommandPath& path, std::size_t i) const {
  const CommandDef* cur = &cmd;
  std::string cur_path = path.str();
  for (; i < args_.size(); ++i) {
    const std::string& name = args_[i];
    // The scratch result and this Level exist only so usage_error and unknown_word can report
    // against the current command.
    ParseResult scratch;
    // With a null parent, str() returns cur_path itself, which already holds the whole path.
    const CommandPath here{nullptr, cur_path};
    Level lv{*cur, here, scratch};
    if (!is_valid_utf8(name)) return usage_error(ErrorKind::InvalidUtf8, kInvalidUtf8, lv);
    if (looks_like_option(name)) {
      std::string message = "unexpected argument '" + name + "' found";
      return ParseError{ErrorKind::UnknownArgument, message,
                        format_usage_error(message, {}, help_word_usage_line(path.str()))};
    }
    // A further "help" word under a command with subcommands shows the page about the help word
    // itself.
    if (name == "help" && cur->has_subcommands()) {
      return ParseError{ErrorKind::DisplayHelp, "", render_help_word_help(cur_path, help_style())};
    }
    const CommandDef* sub = cur->find_subcommand(name);
    if (!sub) return unknown_word(lv, name);
    cur = sub;
    cur_path += " ";
    cur_path += sub->name;
  }
  // Reached when every word matched, or when there were none: a bare "help" renders the page of
  // the command it follows.
  return help_page(*cur, cur_path);
}

std::optional<ParseError> Matcher::finish(Level& lv) {
  const CommandDef& cmd = lv.cmd;
  // Reaching here under a command with subcommands means no word was given; an optional subcommand
  // is not an error.
  if (cmd.has_subcommands()) {
    if (!cmd.subcommand_required) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& s : cmd.subcommands) {
      // Hidden subcommands are left out of the list, and "help" is appended.
      if (!s.hidden) names.emplace_back(s.name);
    }
    names.push_back("help");
    std::string list;
    for (std::size_t k = 0; k < names.size(); ++k) list += (k ? ", " : "") + names[k];
    return usage_error(ErrorKind::MissingSubcommand,
                       "'" + lv.path.str() + "' requires a subcommand but one was not provided\n  [subcommands: " + list +
                           "]",
                       lv);
  }
  std::string missing;
  for (const auto& a : cmd.args) {
    // All missing required arguments are collected so that one report names each of them on its
    // own line.
    if (a.required && !lv.out.has_values(a.id)) missing += "\n  " + arg_display(a);
  }
  if (!missing.empty()) {
    return usage_error(ErrorKind::MissingRequiredArgument,
                       "the following required arguments were not provided:" + missing, lv);
  }
  // Defaults go through store, so a default is converted just like typed text. Absent flags get
  // false, so take_flag finds a value for them, while other absent arguments stay empty and their
  // takes return nullopt.
  for (const auto& a : cmd.args) {
    if (lv.out.has_values(a.id)) continue;
    if (a.default_value) {
      if (auto err = store(lv, a, *a.default_value)) return err;
    } else if (a.kind == ValueKind::Flag) {
      lv.out.add_value(a.id, false);
    }
  }
  return std::nullopt;
}

std::optional<ParseError> Matcher::level(const CommandDef& cmd, const CommandPath& path, std::size_t i,
                                         ParseResult& out) {
  // Defining every id first lets has_values and the takes work for arguments that were never
  // typed.
  for (const auto& a : cmd.args) out.define(a.id, a.kind);
  // Only when no words remain for this level, such as a bare command word at the end of the line.
  if (cmd.help_on_empty && i >= args_.size()) {
    return help_page(cmd, path.str(), ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
  }
  Level lv{cmd, path, out};
  std::size_t next_positional = 0;
  bool escaped = false;                // after "--"
  const ArgDef* trailing = nullptr;    // the list, once it has its first value

  for (; i < args_.size(); ++i) {
    const std::string& a = args_[i];
    // Once the list has a value, every later word, including "--" and "-x", is stored in it.
    if (trailing) {
      if (auto err = store(lv, *trailing, a)) return err;
      continue;
    }
    // Only the first "--" escapes; a later one is handled as a plain word.
    if (!escaped && a == "--") {
      escaped = true;
      continue;
    }
    if (!escaped && looks_like_option(a)) {
      auto err = a[1] == '-' ? long_option(lv, i) : short_option(lv, i);
      if (err) return err;
      continue;
    }
    // A command with subcommands takes no positionals, so every plain word must name a subcommand.
    if (cmd.has_subcommands()) {
      if (!is_valid_utf8(a)) return usage_error(ErrorKind::InvalidUtf8, kInvalidUtf8, lv);
      // After "--" a word cannot select a subcommand; the tip names it when it matches one.
      if (escaped) {
        std::vector<std::string> tips;
        if (cmd.find_subcommand(a) || a == "help") {
          tips.push_back("subcommand '" + a + "' exists; to use it, remove the '--' before it");
        }
        return usage_error(ErrorKind::UnknownArgument, "unexpected argument '" + a + "' found", lv, tips);
      }
      // "help" is tested before find_subcommand, so it always leads to help_word.
      if (a == "help") return help_word(cmd, path, i + 1);
      const CommandDef* sub = cmd.find_subcommand(a);
      if (!sub) return unknown_word(lv, a);
      ParseResult sub_result;
      // The rest of the line belongs to the subcommand, and this level returns right after
      // attaching its result.
      if (auto err = level(*sub, CommandPath{&path, sub->name}, i + 1, sub_result)) return err;
      out.set_subcommand(std::string(sub->name), std::move(sub_result));
      return std::nullopt;
    }
    const ArgDef* p = cmd.positional(next_positional);
    if (!p) {
      if (!is_valid_utf8(a)) return usage_error(ErrorKind::InvalidUtf8, kInvalidUtf8, lv);
      return usage_error(ErrorKind::UnknownArgument, "unexpected argument '" + a + "' found", lv);
    }
    if (auto err = store(lv, *p, a)) return err;
    // A list stays the current positional and switches on trailing mode; other positionals advance
    // to the next one.
    if (p->kind == ValueKind::List) {
      trailing = p;
    } else {
      ++next_positional;
    }
  }
  return finish(lv);
}

}  // namespace

Parsed<ParseResult> match_args(const CommandDef& root, std::span<const std::string> args,
                               const ParseOptions& options) {
  Matcher m(args, options);
  ParseResult out;
  // The moved error is turned into the failing alternative of Parsed by its converting
  // constructor.
  if (auto err = m.level(root, CommandPath{nullptr, options.bin_name}, 0, out)) return std::move(*err);
  return out;
}

Parsed<ParseResult> match_args(const CommandDef& root, const std::vector<std::string>& args,
                               const ParseOptions& options) {
  return match_args(root, std::span<const std::string>(args), options);
}

}  // namespace kiv::cli
