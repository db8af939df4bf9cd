#include "kiv/alarm.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "common/file_lock.hpp"
#include "common/fileio.hpp"
#include "common/json_reader.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/trace.hpp"
#include "common/utf8.hpp"
#include "kiv/time_spec.hpp"
#include "kiv/ustr.hpp"

namespace kiv::alarm {

namespace {

using ordered_json = nlohmann::ordered_json;

// One whole line on standard error (unbuffered, so written at once).
void err_line(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

std::string os_error(int err) { return std::strerror(err); }

struct ReadOutcome {
  Loaded loaded;
  bool read_failed = false;  // the file exists but could not be read
  bool malformed = false;    // it was read, but is not an alarm file at all
};

ReadOutcome read_alarm_file(const fs::path& path) {
  ReadOutcome out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;
  std::error_code ec;
  auto mtime = fs::last_write_time(path, ec);
  if (!ec) out.loaded.mtime = mtime;
  auto text = fileio::read_record(path, kAlarmFileLimit);
  if (!text) {
    out.read_failed = true;
    return out;
  }
  auto entries = parse_document(*text);
  out.malformed = !entries;
  if (entries) out.loaded.entries = std::move(*entries);
  return out;
}

// "<name>.corrupt-<UTC stamp>" beside `path`, with a counter when a file of
// that name exists already.
fs::path corrupt_name(const fs::path& path, std::int64_t now) {
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm utc{};
  char stamp[32] = "unknown-time";
  if (gmtime_r(&t, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path.filename().string() + ".corrupt-" + stamp;
  fs::path candidate = path.parent_path() / base;
  struct stat st {};
  for (int n = 2; ::lstat(candidate.c_str(), &st) == 0; ++n) {
    candidate = path.parent_path() / (base + "-" + std::to_string(n));
  }
  return candidate;
}

std::string debug_list(const std::vector<AlarmEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += "(" + std::to_string(entries[i].epoch) + ", " + ustr::quoted(entries[i].message) + ")";
  }
  return out + "]";
}

}  // namespace

std::int64_t now_secs() { return kiv::time::now_epoch(); }

fs::path alarm_path(std::string_view agent_id) {
  return kivery::pulse_dir() / (std::string(agent_id) + ".json");
}

fs::path lock_path(const fs::path& alarm_file) { return file_lock::sibling_lock_path(alarm_file); }

std::string serialize(const std::vector<AlarmEntry>& entries) {
  if (entries.empty()) return "[]";
  ordered_json arr = ordered_json::array();
  for (const auto& e : entries) {
    ordered_json obj = ordered_json::object();
    obj["epoch"] = e.epoch;
    obj["message"] = e.message;
    arr.push_back(std::move(obj));
  }
  try {
    return arr.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "[]";
  }
}

std::vector<AlarmEntry> parse(std::string_view text) {
  return parse_document(text).value_or(std::vector<AlarmEntry>{});
}

std::optional<std::vector<AlarmEntry>> parse_document(std::string_view text) {
  // The JSON reader would skip a byte-order mark; the file format has none.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  if (!utf8::is_valid(text)) return std::nullopt;
  const auto parsed = json_reader::parse<ordered_json>(text);
  if (!parsed || !parsed.value->is_array()) return std::nullopt;
  const ordered_json& doc = *parsed.value;
  std::vector<AlarmEntry> out;
  for (const auto& el : doc) {
    if (!el.is_object()) continue;
    auto epoch = el.find("epoch");
    auto message = el.find("message");
    if (epoch == el.end() || message == el.end() || !message->is_string()) continue;
    std::int64_t value = 0;
    if (epoch->is_number_integer() && !epoch->is_number_unsigned()) {
      value = epoch->get<std::int64_t>();
    } else if (epoch->is_number_unsigned()) {
      const auto u = epoch->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
      value = static_cast<std::int64_t>(u);
    } else {
      continue;
    }
    out.push_back(AlarmEntry{value, message->get<std::string>()});
  }
  return out;
}

Loaded load_with_mtime(const fs::path& path) { return read_alarm_file(path).loaded; }

Status write_entries(const fs::path& path, const std::vector<AlarmEntry>& entries) {
  // A fresh temporary (never through a link), flushed, then renamed: the
  // name never points at a file whose content has not reached the disk.
  return fileio::write_durable(path, serialize(entries));
}

void write_back(const fs::path& path, const std::vector<AlarmEntry>& entries) {
  (void)write_entries(path, entries);
}

std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries,
                                             std::int64_t now) {
  std::optional<std::int64_t> best;
  for (const auto& e : entries) {
    if (e.epoch > now && (!best || e.epoch < *best)) best = e.epoch;
  }
  return best;
}

std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries) {
  return next_pulse_epoch(entries, now_secs());
}

SpoolWriter default_spool_writer() {
  return [](std::string_view target, std::string_view from, std::string_view body, const fs::path& root) {
    return spool::spool_message(target, from, body, root);
  };
}

std::string timed_pulse_text(std::string_view scheduled, std::string_view fired,
                             std::string_view message) {
  std::string out = "TIMED PULSE (target=";
  out.append(scheduled);
  out += "; fired=";
  out.append(fired);
  out += "): ";
  out.append(message);
  return out;
}

FireOutcome fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view target,
                                const SpoolWriter& writer) {
  return fire_expired_inline(entries, target, writer, now_secs());
}

