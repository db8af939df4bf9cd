/*
 * Renders help pages from the constant command tree. render_help gathers one list of spec and help
 * entries per section (commands, arguments, options), render_section lays each out in two columns,
 * and page joins the about text, the usage line and the sections. HelpStyle sets the column width
 * and whether help text wraps, and stdout_help_style reads both from the terminal.
 * format_usage_error frames usage errors, and format_conversion_error frames record conversion
 * errors with the root's usage line.
 */
#include "cli/help.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "cli/text.hpp"

namespace kiv::cli {

namespace {

// The column where help text starts when a section puts it below its name.
constexpr std::size_t kNextLineIndent = 10;
constexpr const char* kHelpWordAbout = "Print this message or the help of the given subcommand(s)";

struct Entry {
  std::string spec;
  std::string help;
};

// Greedy word wrap of `text` at `width` columns; later lines start with
// `indent` spaces (the first line's start is the caller's).
std::string wrap_text(const std::string& text, std::size_t width, std::size_t indent) {
  // Widths under ten are raised to ten, so even a narrow column holds a few words.
  if (width < 10) width = 10;
  std::string out;
  std::size_t line_len = 0;
  std::size_t i = 0;
  bool first_word = true;
  // Splits on single spaces. A word longer than the width is never broken, and two spaces in a row
  // give an empty word. line_len leaves out the indent, so callers pass the width less the indent.
  // With width 10, "aaaa bbbb cccc" gives "aaaa bbbb", then a line feed, the indent and "cccc".
  while (i < text.size()) {
    std::size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    std::string word = text.substr(i, j - i);
    std::size_t w = display_width(word);
    if (!first_word && line_len + 1 + w > width) {
      out += "\n" + std::string(indent, ' ');
      line_len = 0;
    } else if (!first_word) {
      out += ' ';
      ++line_len;
    }
    out += word;
    line_len += w;
    first_word = false;
    i = j + 1;
  }
  return out;
}

std::string render_section(const std::string& heading, const std::vector<Entry>& entries, const HelpStyle& style) {
  std::size_t longest = 0;
  for (const auto& e : entries) longest = std::max(longest, display_width(e.spec));
  const std::size_t taken = longest + 4;  // two spaces of indent, two between columns

  // Help texts go below their names when the name column is wide and some
  // text would not fit beside it.
  bool next_line = false;
  for (const auto& e : entries) {
    // One decision covers the whole section. At width 100, a longest spec of 40 gives taken 44, a
    // ratio of 0.44, so any help text over 56 columns moves every entry's help below its name. The
    // width >= taken test keeps the unsigned subtraction from wrapping around.
    if (style.width >= taken && static_cast<double>(taken) / static_cast<double>(style.width) > 0.40 &&
        display_width(e.help) > style.width - taken) {
      next_line = true;
    }
  }

  std::string out = heading + ":\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i != 0) out += "\n";
    out += "  " + e.spec;
    // An entry without help is just its spec, with no padding after it.
    if (e.help.empty()) continue;
    if (next_line) {
      out += "\n" + std::string(kNextLineIndent, ' ');
      out += style.wrap ? wrap_text(e.help, style.width - kNextLineIndent, kNextLineIndent) : e.help;
    } else {
      // Pads every spec to the longest plus two spaces, so all help texts start at column taken.
      out += std::string(longest - display_width(e.spec) + 2, ' ');
      // When the width leaves no room beside the names, the help is written unwrapped.
      out += style.wrap && style.width > taken ? wrap_text(e.help, style.width - taken, taken) : e.help;
    }
  }
  return out;
}

std::string positional_spec(const ArgDef& a) {
  const std::string value_name(a.value_name);
  // A required positional shows as <ID>, an optional one as [MODE], and a list adds "...".
  std::string s = a.required ? "<" + value_name + ">" : "[" + value_name + "]";
  if (a.kind == ValueKind::List) s += "...";
  return s;
}

std::string option_spec(const ArgDef& a) {
  // Four spaces take the place of "-x, ", so long names line up whether or not a short name
  // exists.
  std::string s = a.short_name ? std::string("-") + a.short_name + ", " : std::string("    ");
  s += "--";
  s += a.long_name;
  if (a.takes_value()) {
    s += " <";
    s += a.value_name;
    s += ">";
  }
  return s;
}

std::string with_default(const ArgDef& a) {
  // The default is appended as [default: D], and stands alone when there is no help text.
  if (!a.default_value) return std::string(a.help);
  std::string d = "[default: " + std::string(*a.default_value) + "]";
  return a.help.empty() ? d : std::string(a.help) + " " + d;
}

std::string page(const std::string& about, const std::string& usage, const std::vector<std::string>& sections,
                 const HelpStyle& style) {
  std::string out = style.wrap ? wrap_text(about, style.width, 0) : about;
  out += "\n\nUsage: " + usage;
  if (!sections.empty()) {
    out += "\n\n";
    for (std::size_t i = 0; i < sections.size(); ++i) {
      if (i != 0) out += "\n\n";
      out += sections[i];
    }
  }
  out += "\n";
  return out;
}

}  // namespace

