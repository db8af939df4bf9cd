/*
 * Keeps a JSON record of agent ids, each with its last-active UTC time, plus the id last started
 * or revived. read_state accepts older shapes (bare id strings, missing times) by filling times
 * from the file's modification time. It also sorts failures into missing, unreadable and
 * malformed. bump holds a sibling lock with short patience, reads, updates one entry and writes
 * through write_to. It rewrites missing or malformed files but leaves unreadable ones alone.
 * iso_to_epoch turns timestamps back into epoch seconds, returning 0 for any text it rejects.
 */
#include "common/agent_ids.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/file_lock.hpp"
#include "common/kivery.hpp"
#include "common/time.hpp"
#include "common/fileio.hpp"
#include "common/json_reader.hpp"
#include "common/utf8.hpp"

namespace kiv::agent_ids {

namespace {

using ojson = nlohmann::ordered_json;

// Missing and Malformed let a bump write fresh state, Unreadable makes it stop, and Parsed carries
// the entries read.
enum class ReadOutcome { Missing, Unreadable, Malformed, Parsed };

struct ReadResult {
  AgentIdsState state;
  ReadOutcome outcome = ReadOutcome::Missing;
};

// Some bytes per agent id ever handed out.
constexpr std::size_t kStateLimit = 4 * 1024 * 1024;

// An absent file yields a default state with outcome Missing.
ReadResult read_state(const fs::path& path) {
  ReadResult r;
  auto text = fileio::read_record(path, kStateLimit);
  if (text.missing()) return r;  // Missing
  struct stat st{};
  (void)::lstat(path.c_str(), &st);  // its change time backfills ids without one
  // A failed read and invalid UTF-8 both count as Unreadable, so bump will not overwrite the file.
  if (!text.ok() || !utf8::is_valid(*text)) {
    r.outcome = ReadOutcome::Unreadable;
    return r;
  }

  auto parsed = json_reader::parse<ojson>(*text);
  if (!parsed) {
    // The warning goes straight to stderr and is flushed. Parse failures other than excessive
    // depth become Malformed, which bump replaces with a new document.
    std::string line = "[agent_ids] malformed JSON at " + path.string() + ": " + parsed.problem.text() +
                       " \xE2\x80\x94 treating as empty\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // A document too deep to take is still a document: never clobbered.
    const bool too_deep = parsed.problem.kind == json_reader::Problem::Kind::TooDeep;
    r.outcome = too_deep ? ReadOutcome::Unreadable : ReadOutcome::Malformed;
    return r;
  }
  const ojson& doc = *parsed.value;
  r.outcome = ReadOutcome::Parsed;

  AgentIdsState& s = r.state;
  // The version stays 1 unless "version" is an unsigned number that fits uint32 or an integer
  // zero. So a too-large number also reads as 1.
  s.version = 1;
  if (doc.is_object()) {
    auto v = doc.find("version");
    if (v != doc.end() && v->is_number_unsigned()) {
      auto n = v->get<std::uint64_t>();
      if (n <= std::numeric_limits<std::uint32_t>::max()) s.version = static_cast<std::uint32_t>(n);
    } else if (v != doc.end() && v->is_number_integer() && v->get<std::int64_t>() == 0) {
      s.version = 0;  // "-0" reads as the integer zero
    }
    auto lu = doc.find("last_used");
    if (lu != doc.end() && lu->is_string()) s.last_used = lu->get<std::string>();
  }

  // The time comes from st_mtim, the modification time. If lstat failed, st is still zeroed, and
  // negatives are clamped, so the fallback is at earliest 1970-01-01T00:00:00Z.
  std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  if (mtime < 0) mtime = 0;
  const std::string backfill = format_iso_utc(mtime);

  if (doc.is_object()) {
    auto ids = doc.find("ids");
    if (ids != doc.end() && ids->is_array()) {
      // String elements are taken as ids with the fallback time. Object elements need a non-empty
      // string id and keep last_active only when it is a non-empty string. Other elements are
      // dropped, and duplicates are kept as listed.
      for (const auto& el : *ids) {
        if (el.is_string()) {
          s.ids.push_back(AgentEntry{el.get<std::string>(), backfill});
        } else if (el.is_object()) {
          auto id = el.find("id");
          if (id == el.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
          std::string last = backfill;
          auto la = el.find("last_active");
          if (la != el.end() && la->is_string() && !la->get_ref<const std::string&>().empty()) {
            last = la->get<std::string>();
          }
          s.ids.push_back(AgentEntry{id->get<std::string>(), std::move(last)});
        }
      }
    }
  }
  return r;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Moves January and February to the end of the previous year so the leap day falls last. For
  // 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 =
  // 0.
  y -= m <= 2;
  // Rounds toward negative infinity so years before 0 land in the right 400-year era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m is 1-based and must be 1..12; iso_to_epoch checks the month before it calls this.
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Reads exactly `width` ASCII digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t width, int& out) {
  // Callers keep pos at most s.size(), so this subtraction cannot wrap. On failure pos and out are
  // left unchanged.
  if (s.size() - pos < width) return false;
  int v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += width;
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

AgentIdsState read_from(const fs::path& path) { return read_state(path).state; }

Status write_to(const fs::path& path, const AgentIdsState& state) {
  // A bare file name has an empty parent, and then no directory is created.
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto err = kivery::make_private_dirs(parent)) {
      return Error{"failed to create " + parent.string() + ": " + err.message()};
    }
  }
  ojson doc = ojson::object();
  // Always writes version 2 with every entry as an object, whatever shape was read. Bare-string
  // ids therefore come back as objects carrying their filled-in time.
  doc["version"] = 2;
  ojson ids = ojson::array();
  for (const auto& e : state.ids) {
    ojson entry = ojson::object();
    entry["id"] = e.id;
    entry["last_active"] = e.last_active;
    ids.push_back(std::move(entry));
  }
  doc["ids"] = std::move(ids);
  doc["last_used"] = state.last_used;
  // Indent of 2 with the replace handler, so invalid UTF-8 inside an id is substituted instead of
  // throwing.
  std::string text = doc.dump(2, ' ', false, ojson::error_handler_t::replace);
  return kivery::atomic_write_string(path, text);
}

void bump(const fs::path& path, std::string_view agent_id, BumpKind kind) {
  try {
    // The lock file lives beside the target, so its directory must exist.
    fs::path parent = path.parent_path();
    if (!parent.empty()) (void)kivery::make_private_dirs(parent);
    // A bump only records activity, and hooks run it: it waits a short
    // while for the lock, and leaves the file alone when another process
    // keeps the lock longer (it may be stopped for good: later bumps of this
    // process then only try it once). Without a lock file (a read-only
    // directory, say) the bump still runs.
    static bool lock_stuck = false;
    const std::chrono::milliseconds patience = lock_stuck ? std::chrono::milliseconds(0) : file_lock::kHookPatience;
    file_lock::LockFailure why = file_lock::LockFailure::Other;
    auto lock = file_lock::FileLock::acquire(file_lock::sibling_lock_path(path), {patience}, &why);
    // Only Busy ends the bump; any other lock failure falls through with no lock held. lock_stuck
    // is never cleared afterward.
    if (!lock && why == file_lock::LockFailure::Busy) {
      lock_stuck = true;
      return;
    }

    ReadResult r = read_state(path);
    if (r.outcome == ReadOutcome::Unreadable) return;  // never clobber what we could not read
    AgentIdsState& s = r.state;
    // One timestamp serves the entry. The search stops at the first matching id, so a later
    // duplicate of it keeps its old time.
    const std::string now = current_iso_utc();
    bool found = false;
    for (auto& e : s.ids) {
      if (e.id == agent_id) {
        e.last_active = now;
        found = true;
        break;
      }
    }
    if (!found) s.ids.push_back(AgentEntry{std::string(agent_id), now});
    // Only Start and Revive move last_used; other kinds update only the activity time.
    if (kind == BumpKind::Start || kind == BumpKind::Revive) s.last_used = std::string(agent_id);
    s.version = 2;
    (void)write_to(path, s);
  } catch (...) {
    // A bump never fails its caller.
  }
}

// Formats as YYYY-MM-DDTHH:MM:SSZ, for example 0 gives 1970-01-01T00:00:00Z. If gmtime_r fails,
// that same text is returned.
std::string format_iso_utc(std::int64_t epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm utc{};
  if (gmtime_r(&t, &utc) == nullptr) return "1970-01-01T00:00:00Z";
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buf, n);
}

std::string current_iso_utc() { return format_iso_utc(kiv::time::now_epoch()); }

// Accepts YYYY-MM-DD, then T, t or a space, then HH:MM:SS, an optional fraction that is dropped,
// and then Z, z or ±HH:MM ending the text. Any other input returns 0, which cannot be told apart
// from the epoch itself.
std::int64_t iso_to_epoch(std::string_view s) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, day)) {
    return 0;
  }
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return 0;
  ++pos;
  if (!digits(s, pos, 2, hour) || !expect(s, pos, ':') || !digits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !digits(s, pos, 2, second)) {
    return 0;
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    // A dot must be followed by at least one digit.
    if (pos == start) return 0;
  }
  if (pos >= s.size()) return 0;
  int offset_seconds = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om)) return 0;
    if (oh > 23 || om > 59) return 0;
    offset_seconds = sign * (oh * 3600 + om * 60);
  } else {
    return 0;
  }
  if (pos != s.size()) return 0;
  // The day limit accounts for leap years, so February 29 is accepted only when the year is a leap
  // year.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return 0;
  if (hour > 23 || minute > 59 || second > 60) return 0;
  if (second == 60) second = 59;  // a leap second counts as the second before it
  std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted: 1970-01-01T01:00:00+01:00 gives days 0 and 3600 - 3600 = 0, the same
  // as 1970-01-01T00:00:00Z.
  return days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
}

}  // namespace kiv::agent_ids