FireOutcome fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view target,
                                const SpoolWriter& writer, std::int64_t now) {
  FireOutcome out;
  const std::string tgt(target);
  for (const auto& e : entries) {
    if (e.epoch > now) {
      out.remaining.push_back(e);
      continue;
    }
    const std::optional<std::string> fired = time_spec::local_rfc3339(now);
    const std::optional<std::string> scheduled = time_spec::local_rfc3339(e.epoch);
    if (!fired || !scheduled) {
      ++out.fired;
      // No scheduled-time text exists for it; it can never be shown, so it
      // is dropped here instead of stopping the listener.
      err_line("[FIRE-ERROR] alarm for " + tgt + " due at epoch " + std::to_string(e.epoch) +
               " lies before 1970; dropped: " + e.message);
      continue;
    }
    if (trace::enabled()) {
      err_line("[FIRE] epoch=" + std::to_string(e.epoch) + " target=" + *scheduled +
               " message=" + e.message);
    }
    const std::string text = timed_pulse_text(*scheduled, *fired, e.message);
    const fs::path root = kivery::kivery_dir();
    bool spooled = false;
    try {
      Status st = writer(target, target, text, root);
      spooled = st.ok();
      if (st) {
        if (trace::enabled()) err_line("[FIRE] spooled to " + tgt);
      } else {
        err_line("[FIRE-ERROR] spool write failed for " + tgt + ": " + st.error().message);
      }
    } catch (const std::exception& ex) {
      err_line("[FIRE-PANIC] " + tgt + ": " + ex.what());
    } catch (...) {
      err_line("[FIRE-PANIC] " + tgt + ": unknown failure");
    }
    if (spooled) {
      ++out.fired;
    } else {
      ++out.failed;
      out.remaining.push_back(e);
    }
  }
  return out;
}

FireOutcome fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view target) {
  return fire_expired_inline(entries, target, default_spool_writer());
}

