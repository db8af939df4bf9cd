/*
 * Pins down relative_time's unit steps and clamping, format_pacific's zone label, and
 * trace::enabled's reading of ZEM_TRACE. The fixtures change environment variables through the
 * TempHomeTest home object. A change of TZ only takes effect once tzset makes the C library read
 * it again.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <regex>

#include "common/trace.hpp"
#include "support/temp_home.hpp"

namespace kiv::time {
namespace {

TEST(RelativeTime, UnitBoundariesFromZero) {
  // Each pair gives the seconds elapsed since time 0 and the text expected for it. The edges show
  // the unit steps: minutes from 60, hours from 3600, days from 86400, weeks from 604800, months
  // from 2592000 and years from 31536000. Counts are truncated, so 2591999 seconds (4.28 weeks)
  // prints "4w ago".
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0s ago"},         {30, "30s ago"},         {59, "59s ago"},
      {60, "1m ago"},        {300, "5m ago"},         {3599, "59m ago"},
      {3600, "1h ago"},      {10800, "3h ago"},       {86399, "23h ago"},
      {86400, "1d ago"},     {172800, "2d ago"},      {604799, "6d ago"},
      {604800, "1w ago"},    {1209600, "2w ago"},     {2591999, "4w ago"},
      {2592000, "1mo ago"},  {5184000, "2mo ago"},    {31535999, "12mo ago"},
      {31536000, "1y ago"},  {63072000, "2y ago"},
  };
  for (const auto& [now, text] : cases) {
    EXPECT_EQ(relative_time(0, now), text) << "now=" << now;
  }
}

TEST(RelativeTime, FutureCountsAsZeroAndExtremesSaturate) {
  // A timestamp later than now is treated as no time elapsed, never as a negative age.
  EXPECT_EQ(relative_time(2000, 1000), "0s ago");
  EXPECT_EQ(relative_time(1000, 1000), "0s ago");
  const auto lo = std::numeric_limits<std::int64_t>::min();
  const auto hi = std::numeric_limits<std::int64_t>::max();
  // hi minus lo overflows int64. The expected text is hi / 31536000 years, so the gap is clamped
  // to the int64 maximum before it is divided.
  EXPECT_EQ(relative_time(lo, hi), std::to_string(hi / 31536000) + "y ago");
  EXPECT_EQ(relative_time(hi, lo), "0s ago");
}

class PacificLabel : public test::TempHomeTest {
 protected:
  // TZ is set through the test home and tzset is called, so local-time conversion in
  // format_pacific picks up the new zone.
  void with_tz(const char* tz) {
    home.set_env("TZ", tz);
    tzset();
  }
  // Calls tzset again at the end of each test so the C library re-reads whatever TZ is set
  // afterwards.
  void TearDown() override { tzset(); }
};

TEST_F(PacificLabel, LabelFollowsOffsetOnly) {
  // 2026-01-15 17:30:00 UTC
  const std::int64_t winter = 1768498200;
  with_tz("PST8PDT");
  // PST8PDT in winter is UTC-8, so 17:30 UTC becomes 09:30 labelled PST.
  EXPECT_EQ(format_pacific(winter), "2026-01-15 09:30:00 PST");
  // 2026-07-15 17:30:00 UTC, daylight saving time in force
  EXPECT_EQ(format_pacific(1784136600), "2026-07-15 10:30:00 PDT");
  with_tz("UTC0");
  // The clock time is not shifted, so formatting uses the process's local zone. A zero offset is
  // neither -8 nor -7 hours, so the label falls back to PT.
  EXPECT_EQ(format_pacific(winter), "2026-01-15 17:30:00 PT");
  // Another zone that happens to sit at UTC-7 gets PDT, whatever its name.
  with_tz("MST7");
  EXPECT_EQ(format_pacific(winter), "2026-01-15 10:30:00 PDT");
  EXPECT_TRUE(std::regex_match(now_pacific(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")));
}

class TraceSwitch : public test::TempHomeTest {};

// The value is compared literally: only unset, empty and exactly "0" turn tracing off. So "00", "
// 0" and "false" all turn it on, and bytes that are not UTF-8 count as unset.
TEST_F(TraceSwitch, LiteralComparison) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false},   {"0", false},  {"1", true},
      {"yes", true},         {"00", true},  {" 0", true},  {"false", true},
      {"\xff", false},  // not text at all: counts as unset
  };
  for (const auto& [value, expected] : cases) {
    home.set_env("ZEM_TRACE", value);
    EXPECT_EQ(trace::enabled(), expected) << (value ? *value : "<unset>");
  }
}

}  // namespace
}  // namespace kiv::time
