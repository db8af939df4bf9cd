// The PreToolUse and UserPromptSubmit hooks (`hook-check`, `hook-prompt`):
// hand the messages that wait for a session's perches to the session as one
// <kiv_messages> block of event lines.
//
// They run on every tool call and every prompt, so the path with nothing
// waiting is kept short: one directory listing of the kivery directory and
// one stat of each perch's `.has-messages` marker. No directory is created
// and no database is opened unless a marker says that something waits.
// A hook of ours never blocks Claude Code: every outcome exits 0, and empty,
// malformed or oversized input prints nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_lock.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "kiv/hook_input.hpp"

namespace kiv::hooks {

namespace fs = std::filesystem;

// Whether a hook fired with `in` hands over the messages of the perch
// recorded as `rec`: the record must hold the hook's session id. Inside a
// subagent (the input has an agent_id) only that subagent's working perches
// are served; in the main agent every other perch of the session except the
// psyche, spine and touch perches, whose own loops read their spools.
bool serves(const InfoJson& rec, const HookInput& in);

// The ids of the perches served for `in` whose `.has-messages` marker is
// present, sorted by id.
std::vector<std::string> perches_with_marker(const fs::path& kivery, const HookInput& in);

// The messages taken from one perch, as spool drain texts, with their spool
// rows. The perch's take lock is held from the peek until the messages are
// confirmed or put back, so no other reader hands them out meanwhile.
struct Taken {
  std::string perch_id;
  std::vector<std::string> texts;
  std::vector<std::int64_t> ids;
  std::optional<file_lock::FileLock> lock;
  // The spool it was read from, open until its messages are marked.
  std::unique_ptr<spool::Reader> spool;
  // The perch's print record, where the messages are noted once handed out.
  std::unique_ptr<spool::PrintRecord> record;
};

// For each perch: takes its lock (a perch whose lock is busy is passed
// over), marks what its print record holds (messages a reader handed out
// and never marked), then reads every waiting message, deferred ones
// included, and makes sure that their marks can be written, without
// committing any. The marker stays: a spool that cannot be read or marked
// hands out nothing and the next hook tries again. Perches with nothing
// waiting are left out, their marker removed
// (spool::Reader::clear_marker_unless_waiting).
std::vector<Taken> take_waiting(const fs::path& kivery, const std::vector<std::string>& perch_ids);

// The block handed to the session:
//   <kiv_messages perch="p">
//   <EVENT type="msg" from="x">body</EVENT>
//   ...
//   </kiv_messages>
// With messages for more than one perch, the block has no attribute and each
// perch's lines stand inside <perch id="..."> ... </perch>. Bodies have
// "&", "<" and ">" escaped and keep their line breaks.
std::string messages_block(const std::vector<Taken>& taken);

// {"hookSpecificOutput":{"hookEventName":<event>,"additionalContext":<context>}}
// and a line feed. Text that is not UTF-8 is written with U+FFFD.
std::string hook_output(std::string_view event_name, std::string_view context);

// After the block was written: notes the taken messages in their print
// records, marks them delivered, removes each marker unless messages still
// wait (spool::Reader::clear_marker_unless_waiting) and releases the locks.
// When a mark fails after all, the note stays, so that no reader hands them
// out again, and so does the marker, so that the next reader tries the marks
// again.
void confirm_taken(const fs::path& kivery, std::vector<Taken>& taken);

// After the block could not be written: leaves the messages in their spools
// as they were (nothing was marked), restores the markers and releases the
// locks, so that the next hook hands them over.
void put_back(const fs::path& kivery, std::vector<Taken>& taken);

// The whole hook: reads the input from `in_fd`, writes the output for
// `event_name` ("PreToolUse" or "UserPromptSubmit") to `out_fd`. Always 0.
int run_message_hook(std::string_view event_name, int in_fd, int out_fd);

}  // namespace kiv::hooks