namespace {

// What one drain did: entries fired, due entries that did not fire (their
// spool write failed, or they could not be taken out of the file), and the
// due entries that are out of the file but not spooled, which only the
// caller's memory holds now.
struct Drained {
  std::uint64_t fired = 0;
  std::uint64_t failed = 0;
  std::vector<AlarmEntry> owed;
};

// Says `line` on standard error once per process and `key`.
void say_once(const std::string& key, const std::string& line) {
  static std::set<std::string> said;
  if (said.insert(key).second) err_line(line);
}

// The entries of `all` in order, each kept when it is not due at `now` or
// is one of `back` (due entries going back into the file).
std::vector<AlarmEntry> staying_with(const std::vector<AlarmEntry>& all, std::int64_t now,
                                     std::vector<AlarmEntry> back) {
  std::vector<AlarmEntry> out;
  for (const auto& e : all) {
    if (e.epoch > now) {
      out.push_back(e);
      continue;
    }
    if (auto it = std::find(back.begin(), back.end(), e); it != back.end()) {
      back.erase(it);
      out.push_back(e);
    }
  }
  return out;
}

// `owed`: due entries an earlier drain took out of the file and could not
// spool; they fire first, and what still cannot be spooled is handed back.
Drained drain_impl(std::vector<AlarmEntry>& cache, std::string_view target, const fs::path& path,
                   const SpoolWriter& writer, std::vector<AlarmEntry> owed = {}) {
  const bool tracing = trace::enabled();
  if (tracing) err_line("[DRAIN-DEBUG] called with " + std::to_string(cache.size()) + " entries");
  const std::int64_t now = now_secs();
  Drained drained;
  if (!owed.empty()) {
    FireOutcome out = fire_expired_inline(owed, target, writer, now);
    drained.fired += out.fired;
    drained.failed += out.failed;
    drained.owed = std::move(out.remaining);
  }
  if (cache.empty()) {
    if (tracing) err_line("[DRAIN-DEBUG] cache empty, returning early");
    return drained;
  }
  const bool any_due =
      std::any_of(cache.begin(), cache.end(), [now](const AlarmEntry& e) { return e.epoch <= now; });
  if (!any_due) {
    // Nothing to fire: the file is neither locked, read nor written.
    if (tracing) {
      err_line("[DRAIN-DEBUG] now_secs()=" + std::to_string(now) + ", entries: " + debug_list(cache));
      err_line("[DRAIN-DEBUG] fired=0, remaining=" + std::to_string(cache.size()));
    }
    return drained;
  }

  // Something is due: fire from the file as it is now, under the lock, so
  // that an entry added since the cache was loaded is kept (and fires if it
  // is due too), and an entry another process already fired does not fire
  // twice. A loop drains, and a loop never waits for the lock: while
  // another process holds it, nothing fires, and the next drain tries again.
  file_lock::LockFailure why = file_lock::LockFailure::Other;
  auto lock = file_lock::FileLock::acquire(lock_path(path), {std::chrono::milliseconds(0)}, &why);
  if (!lock && why == file_lock::LockFailure::Busy) {
    if (tracing) err_line("[DRAIN-DEBUG] " + lock.error().message + "; tried again at the next drain");
    return drained;
  }
  if (!lock) {
    // The error names the lock file.
    err_line("[FIRE-ERROR] cannot lock alarm file: " + lock.error().message);
  }
  ReadOutcome fresh = read_alarm_file(path);
  std::vector<AlarmEntry> current = fresh.read_failed ? cache : std::move(fresh.loaded.entries);
  if (tracing) {
    err_line("[DRAIN-DEBUG] now_secs()=" + std::to_string(now_secs()) + ", entries: " + debug_list(current));
  }
  std::vector<AlarmEntry> due;
  for (const auto& e : current) {
    if (e.epoch <= now) due.push_back(e);
  }
  if (due.empty()) {
    if (tracing) err_line("[DRAIN-DEBUG] fired=0, remaining=" + std::to_string(current.size()));
    cache = std::move(current);
    return drained;
  }
  // Out of the file, durably, before they fire: an alarm that fired and
  // stayed in the file would fire again at every later poll. When the file
  // cannot be written, nothing fires and the alarms stay due.
  if (auto st = write_entries(path, staying_with(current, now, {})); !st) {
    say_once("take-out " + path.string(),
             "[FIRE-ERROR] " + std::to_string(due.size()) + " due alarm(s) for " + std::string(target) +
                 " not fired: they cannot be taken out of the alarm file: " + st.error().message +
                 "; they stay due");
    if (tracing) err_line("[DRAIN-DEBUG] fired=0, remaining=" + std::to_string(current.size()));
    drained.failed += due.size();
    cache = std::move(current);
    return drained;
  }
  FireOutcome out = fire_expired_inline(due, target, writer, now);
  std::vector<AlarmEntry> staying = staying_with(current, now, out.remaining);
  if (tracing) {
    err_line("[DRAIN-DEBUG] fired=" + std::to_string(out.fired) +
             ", remaining=" + std::to_string(staying.size()));
  }
  drained.fired += out.fired;
  drained.failed += out.failed;
  if (!out.remaining.empty()) {
    // Not spooled: back into the file, to fire at a later drain; when even
    // that fails, the caller holds them.
    if (auto st = write_entries(path, staying); !st) {
      err_line("[FIRE-ERROR] " + std::to_string(out.remaining.size()) + " alarm(s) for " + std::string(target) +
               " not spooled cannot go back into the alarm file: " + st.error().message +
               "; they are held by this process");
      for (auto& e : out.remaining) drained.owed.push_back(std::move(e));
      staying = staying_with(current, now, {});
    }
  }
  cache = std::move(staying);
  return drained;
}

}  // namespace

