// Session start as Claude Code runs it: `session-resume` and the plugin's
// `plugin-session-start` with the built kiv, and the hooks snippet of the
// README.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_lock.hpp"
#include "common/kivery.hpp"
#include "support/lock_holder.hpp"
#include "support/perches.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::uint32_t kNoSuchPid = 2147483000;  // above any pid_max

// Expected stdout, byte for byte, for a perch "lis" in the Listener state whose pid is alive; the
// tests compare whole outputs, so any change to this wording in kiv must be mirrored here.
const char* const kListenerLis =
    "<kiv-active-perch id=\"lis\" live=\"false\">\n"
    "You have an active kiv listener running as \"lis\".\n"
    "\n"
    "Key commands:\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <kiv_messages> XML (PreToolUse hook). "
    "Bash + --once fallback also supported. Process and reply with $KIV reply.\n"
    "- Send messages: $KIV deliver <target> lis or $KIV send <target> lis\n"
    "- List active agents: $KIV list\n"
    "- Stop listening: /zem:listen-stop lis\n"
    "\n"
    "DO NOT run /zem:listen -- your listener is already active.\n"
    "</kiv-active-perch>\n";

// Expected block for a Live perch "self"; when the perch has context files the psyche-context
// block follows it, and when it has no listener pid the orphan warning follows that.
const char* const kLiveSelf =
    "<kiv-active-perch id=\"self\" live=\"true\">\n"
    "You have an active live agent session running as \"self\".\n"
    "\n"
    "You are Self. Your Psyche (self-psyche) monitors you in the background.\n"
    "\n"
    "Key commands:\n"
    "- Send context updates: $LIVE commune self <message>\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <kiv_messages> XML (PreToolUse hook). "
    "Bash + --once fallback also supported. Process and reply with $KIV reply.\n"
    "- Send messages: $KIV deliver <target> self or $KIV send <target> self\n"
    "- Schedule reminders: $KIV new-alarm self <time> -- <message>\n"
    "- Save context: $LIVE context-save self <summary>\n"
    "- Stop session: /zem:live-stop self\n"
    "\n"
    "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
    "Wait for user input or a background task to complete.\n"
    "\n"
    "DO NOT run /zem:live or /zem:listen -- your session is already active.\n"
    "</kiv-active-perch>\n";

// Printed after the live block when the Live perch was written with no pid, so no poll listener is
// running for it.
const char* const kOrphanSelf =
    "<kiv_orphan_warning id=\"self\">\n"
    "Your live perch exists but has no active poll listener. Messages will be queued but not delivered until "
    "you re-poll.\n"
    "\n"
    "To resume listening (primary): run this via the Monitor tool with persistent: true and description "
    "[INCOMING KIV]:\n"
    "$KIV poll self listen --live\n"
    "Fallback (Bash): append --once and run with run_in_background: true; re-register after each message.\n"
    "\n"
    "Or revive the full live session (restarts Psyche too):\n"
    "$LIVE revive self\n"
    "</kiv_orphan_warning>\n";

// The test process itself is alive for the whole test, so a perch given this pid counts as having
// a running listener.
std::uint32_t test_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Runs the built kiv under the temporary home of TempHomeTest; `home.root()` holds the claude
// settings and `home.work_dir()` is where per-project `.claude` files land.
class SessionE2E : public TempHomeTest {
 protected:
  // Runs kiv with a single subcommand word, the given stdin and the given environment entries.
  static RunResult kiv(const std::string& word, const std::string& input = "",
                       std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions opts;
    opts.input = input;
    opts.env = std::move(env);
    return run_kiv({word}, opts);
  }
  // Writes a perch record for session "s1"; parent becomes the record's parent_pid, and leaving it
  // unset keeps the perch visible to session-resume here, while a parent that cannot be running
  // hides it.
  static void perch(const std::string& id, PerchState state, std::optional<std::uint32_t> pid,
                    std::optional<std::uint32_t> parent = std::nullopt) {
    auto rec = perch_record(id, "s1", state, pid);
    rec.parent_pid = parent;
    write_perch(id, rec);
  }
  // The settings file plugin-session-start reads and updates.
  fs::path settings() const { return home.root() / "claude" / "settings.json"; }
  // KIV and LIVE are expected to hold the resolved absolute path of the binary, so expectations
  // use the canonical form rather than KIV_BINARY as given.
  static std::string kiv_path() { return fs::canonical(KIV_BINARY).string(); }
};

// With only a listener perch, resume prints the listener block and creates no `.claude` directory,
// so no agent-ids file is written.
TEST_F(SessionE2E, ResumeWritesTheListenerBlockByteForByte) {
  perch("lis", PerchState::Listener, test_pid());
  auto r = kiv("session-resume");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kListenerLis);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(home.work_dir() / ".claude"));
}

