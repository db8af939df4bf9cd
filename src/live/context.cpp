/*
 * Reads, joins and rewrites a live agent's context and memory files in the psyche directory.
 * Readers take a file only when it can be read whole as UTF-8 within kContextLimit, and the
 * injection payload is cut at the Pulse Log heading. Writers take lock_context first, then read,
 * compose the new text, replace the file through kivery::atomic_write_string and finally ask
 * git_history to record the change. clear_psyche instead commits first and removes only after
 * that.
 */
#include "live/context.hpp"

#include <system_error>

#include "common/agent_ids.hpp"
#include "common/file_lock.hpp"
#include "common/fileio.hpp"
#include "common/kivery.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "kiv/deliver.hpp"
#include "kiv/time_spec.hpp"
#include "kiv/ustr.hpp"
#include "live/git_history.hpp"
#include "live/psyche_files.hpp"

namespace kiv::live::context {

namespace {

constexpr std::string_view kPulseLogHeading = "## Pulse Log (gen";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The file's text when it can be read whole as UTF-8.
std::optional<std::string> read_utf8(const fs::path& path) {
  // A read failure of any kind and invalid UTF-8 both give none, so download_payload treats such a
  // file as absent.
  auto text = fileio::read_record(path, kContextLimit);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  return std::move(*text);
}

// Something is at the path (links followed).
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The whole file as UTF-8 text, or the reason it cannot be had.
Result<std::string> read_context_text(const fs::path& path) {
  // Unlike read_utf8, this keeps the read error, so a writer reports why the old text could not be
  // had instead of overwriting a file it could not read.
  auto text = fileio::read_record(path, kContextLimit, fileio::Say::Caller);
  if (!text) return text.error();
  if (!utf8::is_valid(*text)) return Error{std::string(kNotUtf8)};
  return text;
}

// Local "%Y-%m-%dT%H:%M:%S%:z" of now.
std::string local_stamp() {
  const auto now = time::now_epoch();
  // When the local time cannot be formatted, the stamp falls back to ISO UTC, so a section heading
  // always gets a time.
  if (auto stamp = time_spec::local_rfc3339(now)) return *stamp;
  return agent_ids::format_iso_utc(now);
}

}  // namespace

Result<file_lock::FileLock> lock_context(std::string_view self_id, file_lock::Patience patience) {
  // Not beside the file: the psyche directory is a git tree, and a lock file
  // there would stand in it untracked.
  return file_lock::FileLock::acquire(kivery::locks_dir() / (std::string(self_id) + ".md.lock"), patience);
}

fs::path context_file(std::string_view self_id) {
  return kivery::psyche_dir() / (std::string(self_id) + ".md");
}

fs::path memformat_file(std::string_view self_id) {
  return kivery::psyche_dir() / (std::string(self_id) + "-memformat.xml");
}

std::optional<std::string> download_payload(std::string_view self_id) {
  auto memory = read_utf8(memformat_file(self_id));
  auto context = read_utf8(context_file(self_id));
  // Either file alone is enough: with only the memory file, the payload ends in
  // "</memformat>\n\n".
  if (!memory && !context) return std::nullopt;
  std::string payload;
  if (memory) payload += "<memformat>\n" + *memory + "</memformat>\n\n";
  if (context) payload += *context;
  return payload;
}

std::optional<std::size_t> pulse_log_offset(std::string_view text) {
  std::size_t start = 0;
  // Only line starts are checked (offset 0, then the byte after each line feed), so "a\n## Pulse
  // Log (gen 2)" gives 2, and an indented heading is not found.
  while (start < text.size()) {
    if (text.substr(start, kPulseLogHeading.size()) == kPulseLogHeading) return start;
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

std::string strip_pulse_log(std::string_view text) {
  const auto cut = pulse_log_offset(text);
  if (!cut) return std::string(text);
  // "ctx\n\n## Pulse Log (gen 1)..." becomes "ctx\n".
  return std::string(ustr::trim_end_ws(text.substr(0, *cut))) + "\n";
}

std::optional<std::string> download_payload_for_injection(std::string_view self_id) {
  auto payload = download_payload(self_id);
  if (!payload) return std::nullopt;
  return strip_pulse_log(*payload);
}

std::uint32_t generation_of(std::string_view self_id) {
  if (auto status = read_psyche_status(self_id)) return status->generation;
  return 1;
}

// ---- saved context ----

std::string context_title(std::string_view self_id) {
  return "# " + std::string(self_id) + " psyche context";
}

std::string with_saved_context(std::string_view self_id, std::string_view old_text,
                               std::string_view stamp, std::string_view summary) {
  const auto cut = pulse_log_offset(old_text);
  const std::string_view before = old_text.substr(0, cut.value_or(old_text.size()));
  std::string head(ustr::trim_end_ws(before));
  // A missing or whitespace-only file gets the title line as its head.
  if (!ustr::has_non_ws(head)) head = context_title(self_id);

  std::string out = head + "\n\n## Saved Context (" + std::string(stamp) + ")\n" + std::string(summary) + "\n";
  // The Pulse Log tail follows unchanged after a blank line, so the new section stays before it.
  if (cut) out += "\n" + std::string(old_text.substr(*cut));
  return out;
}

Result<fs::path> save_context(std::string_view self_id, std::string_view summary) {
  const std::string_view trimmed = ustr::trim_ws(summary);
  if (trimmed.empty()) return Error{"empty context summary"};
  const fs::path path = context_file(self_id);

  // The lock is held from before the read until the return, so no other writer can slip in between
  // reading the old text and replacing it.
  auto lock = lock_context(self_id);
  if (!lock) return Error{"failed to lock context file: " + lock.error().message};

  std::string old_text;
  // A missing file starts from empty text, while a file that exists but cannot be read stops the
  // save.
  if (path_exists(path)) {
    auto text = read_context_text(path);
    if (!text) return Error{"failed to read context file: " + text.error().message};
    old_text = std::move(*text);
  }
  const std::string new_text = with_saved_context(self_id, old_text, local_stamp(), trimmed);
  if (auto st = kivery::atomic_write_string(path, new_text); !st) {
    return Error{"failed to write context: " + st.error().message};
  }
  // The git record is best effort: record_change returns nothing, and the save has already
  // succeeded.
  if (git_history::git_available()) {
    git_history::record_change(self_id, std::string(self_id) + " g" +
                                            std::to_string(generation_of(self_id)) + " save");
  }
  return path;
}

// ---- clearing ----

Result<ClearOutcome> clear_psyche(std::string_view self_id) {
  const fs::path files[] = {context_file(self_id), memformat_file(self_id)};
  auto lock = lock_context(self_id);
  if (!lock) return Error{"failed to lock context file: " + lock.error().message};

  std::error_code ec;
  // symlink_status makes a dangling link still count as something to clear.
  if (!fs::exists(fs::symlink_status(files[0], ec)) && !fs::exists(fs::symlink_status(files[1], ec))) {
    return ClearOutcome::NothingToClear;
  }
  if (git_history::git_available()) {
    const std::string message =
        std::string(self_id) + " g" + std::to_string(generation_of(self_id)) + " clear";
    // commit_context_files passes --allow-empty, so a commit is made even when the files have not
    // changed since the last one.
    if (auto st = git_history::commit_context_files(self_id, message); !st) {
      return Error{"psyche state not cleared: it could not be kept in git history: " + st.error().message};
    }
  }
  for (const auto& file : files) {
    std::error_code rm_ec;
    // Removing a file that is already gone is no error, so a clear with only one of the two files
    // succeeds; a failure on the first file stops before the second.
    fs::remove(file, rm_ec);
    if (rm_ec) return Error{"failed to remove " + file.string() + ": " + rm_ec.message()};
  }
  return ClearOutcome::Cleared;
}

// ---- post-signoff amendment ----

std::string with_amendment(std::string_view old_text, std::string_view stamp, std::string_view body) {
  return std::string(ustr::trim_end_ws(old_text)) + "\n\n## Post-Signoff Amendment (" + std::string(stamp) +
         ")\n" + std::string(body) + "\n";
}

Result<AmendSignoffOutcome> amend_signoff_result(std::string_view self_id, std::string_view body) {
  const std::string_view trimmed = ustr::trim_ws(body);
  if (trimmed.empty()) return Error{"empty amendment body"};

  const fs::path path = context_file(self_id);
  if (!path_exists(path)) {
    return Error{"NO-CONTEXT:" + std::string(self_id) + " (nothing to amend — no stored context)"};
  }
  auto lock = lock_context(self_id);
  if (!lock) return Error{"failed to read context file: " + lock.error().message};
  auto old_text = read_context_text(path);
  if (!old_text) return Error{"failed to read context file: " + old_text.error().message};

  const std::string new_text = with_amendment(*old_text, local_stamp(), trimmed);
  if (auto st = kivery::atomic_write_string(path, new_text); !st) {
    return Error{"failed to write amended context: " + st.error().message};
  }

  // From here on nothing makes the amendment fail.
  kivery::write_last_commune_epoch(self_id, time::now_epoch());
  const std::uint32_t gen = generation_of(self_id);
  if (!git_history::git_available()) {
    std::error_code ec;
    // The warning goes to Self only when its ready file exists; otherwise the amendment succeeds
    // without it.
    if (fs::exists(kivery::ready_file(self_id), ec)) {
      // A warning that cannot be delivered is no reason to fail the
      // amendment, but it is said.
      if (auto failed = send::deliver_or_failure(self_id, psyche_id_of(self_id), kGitMissingWarning)) {
        // amended stays true because the file was written; only the warning's failure text is
        // carried back.
        return AmendSignoffOutcome{true, std::move(*failed)};
      }
    }
    return AmendSignoffOutcome{true};
  }
  git_history::record_amendment(self_id, gen);
  return AmendSignoffOutcome{true};
}

}  // namespace kiv::live::context
