// The command tree of kiv, built in code at every start.
#include <algorithm>
#include <cctype>

#include "cli/command_def.hpp"

namespace kiv::cli {

namespace {

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string dashed(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// A positional argument; value name is the id in upper case.
ArgDef pos(std::string id, bool required, ValueKind kind = ValueKind::Text, std::string_view help = {}) {
  ArgDef a;
  a.value_name = upper(id);
  a.id = std::move(id);
  a.positional = true;
  a.required = required;
  a.kind = kind;
  a.help = help;
  return a;
}

ArgDef pos_default(std::string id, std::string default_value) {
  ArgDef a = pos(std::move(id), false);
  a.default_value = std::move(default_value);
  return a;
}

// A named flag (no value); long name is the id with "-" for "_".
ArgDef flag(std::string id, std::string_view help = {}) {
  ArgDef a;
  a.long_name = dashed(id);
  a.id = std::move(id);
  a.kind = ValueKind::Flag;
  a.help = help;
  return a;
}

// A named option taking one value; never required in this tree.
ArgDef opt(std::string id, ValueKind kind, std::string_view help = {}) {
  ArgDef a;
  a.long_name = dashed(id);
  a.value_name = upper(id);
  a.id = std::move(id);
  a.kind = kind;
  a.help = help;
  return a;
}

CommandDef cmd(std::string name, std::string_view about, std::vector<ArgDef> args = {}) {
  CommandDef c;
  c.name = std::move(name);
  c.about = about;
  c.args = std::move(args);
  return c;
}

CommandDef hidden(CommandDef c) {
  c.hidden = true;
  return c;
}

CommandDef with_hidden_alias(CommandDef c, std::string alias) {
  c.aliases.push_back(AliasDef{std::move(alias), false});
  return c;
}

}  // namespace

const CommandDef* CommandDef::find_subcommand(const std::string& word) const {
  for (const auto& s : subcommands) {
    if (s.name == word) return &s;
    for (const auto& a : s.aliases) {
      if (a.name == word) return &s;
    }
  }
  return nullptr;
}

const ArgDef* CommandDef::find_long(const std::string& name) const {
  for (const auto& a : args) {
    if (!a.positional && a.long_name == name) return &a;
  }
  return nullptr;
}

const ArgDef* CommandDef::find_short(char c) const {
  for (const auto& a : args) {
    if (!a.positional && a.short_name == c) return &a;
  }
  return nullptr;
}

std::vector<const ArgDef*> CommandDef::positionals() const {
  std::vector<const ArgDef*> out;
  for (const auto& a : args) {
    if (a.positional) out.push_back(&a);
  }
  return out;
}

CommandDef define_live_commands(CommandDef live) {
  using K = ValueKind;
  auto& s = live.subcommands;
  s.reserve(15);
  s.push_back(cmd("start", "Start a live agent", {pos("id", true), opt("period", K::U64)}));
  s.push_back(cmd("stop", "Stop a live agent or all live agents", {pos("id", false), flag("all")}));
  s.push_back(cmd("list", "List live agents"));
  s.push_back(cmd("commune", "Send a communal update (reads message body from stdin)", {pos("self_id", false)}));
  s.push_back(cmd("pulse-wait", "Wait for a pulse", {pos("seconds", true, K::U64)}));
  s.push_back(cmd("list-psyches", "List psyche processes"));
  s.push_back(cmd("context-save", "Save context for a live agent",
                  {pos("self_id", true), pos("summary", false, K::List)}));
  s.push_back(cmd("psyche-download", "Download psyche state", {pos("self_id", false)}));
  s.push_back(cmd("clear-psyche", "Clear psyche state", {pos("self_id", false)}));
  s.push_back(cmd("revive", "Revive a live agent", {pos("id", true), opt("period", K::U64)}));
  s.push_back(cmd("boot-spine", "Start the Spine supervisor", {pos("id", true)}));
  {
    ArgDef message = opt("message", K::Text, "Optional final commune message bundled with signoff");
    message.short_name = 'm';
    s.push_back(cmd("signoff", "Graceful signoff with INIT_SIGNOFF",
                    {pos("id", true), pos("has_psyche", false), message}));
  }
  s.push_back(cmd("amend-signoff", "Amend Psyche context after signoff with additional notes",
                  {pos("self_id", true), pos("message", false, K::List)}));
  s.push_back(cmd("fork",
                  "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
                  "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are "
                  "validated against id_validate regex",
                  {pos("src", true, K::Text,
                       "Source agent ID \u2014 must have an existing context file in psyches/tracked/"),
                   pos("new_id", true, K::Text, "New agent ID \u2014 must not already have an kivery perch"),
                   opt("period", K::U64)}));
  s.push_back(cmd("pick-spec",
                  "Build an AskUserQuestion-ready JSON spec for /zem:live no-arg picker. Without --resolve, "
                  "emits an `auto`/`pick`/`prompt-new` spec based on project-local repo history. With "
                  "--resolve <name>, emits a `resolve` spec describing cross-repo collision state for that "
                  "name",
                  {opt("resolve", K::Text,
                       "Resolve a user-typed agent name against project + kivery state. When set, output kind "
                       "is \"resolve\" instead of auto/pick/prompt-new")}));
  return live;
}

CommandDef define_commands(CommandDef root) {
  using K = ValueKind;
  auto& s = root.subcommands;
  s.reserve(28);
  s.push_back(cmd("setup", "Register a perch (listener inbox)", {pos("id", true), pos_default("mode", "listen")}));
  {
    ArgDef timeout = opt("timeout", K::U64, "TCP accept timeout in milliseconds (default: 500)");
    timeout.default_value = "500";
    s.push_back(cmd(
        "poll", "Poll for incoming messages",
        {pos("id", true), pos_default("mode", "listen"), flag("setup"), flag("live"), flag("psyche"), timeout,
         opt("session_id", K::Text, "Use this session ID instead of generating one (accepts Claude Code UUID)"),
         opt("pulse_interval", K::U64,
             "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no message"),
         flag("once",
              "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). Default behavior "
              "is stream mode (long-running, one <EVENT> line per delivery)")}));
  }
  s.push_back(with_hidden_alias(
      cmd("send", "Send a message to a target perch (fire-and-forget)",
          {pos("target", true), pos("from", false),
           opt("reply_to", K::Text, "Reply to a sender (formerly standalone reply command)"),
           flag("deferred", "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence")}),
      "deliver"));
  s.push_back(with_hidden_alias(
      cmd("ring", "Send a message and wait for reply (alias: ask)", {pos("target", true), pos("from", false)}),
      "ask"));
  s.push_back(cmd("list", "List active perches", {flag("online", "Show only online perches")}));
  s.push_back(cmd("whoami", "Identify which active perch belongs to this session"));
  s.push_back(cmd("stop", "Stop a perch or all perches", {pos("id", false), flag("all")}));
  s.push_back(cmd("cleanup-session", "Clean up a session", {pos("session_id", false)}));
  s.push_back(cmd("gsd-setup", "Set up GSD workflow"));
  s.push_back(cmd("reboot", "Reboot an agent", {pos("id", false)}));
  s.push_back(hidden(cmd("signoff", "Deprecated: use `live signoff` instead", {pos("id", true), pos("has_psyche", false)})));
  s.push_back(hidden(cmd("stash", "Deprecated: use signoff instead", {pos("id", true), pos("has_psyche", false)})));
  s.push_back(hidden(cmd("reply", "Deprecated: use `send --reply-to` instead", {pos("sender", true), pos("my_id", false)})));
  s.push_back(cmd("session-resume", "Resume a session"));
  s.push_back(cmd("plugin-session-start", "Plugin SessionStart hook handler (env var injection + session-resume)"));
  {
    CommandDef live = define_live_commands(cmd("live", "Live agent subcommands"));
    live.subcommand_required = true;
    live.help_on_empty = true;
    s.push_back(std::move(live));
  }
  s.push_back(cmd(
      "new-alarm",
      "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; relocated under $KIV "
      "because the Self listener owns firing. See Phase 18.7)",
      {pos("self_id", true), pos("time_spec", true),
       opt("message_file", K::Path,
           "Optional path to a file whose contents are used as the alarm body. Takes precedence over stdin when "
           "set. Positional message args still win over both (MSYS-safe transports, D-14)"),
       pos("message", false, K::List)}));
  s.push_back(hidden(cmd("hook-subagent-start", "Hidden: SubagentStart hook handler (reads stdin JSON)")));
  s.push_back(hidden(cmd("hook-subagent-stop", "Hidden: SubagentStop hook handler (reads stdin JSON)")));
  s.push_back(cmd("list-working", "List active working perches", {pos("self_id", false)}));
  s.push_back(hidden(cmd("_psyche-wrapper", "Hidden: Psyche wrapper loop (spawned by live start)",
                         {pos("self_id", true), pos("period", true, K::U64), pos("gen", true, K::U32),
                          pos("session_name", true)})));
  s.push_back(hidden(cmd("_spine-wrapper", "Hidden: Spine wrapper loop (spawned by boot-spine)",
                         {pos("spine_id", true), pos("touch_id", true)})));
  s.push_back(hidden(cmd("_touch-wrapper", "Hidden: Touch health-check loop (spawned by Spine wrapper)",
                         {pos("spine_id", true), pos("touch_id", true)})));
  s.push_back(hidden(cmd("hook-check", "Hidden: PreToolUse hook handler (reads stdin JSON)")));
  s.push_back(hidden(cmd("hook-idle", "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)")));
  s.push_back(hidden(cmd("hook-prompt", "Hidden: UserPromptSubmit hook handler (reads stdin JSON)")));
  s.push_back(cmd("doctor", "Run diagnostic checks on kiv/zem health",
                  {flag("fix", "Auto-fix issues (clean stale perches, registry entries)")}));
  s.push_back(hidden(cmd("_echo-commune", "Hidden: Echo commune handler (spawned by Stop hook)",
                         {pos("session_uuid", true), pos("self_id", true), pos("psyche_id", true)})));
  return root;
}

CommandDef root_command() {
  CommandDef root = cmd("kiv", "Veziziz kiv messaging for Claude Code");
  root.version = KIV_VERSION;
  root.help_on_empty = true;
  return define_commands(std::move(root));
}

}  // namespace kiv::cli