void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view target,
                          const fs::path& path, const SpoolWriter& writer) {
  Drained d = drain_impl(cache, target, path, writer);
  // Without a holder of its own, what is owed stays in the cache.
  for (auto& e : d.owed) cache.push_back(std::move(e));
}

void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view target,
                          const fs::path& path) {
  drain_due_into_cache(cache, target, path, default_spool_writer());
}

Result<AddOutcome> add_entry(const fs::path& path, const AlarmEntry& entry) {
  auto lock = file_lock::FileLock::acquire(lock_path(path), {file_lock::kCommandPatience});
  if (!lock) return Error{lock.error().message};
  ReadOutcome current = read_alarm_file(path);
  if (current.read_failed) {
    // Rewriting now would drop the entries that could not be read.
    return Error{path.string() + ": the alarm file exists but cannot be read"};
  }
  AddOutcome outcome;
  if (current.malformed) {
    // Starting over keeps nothing of the old file; keep the file itself so
    // that its entries can still be recovered by hand.
    const fs::path aside = corrupt_name(path, now_secs());
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      return Error{path.string() + ": the alarm file does not parse and cannot be moved aside: " +
                   os_error(errno)};
    }
    outcome.moved_aside = aside;
  }
  current.loaded.entries.push_back(entry);
  if (auto st = write_entries(path, current.loaded.entries); !st) return st.error();
  return outcome;
}

AlarmCache::AlarmCache(fs::path path, std::string target, SpoolWriter writer)
    : path_(std::move(path)), target_(std::move(target)), writer_(std::move(writer)) {}

bool AlarmCache::refresh() {
  // The stamp is taken before the read: a write in between makes the next
  // refresh read again rather than miss it.
  const fileio::FileStamp now = fileio::stamp_of(path_);
  if (stamp_ && *stamp_ == now) return false;
  ReadOutcome r = read_alarm_file(path_);
  if (r.read_failed) {
    stamp_.reset();  // try again next time
    return false;
  }
  entries_ = std::move(r.loaded.entries);
  stamp_ = now;
  return true;
}

std::optional<std::int64_t> AlarmCache::next_due() const { return next_pulse_epoch(entries_); }

std::uint64_t AlarmCache::drain() {
  constexpr std::chrono::seconds kFirstRetry{1};
  constexpr std::chrono::seconds kLongestRetry{60};
  const auto now = std::chrono::steady_clock::now();
  if (now < retry_at_) return 0;
  // A drain that fires rewrites the file; the next refresh sees the new
  // stamp and reads it back, which also picks up later additions.
  Drained d = drain_impl(entries_, target_, path_, writer_, std::move(owed_));
  owed_ = std::move(d.owed);
  if (d.failed > 0) {
    retry_wait_ = retry_wait_.count() == 0 ? kFirstRetry : std::min(2 * retry_wait_, kLongestRetry);
    retry_at_ = now + retry_wait_;
  } else {
    retry_wait_ = std::chrono::seconds{0};
  }
  return d.fired;
}

}  // namespace kiv::alarm