TEST_F(SessionE2E, ResumeOfALivePerchWithContextAndNoListener) {
  // A Live perch with no pid: the live block is printed and then the orphan warning.
  perch("self", PerchState::Live, std::nullopt);  // "BUSY": its listener is gone
  write_file(kivery::psyche_dir() / "self-memformat.xml", "<mem/>\n");
  write_file(kivery::psyche_dir() / "self.md", "# self\ndoing x\n\n## Pulse Log (gen2)\n- pulse\n");
  auto r = kiv("session-resume");
  EXPECT_EQ(r.exit_code, 0);
  // The memformat file is wrapped in memformat tags, then self.md is cut before "\n\n## Pulse
  // Log", so "# self\ndoing x" ends with no newline before the closing tag.
  EXPECT_EQ(r.out, std::string(kLiveSelf) +
                       "<psyche-context id=\"self\">\n<memformat>\n<mem/>\n</memformat>\n\n# self\ndoing x"
                       "</psyche-context>\n" +
                       kOrphanSelf);
  EXPECT_EQ(r.err, "");
  // Resuming a live perch records its id in a version 2 ids file with an empty last_used.
  const auto ids = nlohmann::json::parse(read_file(home.work_dir() / ".claude" / "LIVE_AGENT_IDS.json"));
  EXPECT_EQ(ids["version"], 2);
  EXPECT_EQ(ids["ids"][0]["id"], "self");
  EXPECT_EQ(ids["last_used"], "");
}

TEST_F(SessionE2E, ResumeSkipsPerchesOfAnotherClaudeCodeProcess) {
  // Both perches name a parent that cannot be running, so neither belongs to this session: even
  // the alive listener yields no output.
  perch("lis", PerchState::Listener, test_pid(), kNoSuchPid);
  perch("self", PerchState::Live, std::nullopt, kNoSuchPid);
  auto r = kiv("session-resume");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(SessionE2E, PluginSessionStartUpdatesOnlyEnvAndThenLeavesTheFileAlone) {
  // Other keys and their order must survive; only env.KIV is replaced and env.LIVE added.
  const std::string original =
      R"J({"permissions": {"allow": ["Bash(ls)"]}, "env": {"FOO": "bar", "KIV": "/old/kiv"}, "model": "opus"})J";
  write_file(settings(), original);
  ASSERT_EQ(::chmod(settings().c_str(), 0600), 0);
  perch("lis", PerchState::Listener, test_pid());

  auto r = kiv("plugin-session-start", R"({"session_id":"s-1","source":"startup","cwd":"/p"})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kListenerLis);
  EXPECT_EQ(r.err, "");

  const std::string written = read_file(settings());
  // ordered_json keeps insertion order, so setting KIV in place and appending LIVE reproduces the
  // expected file as a two-space dump plus a trailing newline.
  auto before = ojson::parse(original);
  before["env"]["KIV"] = kiv_path();
  before["env"]["LIVE"] = kiv_path() + " live";
  EXPECT_EQ(written, before.dump(2) + "\n");

  struct stat first {};
  ASSERT_EQ(::stat(settings().c_str(), &first), 0);
  // The mask keeps the permission and special bits, so the 0600 mode must carry over to the
  // rewritten file.
  EXPECT_EQ(first.st_mode & 07777, 0600u);

  // Empty stdin still gives the listener block; with KIV and LIVE already right, the file must not
  // be rewritten at all.
  auto again = kiv("plugin-session-start", "");
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, kListenerLis);
  struct stat second {};
  ASSERT_EQ(::stat(settings().c_str(), &second), 0);
  EXPECT_EQ(read_file(settings()), written);
  // Same inode and same mtime show the file was neither replaced by a rename nor written in place.
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
}

TEST_F(SessionE2E, PluginSessionStartLeavesAMalformedFileUntouched) {
  // A trailing comma and a missing closing brace make this invalid JSON.
  const std::string broken = "{\"env\": {\"KIV\": \"x\",}\n";
  write_file(settings(), broken);
  auto r = kiv("plugin-session-start", "not json either");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(settings()), broken);
  ASSERT_FALSE(r.err.empty());
  // Bad settings and bad input still exit 0, with exactly one stderr line that names the settings
  // path.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(settings().string()), std::string::npos) << r.err;
}

