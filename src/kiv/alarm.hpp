// One-shot alarms: the per-agent alarm file in the data home's `pulses`
// directory, and firing due alarms into the agent's own spool.
//
// The file is a pretty-printed JSON array of {"epoch": N, "message": "..."}
// objects ("[]" when empty). Two kinds of process write it: `new-alarm`
// (adds an entry) and the agent's listening poll (removes fired entries).
// Every read-modify-write holds an exclusive flock() on the sibling
// "<name>.lock", and every write goes through the "<name>.tmp" sibling and a
// rename, so readers that take no lock (the psyche's passive context) see
// either the old or the new content, and no writer loses another's entry.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fileio.hpp"

namespace kiv::alarm {

namespace fs = std::filesystem;

struct AlarmEntry {
  std::int64_t epoch = 0;  // due time, Unix seconds (UTC)
  std::string message;
  bool operator==(const AlarmEntry&) const = default;
};

// The system clock in whole Unix seconds; before 1970 it is the fatal error
// "System clock before UNIX epoch".
std::int64_t now_secs();

// pulse_dir()/<agent_id>.json. The caller has checked the id.
fs::path alarm_path(std::string_view agent_id);
// The most an alarm file may hold (some thousands of alarms).
inline constexpr std::size_t kAlarmFileLimit = 8 * 1024 * 1024;
// The sibling lock file "<name>.lock" of an alarm file.
fs::path lock_path(const fs::path& alarm_file);

// The file text of `entries`: "[]" when empty, else two-space pretty JSON
// with "epoch" before "message". Text that is not UTF-8 is written with
// U+FFFD in its place, so serializing never fails.
std::string serialize(const std::vector<AlarmEntry>& entries);
// The entries of a file text under the reading rules: one JSON array and
// nothing else (no byte-order mark, valid UTF-8); elements that are not an
// object with an integer "epoch" in the signed 64-bit range (no fraction,
// no exponent) and a string "message" are skipped. Anything else: none.
std::vector<AlarmEntry> parse(std::string_view text);
// The same, but none when the text as a whole is no alarm file (not one
// JSON array, a byte-order mark, not UTF-8); skipped elements still skip.
std::optional<std::vector<AlarmEntry>> parse_document(std::string_view text);

struct Loaded {
  std::vector<AlarmEntry> entries;
  std::optional<fs::file_time_type> mtime;  // none when the file is missing
};
// Reads an alarm file. Missing, unreadable or malformed files read as no
// entries; never fails.
Loaded load_with_mtime(const fs::path& path);

// Replaces the file's content with `entries` (".tmp" sibling, flushed, then
// renamed over the file). Reports nothing; a failed write leaves the old file.
void write_back(const fs::path& path, const std::vector<AlarmEntry>& entries);
// The same, telling the caller whether it worked.
Status write_entries(const fs::path& path, const std::vector<AlarmEntry>& entries);

// The earliest due time strictly after `now` (after now_secs() in the first
// form), or none.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries);
std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries,
                                             std::int64_t now);

// Stores one fired alarm: (recipient, sender, body, root directory of the
// perch directories) -> the spool's result.
using SpoolWriter = std::function<Status(std::string_view target, std::string_view from,
                                         std::string_view body, const fs::path& root)>;
// The message spool's spool_message.
SpoolWriter default_spool_writer();

// "TIMED PULSE (target={}; fired={}): {}".
std::string timed_pulse_text(std::string_view scheduled, std::string_view fired,
                             std::string_view message);

struct FireOutcome {
  std::vector<AlarmEntry> remaining;  // not yet due, or due and not spooled; in order
  std::uint64_t fired = 0;            // due entries spooled, or dropped as before 1970
  std::uint64_t failed = 0;           // due entries whose spool write failed
};
// Fires every entry due at now_secs() into `target`'s spool (under
// kivery_dir()) with `target` as sender. A failed spool write is reported on
// standard error ("[FIRE-ERROR] ..." / "[FIRE-PANIC] ...") and the entry
// stays, to fire at a later drain: a full disk delays an alarm, never loses
// it. An entry due before 1970 is dropped with a "[FIRE-ERROR]" line.
FireOutcome fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view target);
FireOutcome fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view target,
                                const SpoolWriter& writer);
// The same at the given time `now` (Unix seconds): entries due at or before
// it fire, and it is the "fired" time of their text.
FireOutcome fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view target,
                                const SpoolWriter& writer, std::int64_t now);

// Fires the due entries of the alarm file at `path` and removes exactly
// those from it. When `cache` holds nothing due, neither the file nor the
// lock is touched. Otherwise, under the lock, the file is read again (it may
// hold entries added since the cache was loaded), and its due entries are
// taken out of it durably before they fire, so that a due alarm reaches the
// spool at most once. When the file cannot be written, nothing fires, the
// entries stay due and the failure is said once per process. A due entry
// whose spool write fails goes back into the file. `cache` becomes the
// file's remaining entries. The lock is never waited for: while another
// process holds it, nothing fires and `cache` stays as it is.
void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view target,
                          const fs::path& path);
void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view target,
                          const fs::path& path, const SpoolWriter& writer);

struct AddOutcome {
  // Where a file that did not parse was moved before starting over.
  std::optional<fs::path> moved_aside;
};
// Adds `entry` to the alarm file under the lock, keeping the entries there.
// A file that does not parse is renamed to "<name>.corrupt-<UTC stamp>"
// first and a new file started; one that cannot be read is an error.
Result<AddOutcome> add_entry(const fs::path& path, const AlarmEntry& entry);


// The poll's view of its agent's alarm file: the entries in memory, reloaded
// whenever the file changes, and fired through drain_due_into_cache. A
// receive loop of the agent's own perch uses it like this:
//
//   alarm::AlarmCache alarms(alarm::alarm_path(perch_id), perch_id);
//   for (;;) {
//     alarms.refresh();
//     alarms.drain();                       // due alarms -> own spool
//     ... take the spool, print each text with event::render_received ...
//     auto next = alarms.next_due();
//     auto deadline = event::compute_loop_deadline(timeout_ms, next.has_value(),
//                                                  next.value_or(0));
//     ... wait for one frame until `deadline`, print it ...
//   }
//
// The perch id must have passed kivery::is_valid_perch_id before it names
// the file.
class AlarmCache {
 public:
  AlarmCache(fs::path path, std::string target, SpoolWriter writer = default_spool_writer());

  // Reloads the entries when the file changed since the last load (or was
  // never loaded). True when it reloaded.
  bool refresh();
  // The earliest future due time of the cached entries.
  std::optional<std::int64_t> next_due() const;
  // Fires what is due; returns how many entries fired. After a drain whose
  // spool writes failed, the next ones wait, from 1 s doubling up to 60 s,
  // so that a full disk costs an error line now and then, not every turn.
  std::uint64_t drain();

  const std::vector<AlarmEntry>& entries() const { return entries_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::string target_;
  SpoolWriter writer_;
  std::vector<AlarmEntry> entries_;
  // Due alarms taken out of the file whose spool write failed and that
  // could not go back into it: spooled at the next drains.
  std::vector<AlarmEntry> owed_;
  std::optional<fileio::FileStamp> stamp_;
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::seconds retry_wait_{0};
};

}  // namespace kiv::alarm
