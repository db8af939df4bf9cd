/*
 * Parses alarm time specs into Unix seconds and formats instants back as local RFC 3339 text.
 * parse_time_spec tries three forms in order: a relative "+" form in hours and minutes, an RFC
 * 3339 date-time with an offset, and a local date-time in the system zone, which must map to
 * exactly one instant. Date arithmetic works on naive epochs, which count a calendar date and
 * wall-clock time as if they were UTC; a zone offset is then subtracted. Relative offsets use
 * overflow-checked arithmetic, so a huge count gives an error instead of wrapping.
 */
#include "kiv/time_spec.hpp"

#include <cstdio>
#include <ctime>
#include <limits>
#include <vector>

#include "common/time.hpp"

namespace kiv::time_spec {

namespace {

constexpr std::string_view kRelativeHint = "expected +Nm, +Nh, or +NhMm";
constexpr std::string_view kAbsoluteHint =
    "expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)";

Error fail(std::string text) { return Error{std::move(text)}; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `width` ASCII digits at `pos`.
std::optional<int> fixed_digits(std::string_view s, std::size_t pos, std::size_t width) {
  // A span running past the end yields none, so callers need not check the length first.
  if (pos + width > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; parse_fields checks the month range before calling. For example, 2024-02
  // gives 29, and 1900-02 gives 28 because 1900 divides by 100 but not by 400.
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the previous year and February
  // 29 falls at the year's end.
  y -= m <= 2;
  // Floor division, so a year before 0 lands in the era below rather than rounding toward zero.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year from March 1, which is 0. For example, March 1 gives (153*0+2)/5 = 0, and
  // January 1 gives (153*10+2)/5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked check: 1970-01-01 gives y=1969, era=4, yoe=369, doy=306 and doe=135080. That makes
  // 4*146097 + 135080 = 719468, so the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Fields {
  int year, month, day, hour, minute, second;
};

// "YYYY-MM-DD" + separator + "HH:MM:SS" at the start of `s`; `seps` lists
// the accepted date/time separators. Second 60 (a leap second) reads as 59.
std::optional<Fields> parse_fields(std::string_view s, std::string_view seps) {
  // At least 19 characters are needed. Text after them is allowed and left to the caller, and
  // parse_rfc3339 reads it as the fraction and offset.
  if (s.size() < 19) return std::nullopt;
  auto y = fixed_digits(s, 0, 4);
  auto mo = fixed_digits(s, 5, 2);
  auto d = fixed_digits(s, 8, 2);
  auto h = fixed_digits(s, 11, 2);
  auto mi = fixed_digits(s, 14, 2);
  auto se = fixed_digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  // The date/time separator at index 10 must be one of `seps`.
  if (seps.find(s[10]) == std::string_view::npos) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > days_in_month(*y, *mo)) return std::nullopt;
  // Hours run 0..23 and minutes 0..59. Second 60 passes this test and is stored as 59 below.
  if (*h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  return Fields{*y, *mo, *d, *h, *mi, *se == 60 ? 59 : *se};
}

std::int64_t naive_epoch(const Fields& f) {
  // For example, 1970-01-02T01:00:00 gives 1*86400 + 3600 = 90000.
  return days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) * 86400 +
         f.hour * 3600 + f.minute * 60 + f.second;
}

bool local_tm(std::int64_t epoch, std::tm& out) {
  const std::time_t t = static_cast<std::time_t>(epoch);
  // A breakdown failure of localtime_r is reported as false instead of leaving `out` unset.
  return localtime_r(&t, &out) != nullptr;
}

Result<std::int64_t> checked_offset(std::int64_t now, std::int64_t hours, std::int64_t minutes,
                                    std::string_view rest) {
  std::int64_t h_secs = 0;
  std::int64_t m_secs = 0;
  std::int64_t total = 0;
  // Every multiply and add is checked, so an hour count near the int64 limit fails at the first
  // step instead of wrapping.
  if (__builtin_mul_overflow(hours, 3600, &h_secs) || __builtin_mul_overflow(minutes, 60, &m_secs) ||
      __builtin_add_overflow(h_secs, m_secs, &total) || __builtin_add_overflow(now, total, &total)) {
    return fail("time spec '+" + std::string(rest) + "' is out of range");
  }
  return total;
}

}  // namespace

// Only ASCII digits after one optional sign. Any other character, or an empty digit run, gives
// none.
std::optional<std::int64_t> parse_signed_count(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the negative side so that INT64_MIN fits.
  std::int64_t v = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    // Each digit is subtracted, so v stays zero or negative throughout.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, c - '0', &v)) return std::nullopt;
  }
  if (negative) return v;
  // "9223372036854775808" reaches INT64_MIN, which has no positive counterpart, so it is refused;
  // with a leading "-" the same digits are returned above.
  if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -v;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  auto fields = parse_fields(text, "Tt ");
  if (!fields) return std::nullopt;
  // What follows the 19 fixed characters: an optional fraction, then the zone.
  std::string_view rest = text.substr(19);
  // A fraction needs at least one digit. "." alone is refused, and the digits themselves are
  // dropped.
  if (!rest.empty() && rest[0] == '.') {
    std::size_t n = 1;
    while (n < rest.size() && is_digit(rest[n])) ++n;
    if (n == 1) return std::nullopt;
    rest.remove_prefix(n);
  }
  std::int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    auto oh = fixed_digits(rest, 1, 2);
    auto om = fixed_digits(rest, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    // For example, "+02:00" gives 7200, so 15:30 local at that offset becomes 13:30 UTC.
    offset = (*oh * 3600 + *om * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  return naive_epoch(*fields) - offset;
}

std::optional<LocalResolution> resolve_local_datetime(std::string_view text) {
  // Exactly 19 characters and only "T" as the separator, so any trailing zone or fraction is
  // refused here.
  if (text.size() != 19) return std::nullopt;
  auto fields = parse_fields(text, "T");
  if (!fields) return std::nullopt;
  const std::int64_t naive = naive_epoch(*fields);
  // The zone's offsets around that wall-clock time; each one that maps back
  // to the same wall-clock time gives one instant.
  std::vector<long> offsets;
  // The offsets in force a day before, at, and a day after the naive time are collected, so that
  // both sides of a nearby transition are seen.
  for (std::int64_t probe : {naive - 86400, naive, naive + 86400}) {
    std::tm tm{};
    if (!local_tm(probe, tm)) continue;
    bool seen = false;
    for (long o : offsets) seen = seen || o == tm.tm_gmtoff;
    if (!seen) offsets.push_back(tm.tm_gmtoff);
  }
  LocalResolution res;
  std::vector<std::int64_t> instants;
  for (long o : offsets) {
    // Each candidate offset proposes naive minus that offset as the instant. It is kept only if
    // that instant uses the same offset and breaks down to the same wall-clock time.
    const std::int64_t t = naive - o;
    std::tm tm{};
    if (!local_tm(t, tm) || tm.tm_gmtoff != o) continue;
    const Fields back{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    // A wall-clock time skipped by a forward jump breaks down to another time under every offset,
    // so no instant survives and count is 0.
    if (naive_epoch(back) != naive) continue;
    bool seen = false;
    for (std::int64_t i : instants) seen = seen || i == t;
    if (!seen) instants.push_back(t);
  }
  // A time repeated by a backward jump keeps two distinct instants, so count is 2.
  res.count = static_cast<int>(instants.size());
  if (!instants.empty()) {
    res.epoch = instants[0];
    // The earliest instant is taken, which is the only one when count is 1.
    for (std::int64_t i : instants) res.epoch = i < res.epoch ? i : res.epoch;
  }
  return res;
}

Result<std::int64_t> parse_time_spec(std::string_view spec, std::int64_t now) {
  // The relative branch. Because parse_signed_count accepts a sign, "+-30m" gives a time 30
  // minutes ago, and the result is not checked to lie ahead.
  if (!spec.empty() && spec[0] == '+') {
    const std::string_view rest = spec.substr(1);
    const std::string r(rest);
    const std::size_t h = rest.find('h');
    if (h != std::string_view::npos) {
      auto hours = parse_signed_count(rest.substr(0, h));
      if (!hours) return fail("invalid hours in '" + r + "'");
      // A spec ending right after the 'h', such as "+2h", is hours only.
      if (h + 1 == rest.size()) return checked_offset(now, *hours, 0, rest);
      if (spec.back() != 'm') {
        return fail("unrecognized time spec '" + r + "': " + std::string(kRelativeHint));
      }
      // Minutes lie between the 'h' and the final 'm'. For "+1h30m", rest is "1h30m" and h is 1,
      // so substr(2, 2) gives "30". "+1hm" leaves an empty count, which is refused.
      auto minutes = parse_signed_count(rest.substr(h + 1, rest.size() - h - 2));
      if (!minutes) return fail("invalid minutes in '" + r + "'");
      return checked_offset(now, *hours, *minutes, rest);
    }
    // "+" alone, or a spec without an 'h' that does not end in 'm', is refused.
    if (rest.empty() || spec.back() != 'm') {
      return fail("unrecognized time spec '+" + r + "': " + std::string(kRelativeHint));
    }
    auto minutes = parse_signed_count(rest.substr(0, rest.size() - 1));
    if (!minutes) return fail("invalid minutes in '" + r + "'");
    return checked_offset(now, 0, *minutes, rest);
  }
  // The RFC 3339 form is tried before the local one. A bare 19-character local text has no zone,
  // fails there, and falls through.
  if (auto instant = parse_rfc3339(spec)) return *instant;
  if (auto local = resolve_local_datetime(spec)) {
    // Both skipped (count 0) and repeated (count 2) local times are refused.
    if (local->count != 1) return fail("ambiguous local datetime '" + std::string(spec) + "'");
    return local->epoch;
  }
  return fail("unrecognized time spec '" + std::string(spec) + "': " + std::string(kAbsoluteHint));
}

Result<std::int64_t> parse_time_spec(std::string_view spec) {
  return parse_time_spec(spec, kiv::time::now_epoch());
}

std::optional<std::string> local_rfc3339(std::int64_t epoch) {
  // Negative epochs are refused before breakdown.
  if (epoch < 0) return std::nullopt;
  std::tm tm{};
  if (!local_tm(epoch, tm)) return std::nullopt;
  char buf[64];
  // strftime returns 0 when the text does not fit, which is treated as failure.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  if (n == 0) return std::nullopt;
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  // The sign is taken from the offset, which is then made positive.
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char zone[48];
  // For example, -18000 becomes "-" and then "05:00", from 18000/3600 = 5 and (300)%60 = 0.
  std::snprintf(zone, sizeof zone, "%02ld:%02ld", off / 3600, (off / 60) % 60);
  out += zone;
  return out;
}

}  // namespace kiv::time_spec