// With no settings file and CLAUDE_ENV_FILE set, the hook creates settings holding only env and
// appends three exports after the existing lines.
TEST_F(SessionE2E, PluginSessionStartCreatesMissingSettingsAndExportsToTheEnvFile) {
  const fs::path env_file = home.root() / "session.env";
  write_file(env_file, "export PATH=\"/bin\"\n");
  const std::string input = R"({"session_id":"abc-123","source":"resume","cwd":"/p","hook_event_name":"SessionStart"})";
  auto r = kiv("plugin-session-start", input, {{"CLAUDE_ENV_FILE", env_file.string()}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // KIV_SESSION_ID is taken from the input's session_id, here "abc-123".
  const std::string exports = "export KIV=\"" + kiv_path() + "\"\nexport LIVE=\"" + kiv_path() +
                              " live\"\nexport KIV_SESSION_ID=\"abc-123\"\n";
  EXPECT_EQ(read_file(env_file), "export PATH=\"/bin\"\n" + exports);
  EXPECT_EQ(read_file(settings()), "{\n  \"env\": {\n    \"KIV\": \"" + kiv_path() + "\",\n    \"LIVE\": \"" +
                                       kiv_path() + " live\"\n  }\n}\n");

  // KIV already exported: nothing more is appended.
  EXPECT_EQ(kiv("plugin-session-start", input, {{"CLAUDE_ENV_FILE", env_file.string()}}).exit_code, 0);
  EXPECT_EQ(read_file(env_file), "export PATH=\"/bin\"\n" + exports);
}

TEST_F(SessionE2E, PluginSessionStartRefusesDeeplyNestedSettingsAndStillResumes) {
  // Deep enough to overflow the stack of any recursive copy or write.
  const std::string deep = "{\"a\":" + std::string(60000, '[') + std::string(60000, ']') + "}\n";
  write_file(settings(), deep);
  perch("lis", PerchState::Listener, test_pid());
  auto r = kiv("plugin-session-start", R"({"session_id":"s-1"})");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kListenerLis);
  EXPECT_EQ(read_file(settings()), deep);
  EXPECT_EQ(r.err, "kiv plugin-session-start: " + settings().string() +
                       ": nested deeper than 512 levels at line 1, column 517; left untouched\n");

  // The same nesting in the hook's input is no input: the settings go on.
  fs::remove(settings());
  const std::string deep_input = R"({"session_id":"s-1","x":)" + std::string(60000, '[') + std::string(60000, ']') + "}";
  auto input_deep = kiv("plugin-session-start", deep_input);
  EXPECT_EQ(input_deep.exit_code, 0) << input_deep.err;
  EXPECT_EQ(input_deep.out, kListenerLis);
  EXPECT_EQ(input_deep.err, "");
  EXPECT_TRUE(fs::exists(settings()));
}

TEST_F(SessionE2E, PluginSessionStartLeavesSettingsWithANulByteUntouched) {
  // The JSON library's lexer stops at a NUL byte; what follows it is still
  // the user's file.
  const std::string notes = std::string("{\"theme\":\"dark\"}") + '\0' + " my notes \xE2\x80\xA6\n";
  write_file(settings(), notes);
  perch("lis", PerchState::Listener, test_pid());
  auto r = kiv("plugin-session-start", R"({"session_id":"s-1"})");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kListenerLis);
  EXPECT_EQ(read_file(settings()), notes);
  EXPECT_EQ(r.err, "kiv plugin-session-start: " + settings().string() +
                       ": not JSON: unexpected U+0000 at line 1, column 17; left untouched\n");
}

TEST_F(SessionE2E, PluginSessionStartRunFromAPathThatIsNotUtf8) {
  // kiv installed under a directory whose name is not UTF-8.
  const fs::path dir = home.root() / "bin\xff\xfe";
  fs::create_directories(dir);
  const fs::path exe = dir / "kiv";
  fs::copy_file(KIV_BINARY, exe);
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  const fs::path env_file = home.root() / "session.env";
  perch("lis", PerchState::Listener, test_pid());

  RunOptions opts;
  opts.input = R"({"session_id":"s-1"})";
  opts.env = {{"CLAUDE_ENV_FILE", env_file.string()}};
  auto r = run_program(exe.string(), {"plugin-session-start"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kListenerLis);
  EXPECT_EQ(r.err, "kiv plugin-session-start: the path of the kiv executable is not UTF-8; KIV and LIVE in " +
                       settings().string() + " name it with replacement characters\n");
  // In the JSON settings each invalid byte becomes U+FFFD, encoded as EF BF BD.
  const std::string shown = (home.root() / "bin\xEF\xBF\xBD\xEF\xBF\xBD" / "kiv").string();
  EXPECT_EQ(read_file(settings()),
            "{\n  \"env\": {\n    \"KIV\": \"" + shown + "\",\n    \"LIVE\": \"" + shown + " live\"\n  }\n}\n");
  // A shell takes any bytes: the env-script names the executable as it is.
  EXPECT_EQ(read_file(env_file), "export KIV=\"" + exe.string() + "\"\nexport LIVE=\"" + exe.string() +
                                     " live\"\nexport KIV_SESSION_ID=\"s-1\"\n");

  // Nothing is due the next time.
  auto again = run_program(exe.string(), {"plugin-session-start"}, opts);
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, kListenerLis);
}