HelpStyle stdout_help_style() {
  HelpStyle style;
  // Off a terminal the defaults stay: width 100, no wrap. On a terminal, wrap is on even when the
  // ioctl fails or reports under 20 columns, and the width then stays 100.
  if (isatty(STDOUT_FILENO)) {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) {
      style.width = std::min<std::size_t>(ws.ws_col, 100);
    }
    style.wrap = true;
  }
  return style;
}

std::string program_display_name(const std::string& argv0) {
  // Trailing slashes are removed first, so "/usr/bin/kiv/" gives kiv, and "/" is left empty and
  // falls back to kiv.
  std::string_view name = argv0;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || !is_valid_utf8(name)) return "kiv";
  return std::string(name);
}

std::string usage_line(const CommandDef& cmd, const std::string& path) {
  std::string out = path;
  // [OPTIONS] appears only for optional non-positionals; required options do not add it.
  bool has_options = std::any_of(cmd.args.begin(), cmd.args.end(),
                                 [](const ArgDef& a) { return !a.positional && !a.required; });
  if (has_options) out += " [OPTIONS]";
  for (const auto& a : cmd.args) {
    if (a.positional) out += " " + positional_spec(a);
  }
  if (cmd.has_subcommands()) out += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string help_word_usage_line(const std::string& parent_path) { return parent_path + " help [COMMAND]..."; }

// Hidden subcommands are left out of Commands, and the help word is always listed last. Options
// always holds at least -h, while Arguments appears only when there are positionals.
std::string render_help(const CommandDef& cmd, const std::string& path, const HelpStyle& style) {
  std::vector<std::string> sections;
  if (cmd.has_subcommands()) {
    std::vector<Entry> entries;
    for (const auto& s : cmd.subcommands) {
      if (!s.hidden) entries.push_back({std::string(s.name), std::string(s.about)});
    }
    entries.push_back({"help", kHelpWordAbout});
    sections.push_back(render_section("Commands", entries, style));
  }
  std::vector<Entry> positionals;
  for (const auto& a : cmd.args) {
    if (a.positional) positionals.push_back({positional_spec(a), with_default(a)});
  }
  if (!positionals.empty()) sections.push_back(render_section("Arguments", positionals, style));
  std::vector<Entry> options;
  for (const auto& a : cmd.args) {
    if (!a.positional) options.push_back({option_spec(a), with_default(a)});
  }
  options.push_back({"-h, --help", "Print help"});
  if (cmd.version) options.push_back({"-V, --version", "Print version"});
  sections.push_back(render_section("Options", options, style));
  return page(std::string(cmd.about), usage_line(cmd, path), sections, style);
}

std::string render_help_word_help(const std::string& parent_path, const HelpStyle& style) {
  std::vector<std::string> sections{
      render_section("Arguments", {{"[COMMAND]...", "Print help for the subcommand(s)"}}, style)};
  return page(kHelpWordAbout, help_word_usage_line(parent_path), sections, style);
}

std::string render_root_help(const std::string& argv0) {
  return render_help(root_command(), program_display_name(argv0), stdout_help_style());
}

std::string format_usage_error(const std::string& message, const std::vector<std::string>& tips,
                               const std::string& usage) {
  std::string out = "error: " + message + "\n";
  if (!tips.empty()) {
    out += "\n";
    for (const auto& t : tips) out += "  tip: " + t + "\n";
  }
  out += "\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
  return out;
}

std::string format_conversion_error(const std::string& message) {
  const CommandDef& root = root_command();
  return format_usage_error(message, {}, usage_line(root, std::string(root.name)));
}

}  // namespace kiv::cli
