// A live agent's psyche context: the markdown file `<id>.md` and the memory
// file `<id>-memformat.xml` of the psyche directory, joined into the payload
// that a starting session is given; and the changes made to them (a saved
// summary, a post-signoff amendment, clearing), each recorded in git.
//
// Writers of the context file rewrite it whole through a temporary sibling
// and a rename, under an exclusive lock of "<id>.md.lock" in the data home's
// locks directory, so two writers never leave a half-written file or lose
// each other's section.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/file_lock.hpp"

namespace kiv::live::context {

namespace fs = std::filesystem;

// The largest context or memory file that is read: a context file grows by
// a pulse log entry at a time and is trimmed.
inline constexpr std::size_t kContextLimit = 16 * 1024 * 1024;

// <psyche dir>/<id>.md and <psyche dir>/<id>-memformat.xml.
fs::path context_file(std::string_view self_id);
fs::path memformat_file(std::string_view self_id);

// The exclusive lock that every writer of <id>.md holds while it rewrites the
// file (and records the change in git); waits for it as long as `patience`
// allows (a command's by default). The error names the lock.
Result<file_lock::FileLock> lock_context(std::string_view self_id,
                                         file_lock::Patience patience = {file_lock::kCommandPatience});

// The memory part ("<memformat>\n" + text + "</memformat>\n\n") followed by
// the context text. None when neither file exists as readable UTF-8.
std::optional<std::string> download_payload(std::string_view self_id);

// The byte offset of the first line that begins with "## Pulse Log (gen";
// none when no line does.
std::optional<std::size_t> pulse_log_offset(std::string_view text);

// Drops everything from the first line that begins with "## Pulse Log (gen";
// the kept text loses its trailing white space and ends in one line feed.
// Without such a line the text is returned unchanged.
std::string strip_pulse_log(std::string_view text);

// download_payload with the Pulse Log cut.
std::optional<std::string> download_payload_for_injection(std::string_view self_id);

// The psyche's generation number: `generation` of its status file, or 1 when
// the file is missing or unusable.
std::uint32_t generation_of(std::string_view self_id);

// ---- saved context ----

// The title line of a context file that did not exist: "# <id> psyche context".
std::string context_title(std::string_view self_id);

// `old_text` with the section "## Saved Context (<stamp>)" and `summary`
// placed before its Pulse Log section (so that the injection cut keeps it),
// or at its end when it has none. The text before the section loses its
// trailing white space and is followed by one blank line; a context without
// any text gets the title line first.
std::string with_saved_context(std::string_view self_id, std::string_view old_text,
                               std::string_view stamp, std::string_view summary);

// Writes the summary (trimmed; "empty context summary" when blank) into the
// context file, creating it when missing, and commits "<id> g<gen> save".
// The context file's path on success.
Result<fs::path> save_context(std::string_view self_id, std::string_view summary);

// ---- clearing ----

enum class ClearOutcome { Cleared, NothingToClear };

// Commits the id's files ("<id> g<gen> clear"), then removes <id>.md and
// <id>-memformat.xml. When git is there but the commit fails, nothing is
// removed (the state would be lost) and the error says why.
Result<ClearOutcome> clear_psyche(std::string_view self_id);

// ---- post-signoff amendment ----

struct AmendSignoffOutcome {
  bool amended = false;
  // Why the git warning to Self was neither delivered nor stored
  // (send::failed_delivery_text); none when it went out or was not needed.
  std::optional<std::string> warning_failed;
};

// Sent to Self, from its psyche, when an amendment finds no usable git.
inline constexpr std::string_view kGitMissingWarning =
    "WARNING: git is not installed. Psyche context is being saved but has no version history. "
    "Install git for full audit trail.";

// `old_text` without its trailing white space, a blank line, the heading
// "## Post-Signoff Amendment (<stamp>)", the body and a line feed.
std::string with_amendment(std::string_view old_text, std::string_view stamp, std::string_view body);

// Appends the trimmed body to the context file as a dated section, moves
// Self's commune cursor, and records the change as the generation's next
// numbered commit (tagging the generation at its first). Errors: "empty
// amendment body", "NO-CONTEXT:<id> (nothing to amend — no stored context)",
// "failed to read context file: ...", "failed to write amended context: ...".
Result<AmendSignoffOutcome> amend_signoff_result(std::string_view self_id, std::string_view body);

}  // namespace kiv::live::context