// The settings lock must live elsewhere (the locks directory), leaving settings.json alone in its
// directory.
TEST_F(SessionE2E, PluginSessionStartLeavesNoLockFileBesideTheSettings) {
  write_file(settings(), "{}");
  auto r = kiv("plugin-session-start", "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(settings().parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

TEST_F(SessionE2E, PluginSessionStartGivesTheContextWhileOthersKeepItsLocks) {
  // Another process keeps the settings lock and the agent-ids lock for good
  // (stopped, or stuck on a full disk): the hook waits a short while for
  // each, says nothing of them, and the session still gets its context.
  const std::string original = R"({"env": {"KIV": "/old/kiv"}})";
  write_file(settings(), original);
  perch("self", PerchState::Live, std::nullopt);
  write_file(kivery::psyche_dir() / "self.md", "# self\ndoing x\n");
  const fs::path ids = home.work_dir() / ".claude" / "LIVE_AGENT_IDS.json";
  fs::create_directories(ids.parent_path());
  // Both locks are held by another process for the whole test: the settings lock in the locks
  // directory and the ids lock beside the ids file.
  LockHolder settings_holder(kivery::locks_dir() / "claude-settings.lock");
  LockHolder ids_holder(ids.string() + ".lock");

  RunOptions opts;
  opts.input = R"({"session_id":"s-1"})";
  // Two hooks' patience and room to start: far below a command's patience.
  opts.timeout = 2 * file_lock::kHookPatience + std::chrono::milliseconds(5000);
  auto r = run_kiv({"plugin-session-start"}, opts);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string(kLiveSelf) + "<psyche-context id=\"self\">\n# self\ndoing x</psyche-context>\n" +
                       kOrphanSelf);
  EXPECT_EQ(r.err, "");
  // Without the locks nothing is written: the old KIV stays and no ids file is created, yet stdout
  // carries the full context.
  EXPECT_EQ(read_file(settings()), original);
  EXPECT_FALSE(fs::exists(ids));
}

TEST_F(SessionE2E, ReadmeHooksSnippetNamesOnlyKivCommands) {
  // The README sits two directories above the test scripts directory.
  const fs::path readme = (fs::path(KIV_TEST_SCRIPTS) / ".." / ".." / "README.md").lexically_normal();
  const std::string text = read_file(readme);
  const auto section = text.find("## Wiring kiv into Claude Code");
  ASSERT_NE(section, std::string::npos);
  // The snippet is the first json fence after the section heading; 8 is the length of "```json\n",
  // so the parse starts right after the fence line.
  const auto open = text.find("```json\n", section);
  ASSERT_NE(open, std::string::npos);
  const auto close = text.find("\n```", open + 8);
  ASSERT_NE(close, std::string::npos);
  const auto snippet = nlohmann::json::parse(text.substr(open + 8, close - open - 8));

  const std::map<std::string, std::string> expected = {
      {"SessionStart", "plugin-session-start"}, {"PreToolUse", "hook-check"},
      {"UserPromptSubmit", "hook-prompt"},      {"SubagentStart", "hook-subagent-start"},
      {"SubagentStop", "hook-subagent-stop"},   {"Notification", "hook-idle"}};
  std::map<std::string, std::string> found;
  // Each event maps to groups, each with its own hooks array; found is keyed by event, so a later
  // hook in the same event overwrites an earlier one.
  for (const auto& [event, groups] : snippet.at("hooks").items()) {
    for (const auto& group : groups) {
      for (const auto& hook : group.at("hooks")) {
        EXPECT_EQ(hook.at("type"), "command");
        std::istringstream words(hook.at("command").get<std::string>());
        std::string program, word, extra;
        // A command must be exactly "kiv <word>": a third word lands in extra and fails the check.
        words >> program >> word >> extra;
        EXPECT_EQ(program, "kiv");
        EXPECT_EQ(extra, "");
        found[event] = word;
        // The word must be a subcommand the built binary accepts, shown by its --help exiting 0.
        auto help = run_kiv({word, "--help"});
        EXPECT_EQ(help.exit_code, 0) << word << ": " << help.err;
      }
    }
  }
  EXPECT_EQ(found, expected);
  // The Notification hook must be limited to idle prompts.
  EXPECT_EQ(snippet["hooks"]["Notification"][0]["matcher"], "idle_prompt");
}

}  // namespace
}  // namespace kiv::test
