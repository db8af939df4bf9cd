// From a parse result to the typed records, and the parse entry.
#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "cli/command_def.hpp"
#include "cli/help.hpp"
#include "cli/parser.hpp"
#include "cli/records.hpp"

namespace kiv::cli {

namespace {

// Cli::from_parse_result converts only when the matched word is in this list; any other word, or
// none, gives a default Cli and not an error. A word that Commands::from_parse_result handles but
// that is absent here is never converted, and the array's size must equal the number of entries.
constexpr std::array<std::string_view, 28> kTopLevelWords = {
    "setup",         "poll",       "send",        "ring",         "list",
    "whoami",        "stop",       "cleanup-session", "gsd-setup", "reboot",
    "signoff",       "stash",      "reply",       "session-resume", "plugin-session-start",
    "live",          "new-alarm",  "hook-subagent-start", "hook-subagent-stop", "list-working",
    "_psyche-wrapper", "_spine-wrapper", "_touch-wrapper", "hook-check", "hook-idle",
    "hook-prompt",   "doctor",     "_echo-commune"};

// Both converters use this when the parse result carries no subcommand, and parse_command_line
// frames its message with the root usage line.
ParseError missing_subcommand() {
  return ParseError{ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided", {}};
}

// The unknown word is quoted in the message: 'foo' gives "the subcommand 'foo' wasn't recognized".
ParseError unrecognized_subcommand(const std::string& word) {
  return ParseError{ErrorKind::InvalidSubcommand, "the subcommand '" + word + "' wasn't recognized", {}};
}

// Takes fields one by one, in the order the caller asks for them. After the
// first missing required field it takes nothing more and remembers the error.
class Taker {
 public:
  // Holds a reference, so the ParseResult must outlive the Taker.
  explicit Taker(ParseResult& r) : r_(r) {}

  // Required getters go through required(): a missing field yields the type's default value and
  // records the error. The records below are built with braced lists, which C++ evaluates left to
  // right, so the reported field is the first missing one in the order each record names them.
  std::string text(const char* id) { return required(id, [&] { return r_.take_text(id); }); }
  bool flag(const char* id) { return required(id, [&] { return r_.take_flag(id); }); }
  std::uint64_t u64(const char* id) { return required(id, [&] { return r_.take_u64(id); }); }
  std::uint32_t u32(const char* id) { return required(id, [&] { return r_.take_u32(id); }); }
  // Optional getters never record an error: an absent field is nullopt, and after a failure
  // nothing more is taken.
  std::optional<std::string> opt_text(const char* id) { return failed() ? std::nullopt : r_.take_text(id); }
  std::optional<std::uint64_t> opt_u64(const char* id) { return failed() ? std::nullopt : r_.take_u64(id); }
  std::optional<std::filesystem::path> opt_path(const char* id) {
    return failed() ? std::nullopt : r_.take_path(id);
  }
  // After a failure an empty list stands in, and the caller's failed() check discards the record
  // that holds it.
  std::vector<std::string> list(const char* id) { return failed() ? std::vector<std::string>{} : r_.take_list(id); }

  bool failed() const { return error_.has_value(); }
  // Only valid once failed() is true, since it dereferences the stored optional.
  ParseError error() const { return *error_; }

 private:
  template <typename F>
  auto required(const char* id, F take) -> typename decltype(take())::value_type {
    using T = typename decltype(take())::value_type;
    if (failed()) return T{};
    auto v = take();
    if (!v) {
      // For a missing "id" the message reads: the following required argument was not provided:
      // id.
      error_ = ParseError{ErrorKind::MissingRequiredArgument,
                          std::string("the following required argument was not provided: ") + id,
                          {}};
      return T{};
    }
    return std::move(*v);
  }

  ParseResult& r_;
  std::optional<ParseError> error_;
};

}  // namespace

// Reads the word under `live` and its own parse result, then builds the matching record from its
// fields. An unknown word returns InvalidSubcommand and a missing word returns MissingSubcommand.
Parsed<LiveCommands> LiveCommands::from_parse_result(ParseResult& result) {
  auto sub = result.take_subcommand();
  if (!sub) return missing_subcommand();
  const std::string& w = sub->first;
  Taker t(sub->second);
  LiveCommands out;
  if (w == "start") out.value = Start{t.text("id"), t.opt_u64("period")};
  else if (w == "stop") out.value = Stop{t.opt_text("id"), t.flag("all")};
  else if (w == "list") out.value = List{};
  else if (w == "commune") out.value = Commune{t.opt_text("self_id")};
  else if (w == "pulse-wait") out.value = PulseWait{t.u64("seconds")};
  else if (w == "list-psyches") out.value = ListPsyches{};
  else if (w == "context-save") out.value = ContextSave{t.text("self_id"), t.list("summary")};
  else if (w == "psyche-download") out.value = PsycheDownload{t.opt_text("self_id")};
  else if (w == "clear-psyche") out.value = ClearPsyche{t.opt_text("self_id")};
  else if (w == "revive") out.value = Revive{t.text("id"), t.opt_u64("period")};
  else if (w == "boot-spine") out.value = BootSpine{t.text("id")};
  else if (w == "signoff") out.value = Signoff{t.text("id"), t.opt_text("has_psyche"), t.opt_text("message")};
  else if (w == "amend-signoff") out.value = AmendSignoff{t.text("self_id"), t.list("message")};
  else if (w == "fork") out.value = Fork{t.text("src"), t.text("new_id"), t.opt_u64("period")};
  else if (w == "pick-spec") out.value = PickSpec{t.opt_text("resolve")};
  else return unrecognized_subcommand(w);
  // A record built after a failed take holds placeholder values, so the error is returned instead
  // of it.
  if (t.failed()) return t.error();
  return out;
}

// The same scheme for the top-level words: each record's fields are taken in the order listed, and
// that order decides which missing field is reported.
Parsed<Commands> Commands::from_parse_result(ParseResult& result) {
  auto sub = result.take_subcommand();
  if (!sub) return missing_subcommand();
  const std::string& w = sub->first;
  Taker t(sub->second);
  Commands out;
  if (w == "setup") out.value = Setup{t.text("id"), t.text("mode")};
  else if (w == "poll")
    out.value = Poll{t.text("id"),        t.text("mode"),          t.flag("setup"),
                     t.flag("live"),      t.flag("psyche"),        t.u64("timeout"),
                     t.opt_text("session_id"), t.opt_u64("pulse_interval"), t.flag("once")};
  else if (w == "send") out.value = Send{t.text("target"), t.opt_text("from"), t.opt_text("reply_to"), t.flag("deferred")};
  else if (w == "ring") out.value = Ring{t.text("target"), t.opt_text("from")};
  else if (w == "list") out.value = List{t.flag("online")};
  else if (w == "whoami") out.value = Whoami{};
  else if (w == "stop") out.value = Stop{t.opt_text("id"), t.flag("all")};
  else if (w == "cleanup-session") out.value = CleanupSession{t.opt_text("session_id")};
  else if (w == "gsd-setup") out.value = GsdSetup{};
  else if (w == "reboot") out.value = Reboot{t.opt_text("id")};
  else if (w == "signoff") out.value = Signoff{t.text("id"), t.opt_text("has_psyche")};
  else if (w == "stash") out.value = Stash{t.text("id"), t.opt_text("has_psyche")};
  else if (w == "reply") out.value = Reply{t.text("sender"), t.opt_text("my_id")};
  else if (w == "session-resume") out.value = SessionResume{};
  else if (w == "plugin-session-start") out.value = PluginSessionStart{};
  else if (w == "live") {
    // `live` converts its own nested parse result, so the Taker is unused for this word and a
    // nested error is returned unchanged.
    auto live = LiveCommands::from_parse_result(sub->second);
    if (!live) return std::move(live).error();
    out.value = Live{std::move(live).value()};
  } else if (w == "new-alarm")
    out.value = NewAlarm{t.text("self_id"), t.text("time_spec"), t.opt_path("message_file"), t.list("message")};
  else if (w == "hook-subagent-start") out.value = HookSubagentStart{};
  else if (w == "hook-subagent-stop") out.value = HookSubagentStop{};
  else if (w == "list-working") out.value = ListWorking{t.opt_text("self_id")};
  else if (w == "_psyche-wrapper")
    out.value = PsycheWrapper{t.text("self_id"), t.u64("period"), t.u32("gen"), t.text("session_name")};
  else if (w == "_spine-wrapper") out.value = SpineWrapper{t.text("spine_id"), t.text("touch_id")};
  else if (w == "_touch-wrapper") out.value = TouchWrapper{t.text("spine_id"), t.text("touch_id")};
  else if (w == "hook-check") out.value = HookCheck{};
  else if (w == "hook-idle") out.value = HookIdle{};
  else if (w == "hook-prompt") out.value = HookPrompt{};
  else if (w == "doctor") out.value = Doctor{t.flag("fix")};
  else if (w == "_echo-commune")
    out.value = EchoCommune{t.text("session_uuid"), t.text("self_id"), t.text("psyche_id")};
  else return unrecognized_subcommand(w);
  if (t.failed()) return t.error();
  return out;
}

// Without a subcommand word, or with one outside kTopLevelWords, this yields a default Cli rather
// than an error. Otherwise conversion errors pass through.
Parsed<Cli> Cli::from_parse_result(ParseResult& result) {
  const auto& word = result.subcommand_name();
  if (!word || std::find(kTopLevelWords.begin(), kTopLevelWords.end(), *word) == kTopLevelWords.end()) {
    return Cli{};
  }
  auto command = Commands::from_parse_result(result);
  if (!command) return std::move(command).error();
  return Cli{std::move(command).value()};
}

namespace {

// The hook handlers take no arguments, and Claude Code starts one before
// every tool call and every prompt: their bare command lines are known
// without walking the command tree. Anything more (`--help`, a stray
// argument) takes the general route and its messages.
std::optional<Cli> bare_hook_command(const std::vector<std::string>& args) {
  // Only the exact two-word form matches: {"kiv", "hook-check"} returns a record at once, while
  // {"kiv", "hook-check", "--help"} goes on to match_args.
  if (args.size() != 2) return std::nullopt;
  const std::string& word = args[1];
  if (word == "hook-check") return Cli{Commands{Commands::HookCheck{}}};
  if (word == "hook-prompt") return Cli{Commands{Commands::HookPrompt{}}};
  if (word == "hook-idle") return Cli{Commands{Commands::HookIdle{}}};
  if (word == "hook-subagent-start") return Cli{Commands{Commands::HookSubagentStart{}}};
  if (word == "hook-subagent-stop") return Cli{Commands{Commands::HookSubagentStop{}}};
  return std::nullopt;
}

}  // namespace

// Order: the hook fast path, then match_args against the constant root tree, then conversion to
// records. Matching errors are returned as match_args built them, and conversion errors get their
// report text here.
Parsed<Cli> Cli::parse_command_line(const std::vector<std::string>& args) {
  if (auto hook = bare_hook_command(args)) return std::move(*hook);
  const CommandDef& root = root_command();
  ParseOptions options;
  // An empty argument vector shows the root's own name and matches an empty rest. Otherwise
  // argv[0] is dropped from the rest and named by program_display_name.
  options.bin_name = args.empty() ? std::string(root.name) : program_display_name(args.front());
  const auto rest = std::span<const std::string>(args).subspan(args.empty() ? 0 : 1);

  auto matched = match_args(root, rest, options);
  if (!matched) return std::move(matched).error();

  auto cli = Cli::from_parse_result(matched.value());
  if (!cli) {
    ParseError err = std::move(cli).error();
    // The report text for a conversion error is built from its message, with the root's usage
    // line.
    err.text = format_conversion_error(err.message);
    return err;
  }
  return cli;
}

}  // namespace kiv::cli
