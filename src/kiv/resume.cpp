/*
 * Builds the text blocks that `session-resume` prints. Three template tables are filled with a
 * perch id by `fill`. `active_perch_blocks` walks the data home's perch directories and keeps only
 * the private, readable, valid records of listener or live perches whose process still answers and
 * whose recorded parent matches the calling Claude process. A live perch also adds its psyche
 * context block, and an orphan warning when its current pid is missing or gone. Output stops at
 * the first failed write, and the command always exits 0.
 */
#include "kiv/resume.hpp"

#include <unistd.h>

#include <filesystem>
#include <span>
#include <system_error>

#include "common/agent_ids.hpp"
#include "common/fdio.hpp"
#include "common/fileio.hpp"
#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "kiv/ancestor.hpp"
#include "kiv/handlers.hpp"
#include "kiv/ustr.hpp"

namespace kiv::resume {

namespace fs = std::filesystem;

namespace {

// Block texts: every "{}" is the perch id, every line ends in a line feed.
constexpr std::string_view kListenerLines[] = {
    R"(<kiv-active-perch id="{}" live="false">)",
    R"(You have an active kiv listener running as "{}".)",
    "",
    "Key commands:",
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <kiv_messages> XML (PreToolUse hook). "
    "Bash + --once fallback also supported. Process and reply with $KIV reply.",
    "- Send messages: $KIV deliver <target> {} or $KIV send <target> {}",
    "- List active agents: $KIV list",
    "- Stop listening: /zem:listen-stop {}",
    "",
    "DO NOT run /zem:listen -- your listener is already active.",
    "</kiv-active-perch>",
};

constexpr std::string_view kLiveLines[] = {
    R"(<kiv-active-perch id="{}" live="true">)",
    R"(You have an active live agent session running as "{}".)",
    "",
    "You are Self. Your Psyche ({}-psyche) monitors you in the background.",
    "",
    "Key commands:",
    "- Send context updates: $LIVE commune {} <message>",
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <kiv_messages> XML (PreToolUse hook). "
    "Bash + --once fallback also supported. Process and reply with $KIV reply.",
    "- Send messages: $KIV deliver <target> {} or $KIV send <target> {}",
    "- Schedule reminders: $KIV new-alarm {} <time> -- <message>",
    "- Save context: $LIVE context-save {} <summary>",
    "- Stop session: /zem:live-stop {}",
    "",
    "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.",
    "Wait for user input or a background task to complete.",
    "",
    "DO NOT run /zem:live or /zem:listen -- your session is already active.",
    "</kiv-active-perch>",
};

constexpr std::string_view kOrphanLines[] = {
    R"(<kiv_orphan_warning id="{}">)",
    "Your live perch exists but has no active poll listener. Messages will be queued but not delivered until "
    "you re-poll.",
    "",
    "To resume listening (primary): run this via the Monitor tool with persistent: true and description "
    "[INCOMING KIV]:",
    "$KIV poll {} listen --live",
    "Fallback (Bash): append --once and run with run_in_background: true; re-register after each message.",
    "",
    "Or revive the full live session (restarts Psyche too):",
    "$LIVE revive {}",
    "</kiv_orphan_warning>",
};

// Replaces each "{}" left to right, searching only the rest of the line after each replacement, so
// an id that itself contains "{}" is never substituted again. For example, "x {} y {}" with id "a"
// gives "x a y a\n".
std::string fill(std::span<const std::string_view> lines, std::string_view id) {
  std::string out;
  for (std::string_view line : lines) {
    for (auto at = line.find("{}"); at != std::string_view::npos; at = line.find("{}")) {
      out.append(line.substr(0, at));
      out.append(id);
      line.remove_prefix(at + 2);
    }
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

// Used both for the pid stored in the record and for the pid read again from the perch directory.
bool answers(std::uint32_t pid) { return platform::process_answers(pid); }

}  // namespace

std::string listener_block(std::string_view perch_id) { return fill(kListenerLines, perch_id); }
std::string live_block(std::string_view perch_id) { return fill(kLiveLines, perch_id); }
std::string orphan_warning_block(std::string_view perch_id) { return fill(kOrphanLines, perch_id); }

// The closing tag is joined straight onto the trimmed context: "abc\n\n" gives "<psyche-context
// id=\"p\">\nabc</psyche-context>\n".
std::string psyche_context_block(std::string_view perch_id, std::string_view context) {
  return "<psyche-context id=\"" + std::string(perch_id) + "\">\n" + std::string(ustr::trim_end_ws(context)) +
         "</psyche-context>\n";
}

std::vector<std::string> active_perch_blocks(std::optional<std::uint32_t> claude_pid,
                                             const PsycheContext& context_of) {
  std::vector<std::string> blocks;
  const fs::path root = kivery::kivery_dir();
  // An entry that cannot be read is passed over; the scan goes on.
  for (const auto& name : kivery::entry_names(root)) {
    const fs::path dir = root / name;
    // Plain files, links and directories that others can change are no
    // perches of ours, as in every other listing of perches.
    if (!kivery::is_private_perch_dir(dir)) continue;
    // The read is capped at the record size limit; a record that is missing, too large, not UTF-8
    // or not parseable skips the entry.
    auto text = fileio::read_record(dir / "info.json", kPerchRecordLimit);
    if (!text || !utf8::is_valid(*text)) continue;
    auto record = InfoJson::deserialize(*text);
    if (!record) continue;
    const PerchState state = record->state;
    // Psyche, spine and touch perches never get a block.
    if (state == PerchState::Psyche || state == PerchState::Spine || state == PerchState::Touch) continue;
    // The directory name is made valid UTF-8 before it is checked as a worker id and printed into
    // blocks.
    const std::string id = utf8::to_valid(name);
    if (kivery::is_worker_perch(id)) continue;
    // A record whose pid is not a number passes this test; only a numeric pid that no longer
    // answers drops the perch.
    if (auto pid = record->pid.as_number(); pid && !answers(*pid)) continue;
    // The parent is compared only when both a caller pid and a recorded parent exist, so a record
    // with no parent_pid is kept for any caller.
    if (claude_pid && record->parent_pid && *record->parent_pid != *claude_pid) continue;

    // Every remaining state other than Live gets the plain listener block.
    if (state != PerchState::Live) {
      blocks.push_back(listener_block(id));
      continue;
    }
    // The ReAttach bump is made before the live blocks are added, for every live perch that
    // qualifies.
    agent_ids::bump(agent_ids::AGENT_IDS_RELATIVE_PATH, id, agent_ids::BumpKind::ReAttach);
    blocks.push_back(live_block(id));
    if (auto context = context_of(id)) blocks.push_back(psyche_context_block(id, *context));
    // The pid is read again from the perch directory instead of taken from the record, so a live
    // perch that passed the record check can still get the orphan warning.
    const auto pid_now = read_perch_pid(dir);
    if (!pid_now || !answers(*pid_now)) blocks.push_back(orphan_warning_block(id));
  }
  return blocks;
}

void inject_active_perch_context(const PsycheContext& context_of) {
  // Without a Claude ancestor, no parent filter applies; a failed write stops the output, and the
  // blocks after it are dropped.
  for (const auto& block : active_perch_blocks(find_claude_ancestor_pid(), context_of)) {
    if (!fdio::write_all(STDOUT_FILENO, block)) return;
  }
}

}  // namespace kiv::resume

namespace kiv::cmd {

// A FatalError from the scan is reported as "message: detail" on standard error; the status is 0
// either way.
int run_session_resume(const cli::Commands::SessionResume&, const resume::PsycheContext& context_of) {
  try {
    resume::inject_active_perch_context(context_of);
  } catch (const FatalError& e) {
    const std::string line = e.message() + ": " + e.detail() + "\n";
    fdio::write_all(STDERR_FILENO, line);
  }
  return 0;
}

}  // namespace kiv::cmd
