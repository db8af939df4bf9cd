// The command tree of kiv as constant data. Every name an argument shows is
// written out: the value name is the id in upper case, the long name is the
// id with "-" for "_" (tests/cli walk the tree to hold every entry to that).
#include "cli/command_def.hpp"

namespace kiv::cli {

namespace {

using K = ValueKind;

// A positional argument.
constexpr ArgDef pos(std::string_view id, std::string_view value_name, bool required, K kind = K::Text,
                     std::string_view help = {}) {
  // Fields not set here keep their defaults, so a positional has no long name. find_long and
  // find_short skip positionals through the positional test anyway.
  ArgDef a;
  a.id = id;
  a.positional = true;
  a.value_name = value_name;
  a.required = required;
  a.kind = kind;
  a.help = help;
  return a;
}

// An optional positional with a default.
constexpr ArgDef pos_default(std::string_view id, std::string_view value_name, std::string_view default_value) {
  // This is pos with required false; only the stored default differs.
  ArgDef a = pos(id, value_name, false);
  a.default_value = default_value;
  return a;
}

// A named flag (no value).
constexpr ArgDef flag(std::string_view id, std::string_view long_name, std::string_view help = {}) {
  // A flag gets kind Flag and no value_name, since it takes no value.
  ArgDef a;
  a.id = id;
  a.long_name = long_name;
  a.kind = K::Flag;
  a.help = help;
  return a;
}

// A named option taking one value; never required in this tree.
constexpr ArgDef opt(std::string_view id, std::string_view long_name, std::string_view value_name, K kind,
                     std::string_view help = {}) {
  ArgDef a;
  a.id = id;
  a.long_name = long_name;
  a.value_name = value_name;
  a.kind = kind;
  a.help = help;
  return a;
}

// Takes the definition by value and returns a changed copy. That lets these helpers nest inside
// constant array initializers, as in signoff's -m.
constexpr ArgDef with_short(ArgDef a, char c) {
  a.short_name = c;
  return a;
}

// The default is stored as text, for example "500" for poll's timeout, whatever the option's kind.
constexpr ArgDef with_default(ArgDef a, std::string_view default_value) {
  a.default_value = default_value;
  return a;
}

// A number option whose refusal says what the number counts.
constexpr ArgDef with_unit(ArgDef a, std::string_view unit) {
  a.unit = unit;
  return a;
}

// The pulse period of the live words that start an agent.
constexpr ArgDef period_opt() { return with_unit(opt("period", "period", "PERIOD", K::U64), "seconds"); }

// args defaults to an empty span, which gives an argumentless word such as "list". The spans point
// at the constant arrays below, which live for the whole program.
constexpr CommandDef cmd(std::string_view name, std::string_view about, std::span<const ArgDef> args = {}) {
  CommandDef c;
  c.name = name;
  c.about = about;
  c.args = args;
  return c;
}

// Hidden words stay in their array, so find_subcommand still resolves them by name.
constexpr CommandDef hidden(CommandDef c) {
  c.hidden = true;
  return c;
}

// find_subcommand checks these aliases after the word's own name.
constexpr CommandDef with_aliases(CommandDef c, std::span<const AliasDef> aliases) {
  c.aliases = aliases;
  return c;
}

// A word whose own job is to hold words: shown with its help when nothing
// follows it, and refused without one of them.
constexpr CommandDef group(CommandDef c, std::span<const CommandDef> subcommands) {
  c.subcommands = subcommands;
  c.subcommand_required = true;
  c.help_on_empty = true;
  return c;
}

// --- live words ---

constexpr ArgDef kLiveStartArgs[] = {pos("id", "ID", true), period_opt()};
// The ID is optional beside the --all flag; this definition sets no rule between the two.
constexpr ArgDef kLiveStopArgs[] = {pos("id", "ID", false), flag("all", "all")};
constexpr ArgDef kLiveCommuneArgs[] = {pos("self_id", "SELF_ID", false)};
constexpr ArgDef kPulseWaitArgs[] = {pos("seconds", "SECONDS", true, K::U64)};
// The List kind sits on the last positional, which is the one last_positional returns for this
// word.
constexpr ArgDef kContextSaveArgs[] = {pos("self_id", "SELF_ID", true), pos("summary", "SUMMARY", false, K::List)};
constexpr ArgDef kPsycheDownloadArgs[] = {pos("self_id", "SELF_ID", false)};
constexpr ArgDef kClearPsycheArgs[] = {pos("self_id", "SELF_ID", false)};
constexpr ArgDef kReviveArgs[] = {pos("id", "ID", true), period_opt()};
constexpr ArgDef kBootSpineArgs[] = {pos("id", "ID", true)};
// This word's -m is the only short name anywhere in this tree.
constexpr ArgDef kLiveSignoffArgs[] = {
    pos("id", "ID", true), pos("has_psyche", "HAS_PSYCHE", false),
    with_short(opt("message", "message", "MESSAGE", K::Text, "Optional final commune message bundled with signoff"),
               'm')};
constexpr ArgDef kAmendSignoffArgs[] = {pos("self_id", "SELF_ID", true), pos("message", "MESSAGE", false, K::List)};
// Two required positionals, then the shared period option from period_opt.
constexpr ArgDef kForkArgs[] = {
    pos("src", "SRC", true, K::Text, "Source agent ID \u2014 must have an existing context file in psyches/tracked/"),
    pos("new_id", "NEW_ID", true, K::Text, "New agent ID \u2014 must not already have an kivery perch"),
    period_opt()};
constexpr ArgDef kPickSpecArgs[] = {
    opt("resolve", "resolve", "RESOLVE", K::Text,
        "Resolve a user-typed agent name against project + kivery state. When set, output kind is \"resolve\" "
        "instead of auto/pick/prompt-new")};

// find_subcommand scans this array in order and returns the first hit. The names here are all
// distinct, so order never changes which word is found.
constexpr CommandDef kLiveWords[] = {
    cmd("start", "Start a live agent", kLiveStartArgs),
    cmd("stop", "Stop a live agent or all live agents", kLiveStopArgs),
    cmd("list", "List live agents"),
    cmd("commune", "Send a communal update (reads message body from stdin)", kLiveCommuneArgs),
    cmd("pulse-wait", "Wait for a pulse", kPulseWaitArgs),
    cmd("list-psyches", "List psyche processes"),
    cmd("context-save", "Save context for a live agent", kContextSaveArgs),
    cmd("psyche-download", "Download psyche state", kPsycheDownloadArgs),
    cmd("clear-psyche", "Clear psyche state", kClearPsycheArgs),
    cmd("revive", "Revive a live agent", kReviveArgs),
    cmd("boot-spine", "Start the Spine supervisor", kBootSpineArgs),
    cmd("signoff", "Graceful signoff with INIT_SIGNOFF", kLiveSignoffArgs),
    cmd("amend-signoff", "Amend Psyche context after signoff with additional notes", kAmendSignoffArgs),
    cmd("fork",
        "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
        "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are "
        "validated against id_validate regex",
        kForkArgs),
    cmd("pick-spec",
        "Build an AskUserQuestion-ready JSON spec for /zem:live no-arg picker. Without --resolve, "
        "emits an `auto`/`pick`/`prompt-new` spec based on project-local repo history. With "
        "--resolve <name>, emits a `resolve` spec describing cross-repo collision state for that "
        "name",
        kPickSpecArgs),
};

// --- top-level words ---

constexpr ArgDef kSetupArgs[] = {pos("id", "ID", true), pos_default("mode", "MODE", "listen")};
// The timeout option stacks three helpers: kind U64, the default "500", and the unit
// "milliseconds" that refusals mention.
constexpr ArgDef kPollArgs[] = {
    pos("id", "ID", true),
    pos_default("mode", "MODE", "listen"),
    flag("setup", "setup"),
    flag("live", "live"),
    flag("psyche", "psyche"),
    with_unit(with_default(opt("timeout", "timeout", "TIMEOUT", K::U64,
                               "TCP accept timeout in milliseconds (default: 500)"),
                           "500"),
              "milliseconds"),
    opt("session_id", "session-id", "SESSION_ID", K::Text,
        "Use this session ID instead of generating one (accepts Claude Code UUID)"),
    with_unit(opt("pulse_interval", "pulse-interval", "PULSE_INTERVAL", K::U64,
                  "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no message"),
              "seconds"),
    flag("once", "once",
         "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). Default behavior "
         "is stream mode (long-running, one <EVENT> line per delivery)")};
constexpr ArgDef kSendArgs[] = {
    pos("target", "TARGET", true), pos("from", "FROM", false),
    opt("reply_to", "reply-to", "REPLY_TO", K::Text, "Reply to a sender (formerly standalone reply command)"),
    flag("deferred", "deferred", "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence")};
// Lets "deliver" resolve to send through find_subcommand.
constexpr AliasDef kSendAliases[] = {{"deliver", false}};
constexpr ArgDef kRingArgs[] = {pos("target", "TARGET", true), pos("from", "FROM", false)};
// Lets "ask" resolve to ring the same way.
constexpr AliasDef kRingAliases[] = {{"ask", false}};
constexpr ArgDef kListArgs[] = {flag("online", "online", "Show only online perches")};
constexpr ArgDef kStopArgs[] = {pos("id", "ID", false), flag("all", "all")};
constexpr ArgDef kCleanupSessionArgs[] = {pos("session_id", "SESSION_ID", false)};
constexpr ArgDef kRebootArgs[] = {pos("id", "ID", false)};
constexpr ArgDef kSignoffArgs[] = {pos("id", "ID", true), pos("has_psyche", "HAS_PSYCHE", false)};
constexpr ArgDef kStashArgs[] = {pos("id", "ID", true), pos("has_psyche", "HAS_PSYCHE", false)};
constexpr ArgDef kReplyArgs[] = {pos("sender", "SENDER", true), pos("my_id", "MY_ID", false)};
// The message-file option sits between positionals. Positional indexes skip it, so message is
// positional 2.
constexpr ArgDef kNewAlarmArgs[] = {
    pos("self_id", "SELF_ID", true), pos("time_spec", "TIME_SPEC", true),
    opt("message_file", "message-file", "MESSAGE_FILE", K::Path,
        "Optional path to a file whose contents are used as the alarm body. Takes precedence over stdin when "
        "set. Positional message args still win over both (MSYS-safe transports, D-14)"),
    pos("message", "MESSAGE", false, K::List)};
constexpr ArgDef kListWorkingArgs[] = {pos("self_id", "SELF_ID", false)};
// Four required positionals, with period typed U64 and gen typed U32.
constexpr ArgDef kPsycheWrapperArgs[] = {pos("self_id", "SELF_ID", true), pos("period", "PERIOD", true, K::U64),
                                         pos("gen", "GEN", true, K::U32),
                                         pos("session_name", "SESSION_NAME", true)};
constexpr ArgDef kSpineWrapperArgs[] = {pos("spine_id", "SPINE_ID", true), pos("touch_id", "TOUCH_ID", true)};
constexpr ArgDef kTouchWrapperArgs[] = {pos("spine_id", "SPINE_ID", true), pos("touch_id", "TOUCH_ID", true)};
constexpr ArgDef kDoctorArgs[] = {flag("fix", "fix", "Auto-fix issues (clean stale perches, registry entries)")};
constexpr ArgDef kEchoCommuneArgs[] = {pos("session_uuid", "SESSION_UUID", true), pos("self_id", "SELF_ID", true),
                                       pos("psyche_id", "PSYCHE_ID", true)};

// Deprecated and internal words are hidden rather than removed, so they still resolve. "live" is
// the only group at this level, and its words come from kLiveWords.
constexpr CommandDef kTopLevelWords[] = {
    cmd("setup", "Register a perch (listener inbox)", kSetupArgs),
    cmd("poll", "Poll for incoming messages", kPollArgs),
    with_aliases(cmd("send", "Send a message to a target perch (fire-and-forget)", kSendArgs), kSendAliases),
    with_aliases(cmd("ring", "Send a message and wait for reply (alias: ask)", kRingArgs), kRingAliases),
    cmd("list", "List active perches", kListArgs),
    cmd("whoami", "Identify which active perch belongs to this session"),
    cmd("stop", "Stop a perch or all perches", kStopArgs),
    cmd("cleanup-session", "Clean up a session", kCleanupSessionArgs),
    cmd("gsd-setup", "Set up GSD workflow"),
    cmd("reboot", "Reboot an agent", kRebootArgs),
    hidden(cmd("signoff", "Deprecated: use `live signoff` instead", kSignoffArgs)),
    hidden(cmd("stash", "Deprecated: use signoff instead", kStashArgs)),
    hidden(cmd("reply", "Deprecated: use `send --reply-to` instead", kReplyArgs)),
    cmd("session-resume", "Resume a session"),
    cmd("plugin-session-start", "Plugin SessionStart hook handler (env var injection + session-resume)"),
    group(cmd("live", "Live agent subcommands"), kLiveWords),
    cmd("new-alarm",
        "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; relocated under $KIV "
        "because the Self listener owns firing. See Phase 18.7)",
        kNewAlarmArgs),
    hidden(cmd("hook-subagent-start", "Hidden: SubagentStart hook handler (reads stdin JSON)")),
    hidden(cmd("hook-subagent-stop", "Hidden: SubagentStop hook handler (reads stdin JSON)")),
    cmd("list-working", "List active working perches", kListWorkingArgs),
    hidden(cmd("_psyche-wrapper", "Hidden: Psyche wrapper loop (spawned by live start)", kPsycheWrapperArgs)),
    hidden(cmd("_spine-wrapper", "Hidden: Spine wrapper loop (spawned by boot-spine)", kSpineWrapperArgs)),
    hidden(cmd("_touch-wrapper", "Hidden: Touch health-check loop (spawned by Spine wrapper)", kTouchWrapperArgs)),
    hidden(cmd("hook-check", "Hidden: PreToolUse hook handler (reads stdin JSON)")),
    hidden(cmd("hook-idle", "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)")),
    hidden(cmd("hook-prompt", "Hidden: UserPromptSubmit hook handler (reads stdin JSON)")),
    cmd("doctor", "Run diagnostic checks on kiv/zem health", kDoctorArgs),
    hidden(cmd("_echo-commune", "Hidden: Echo commune handler (spawned by Stop hook)", kEchoCommuneArgs)),
};

// Built in a constexpr function because the root needs fields that cmd does not set: the version
// from KIV_VERSION, help on empty, and the top-level words. Unlike group, it does not set
// subcommand_required.
constexpr CommandDef make_root() {
  CommandDef root = cmd("kiv", "Veziziz kiv messaging for Claude Code");
  root.version = KIV_VERSION;
  root.help_on_empty = true;
  root.subcommands = kTopLevelWords;
  return root;
}

// A constant object, so root_command can hand out a reference that stays valid for the whole
// program.
constexpr CommandDef kRoot = make_root();

// Every level's values fit the parse result's fixed number of slots.
constexpr bool fits_parse_result(const CommandDef& c) {
  // Each level is checked against its own args only. Poll's 9 arguments are the most of any word
  // here, so a kMaxArgs below 9 would fail this check.
  if (c.args.size() > ParseResult::kMaxArgs) return false;
  for (const auto& s : c.subcommands) {
    if (!fits_parse_result(s)) return false;
  }
  return true;
}
// Evaluated at compile time, so an oversized word stops the build.
static_assert(fits_parse_result(kRoot), "a command has more arguments than a parse result holds");

}  // namespace

// Returns the compile-time tree; there is no setup step and no copy.
const CommandDef& root_command() { return kRoot; }

// Searches only direct children. For each child the name is tried before its aliases, and the
// first child in array order wins.
const CommandDef* CommandDef::find_subcommand(std::string_view word) const {
  for (const auto& s : subcommands) {
    if (s.name == word) return &s;
    for (const auto& a : s.aliases) {
      if (a.name == word) return &s;
    }
  }
  return nullptr;
}

// Names are compared exactly as stored, without dashes (for example "session-id"). Positionals
// never match even if their id is equal.
const ArgDef* CommandDef::find_long(std::string_view name) const {
  for (const auto& a : args) {
    if (!a.positional && a.long_name == name) return &a;
  }
  return nullptr;
}

// In this tree only the live signoff word answers to a short name, namely 'm'.
const ArgDef* CommandDef::find_short(char c) const {
  for (const auto& a : args) {
    if (!a.positional && a.short_name == c) return &a;
  }
  return nullptr;
}

// Options and flags are not counted, so poll gives 2 and new-alarm gives 3.
std::size_t CommandDef::positional_count() const {
  std::size_t n = 0;
  for (const auto& a : args) n += a.positional ? 1 : 0;
  return n;
}

// n counts positionals only, and n-- compares before it decrements. For new-alarm, n = 2 skips
// self_id and time_spec, passes over the message-file option, and returns message. An n past the
// end gives null.
const ArgDef* CommandDef::positional(std::size_t n) const {
  for (const auto& a : args) {
    if (a.positional && n-- == 0) return &a;
  }
  return nullptr;
}

// Returns null for a word with no positionals; for context-save it is summary.
const ArgDef* CommandDef::last_positional() const {
  const ArgDef* last = nullptr;
  for (const auto& a : args) {
    if (a.positional) last = &a;
  }
  return last;
}

}  // namespace kiv::cli
