/*
 * Exercises the time-spec parsing: parse_time_spec turns "+" relative offsets into an epoch
 * against a fixed kNow, reads RFC 3339 instants and offset-less local times, and reports exact
 * error texts. parse_signed_count, local_rfc3339 and parse_rfc3339 are checked on their own and
 * together. TzGuard pins TZ for the tests that read local time, and check() compares a result
 * either with an epoch or with the whole error message.
 */
#include "common/time.hpp"
#include "kiv/time_spec.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <variant>

namespace kiv::time_spec {
namespace {

// Sets TZ for the scope of a test and puts the previous value back.
class TzGuard {
 public:
  // The old value is copied into a string before setenv, since setenv may invalidate the pointer
  // getenv returned; tzset makes the C time functions pick up the new zone.
  explicit TzGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // A TZ that was unset is restored as unset, not as an empty value.
  ~TzGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

constexpr std::int64_t kNow = 1'774'000'000;
// A spec starting with "+" whose form is not recognized fails with kRel's hint, and any other spec
// with kAbs's.
const std::string kRel = "expected +Nm, +Nh, or +NhMm";
const std::string kAbs = "expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)";

struct SpecCase {
  std::string spec;
  std::variant<std::int64_t, std::string> expected;  // epoch or error text
};

void check(const SpecCase& c) {
  auto r = parse_time_spec(c.spec, kNow);
  if (std::holds_alternative<std::int64_t>(c.expected)) {
    ASSERT_TRUE(r.ok()) << "'" << c.spec << "': " << r.error().message;
    EXPECT_EQ(*r, std::get<std::int64_t>(c.expected)) << "'" << c.spec << "'";
  } else {
    ASSERT_FALSE(r.ok()) << "'" << c.spec << "' gave " << *r;
    EXPECT_EQ(r.error().message, std::get<std::string>(c.expected)) << "'" << c.spec << "'";
  }
}

TEST(ParseTimeSpec, Relative) {
  // Each unit takes a signed count, so "+1h-15m" is 3600 - 900 = 2700 and "+-1h+90m" is -3600 +
  // 5400 = 1800. The quoted text in errors keeps the leading "+" in some cases ('+xyz') and not in
  // others ('1h30'), and these tests pin both. For "+153722867280912930m" the product
  // 153722867280912930 * 60 = 9223372036854775800 still fits, 7 below the maximum, so only adding
  // kNow leaves the range.
  const SpecCase cases[] = {
      {"+30m", kNow + 1800},
      {"+90m", kNow + 5400},
      {"+1h", kNow + 3600},
      {"+2h", kNow + 7200},
      {"+1h30m", kNow + 5400},
      {"+0m", kNow},
      {"+05m", kNow + 300},
      {"++5m", kNow + 300},  // the first "+" marks the spec, the second signs the count
      {"+-5m", kNow - 300},
      {"+1h-15m", kNow + 2700},
      {"+-1h+90m", kNow + 1800},
      {"+", "unrecognized time spec '+': " + kRel},
      {"+m", "invalid minutes in 'm'"},
      {"+h", "invalid hours in 'h'"},
      {"+1hm", "invalid minutes in '1hm'"},
      {"+1h30", "unrecognized time spec '1h30': " + kRel},
      {"+xyz", "unrecognized time spec '+xyz': " + kRel},
      {"+5M", "unrecognized time spec '+5M': " + kRel},
      {"+30x", "unrecognized time spec '+30x': " + kRel},
      {"+1.5h", "invalid hours in '1.5h'"},
      {"+5mh", "invalid hours in '5mh'"},
      {"+1.5m", "invalid minutes in '1.5m'"},
      {"+ 5m", "invalid minutes in ' 5m'"},
      {"+1h 5m", "invalid minutes in '1h 5m'"},
      {"+1H", "unrecognized time spec '+1H': " + kRel},
      {"+1h2h", "unrecognized time spec '1h2h': " + kRel},
      {"+1h2hm", "invalid minutes in '1h2hm'"},
      {"+9223372036854775808m", "invalid minutes in '9223372036854775808m'"},
      // Counts that fit but whose seconds leave the 64-bit range.
      {"+9223372036854775807h", "time spec '+9223372036854775807h' is out of range"},
      {"+153722867280912930m", "time spec '+153722867280912930m' is out of range"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ParseTimeSpec, AbsoluteRfc3339) {
  // 2026-03-29T15:30:00Z
  const std::int64_t base = 1774798200;
  // An offset is subtracted to reach UTC: 17:30+02:00 and 10:00-05:30 both become 15:30Z, and a
  // fraction is dropped, not rounded, so .999 still gives base. 2024-02-29 parses but 2026-02-29
  // fails, as do month 13 and hour 24, and an empty fraction, an offset without a colon, a
  // trailing space or a two-digit year makes the whole spec unrecognized.
  const SpecCase cases[] = {
      {"2026-03-29T15:30:00Z", base},
      {"2026-03-29T15:30:00z", base},
      {"2026-03-29t15:30:00Z", base},
      {"2026-03-29T15:30:00.999Z", base},
      {"2026-03-29T17:30:00+02:00", base},
      {"2026-03-29T10:00:00-05:30", base},
      {"2026-03-29T15:30:00-00:00", base},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2016-12-31T23:59:60Z", 1483228799},  // a leap second reads as :59
      {"bad", "unrecognized time spec 'bad': " + kAbs},
      {"", "unrecognized time spec '': " + kAbs},
      {"2026-03-29T15:30", "unrecognized time spec '2026-03-29T15:30': " + kAbs},
      {" +30m", "unrecognized time spec ' +30m': " + kAbs},
      {"2026-02-29T00:00:00Z", "unrecognized time spec '2026-02-29T00:00:00Z': " + kAbs},
      {"2026-13-01T00:00:00Z", "unrecognized time spec '2026-13-01T00:00:00Z': " + kAbs},
      {"2026-03-29T24:00:00Z", "unrecognized time spec '2026-03-29T24:00:00Z': " + kAbs},
      {"2026-03-29T15:30:00.Z", "unrecognized time spec '2026-03-29T15:30:00.Z': " + kAbs},
      {"2026-03-29T15:30:00+0200", "unrecognized time spec '2026-03-29T15:30:00+0200': " + kAbs},
      {"2026-03-29T15:30:00Z ", "unrecognized time spec '2026-03-29T15:30:00Z ': " + kAbs},
      {"26-03-29T15:30:00Z", "unrecognized time spec '26-03-29T15:30:00Z': " + kAbs},
  };
  for (const auto& c : cases) check(c);
}

// A time without offset is read in TZ; a time the zone skips or repeats is refused as ambiguous
// rather than given one of its readings, while 00:59:59 and 02:00:00 on either side of the
// repeated hour resolve.
TEST(ParseTimeSpec, LocalTimesInTheSystemZone) {
  TzGuard tz("America/Los_Angeles");
  const SpecCase cases[] = {
      {"2026-03-29T15:30:00", 1774823400},  // PDT: 22:30Z
      {"2026-01-15T08:00:00", 1768492800},  // PST: 16:00Z
      // 2026-03-08 02:00 -> 03:00: skipped.
      {"2026-03-08T02:30:00", "ambiguous local datetime '2026-03-08T02:30:00'"},
      // 2026-11-01 02:00 -> 01:00: repeated.
      {"2026-11-01T01:30:00", "ambiguous local datetime '2026-11-01T01:30:00'"},
      {"2026-11-01T00:59:59", 1793519999},
      {"2026-11-01T02:00:00", 1793527200},  // PST: 10:00Z
      // Only the exact form is local.
      {"2026-03-29 15:30:00", "unrecognized time spec '2026-03-29 15:30:00': " + kAbs},
      {"2026-3-29T15:30:00", "unrecognized time spec '2026-3-29T15:30:00': " + kAbs},
  };
  for (const auto& c : cases) check(c);
}

TEST(ParseTimeSpec, LocalTimesFollowTheZone) {
  TzGuard tz("UTC");
  check({"2026-03-29T15:30:00", 1774798200});
}

TEST(ParseTimeSpec, UsesTheClockWithoutNow) {
  // Bounded by the clock the code reads itself: a coarser clock (std::time)
  // may still show the previous second after the code has seen the next.
  const std::int64_t before = kiv::time::now_epoch();
  auto r = parse_time_spec("+1h");
  const std::int64_t after = kiv::time::now_epoch();
  ASSERT_TRUE(r.ok());
  EXPECT_GE(*r, before + 3600);
  EXPECT_LE(*r, after + 3600);
}

// Exactly one optional sign, leading zeros and the full int64 range are accepted; whitespace,
// separators, a bare sign, "++" and one past either bound give nullopt. "++5m" passes in
// ParseTimeSpec only because its first "+" is taken off before the count is read.
TEST(SignedCount, Table) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"5", 5},
      {"-5", -5},
      {"+5", 5},
      {"05", 5},
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1.5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"++5", std::nullopt},
      {"1_000", std::nullopt},
      {"1,000", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_signed_count(text), expected) << text;
}

TEST(LocalRfc3339, OffsetsAndBounds) {
  {
    TzGuard tz("UTC");
    EXPECT_EQ(local_rfc3339(0), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(local_rfc3339(1774798200), "2026-03-29T15:30:00+00:00");
  }
  {
    TzGuard tz("America/Los_Angeles");
    EXPECT_EQ(local_rfc3339(1774798200), "2026-03-29T08:30:00-07:00");
    EXPECT_EQ(local_rfc3339(1768492800), "2026-01-15T08:00:00-08:00");
  }
  {
    TzGuard tz("Asia/Kolkata");
    EXPECT_EQ(local_rfc3339(1774798200), "2026-03-29T21:00:00+05:30");
  }
  // The two negative instants tested give no text.
  EXPECT_EQ(local_rfc3339(-1), std::nullopt);
  EXPECT_EQ(local_rfc3339(std::numeric_limits<std::int64_t>::min()), std::nullopt);
}

TEST(LocalRfc3339, ReadsBackAsTheSameInstant) {
  // Each text is parsed back with parse_rfc3339 and must give the same epoch, so the offset
  // written has to match the zone rule in force at that instant.
  TzGuard tz("Europe/Berlin");
  for (std::int64_t epoch : {0LL, 1774745999LL, 1774746000LL, 1793494800LL, 1800000000LL}) {
    auto text = local_rfc3339(epoch);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(parse_rfc3339(*text), epoch) << *text;
  }
}

}  // namespace
}  // namespace kiv::time_spec
