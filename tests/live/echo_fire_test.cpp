/*
 * Tests the echo-fire decision, which rests on a sentinel file in the psyche's perch directory,
 * the sentinel's age taken from its birth time, and a window read from KIV_ECHO_WINDOW. decision()
 * skips when the sentinel is missing, returns the time left while the sentinel is younger than the
 * window, and fires once the age reaches the window; in every case checked here should_fire()
 * matches it. The pure helpers age_between, verdict_for_age and short_pulse_secs get fixed clock
 * values, so their rounding and saturation can be checked exactly.
 */
#include "live/wrapper/echo_fire.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "common/kivery.hpp"
#include "support/temp_home.hpp"

namespace kiv::live::wrapper::echo_fire {
namespace {

using kiv::test::TempHomeTest;
using kiv::test::write_file;
using std::chrono::system_clock;

// The default window, as {secs, nanos}: 900 seconds, which echo_window() falls back to whenever
// the variable is unset or unusable.
constexpr Duration WINDOW{900, 0};
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

class EchoFireTest : public TempHomeTest {
 protected:
  fs::path sentinel() const { return sentinel_path("ab12-psyche"); }
  // The parent directory is created first because write_file is given the full sentinel path; the
  // empty file gives the sentinel a birth time of "now".
  void arm() const {
    fs::create_directories(sentinel().parent_path());
    write_file(sentinel(), "");
  }
};

TEST_F(EchoFireTest, SentinelLiesInThePsychePerchDirectory) {
  EXPECT_EQ(sentinel(), home.zem_home() / "kivery" / "ab12-psyche" / ".more-done");
}

TEST_F(EchoFireTest, WindowFromTheEnvironment) {
  struct Case {
    std::optional<std::string> env;
    Duration want;
  };
  // Only a plain decimal string is accepted. A sign, a leading blank, a unit suffix or the empty
  // string falls back to 900, and so does a number past 2^64-1. Exactly U64_MAX is kept, and "0"
  // gives a zero window rather than the default.
  const Case cases[] = {
      {std::nullopt, {900, 0}}, {"5", {5, 0}},        {"0", {0, 0}},
      {"", {900, 0}},           {"abc", {900, 0}},    {"12s", {900, 0}},
      {"-3", {900, 0}},         {" 7", {900, 0}},     {"99999999999999999999999", {900, 0}},
      {"18446744073709551615", {U64_MAX, 0}},
  };
  for (const auto& c : cases) {
    home.set_env("KIV_ECHO_WINDOW", c.env);
    EXPECT_EQ(echo_window(), c.want) << (c.env ? *c.env : "<unset>");
  }
}

TEST_F(EchoFireTest, NoSentinelNeverFires) {
  // With no file, every window skips, including the zero window that would otherwise fire at any
  // age.
  for (Duration window : {WINDOW, Duration{0, 0}, Duration{U64_MAX, 0}}) {
    EXPECT_EQ(decision(sentinel(), window), EchoFireDecision{SkipNoSentinel{}});
    EXPECT_FALSE(should_fire(sentinel(), window));
  }
  EXPECT_FALSE(sentinel_age(sentinel()).has_value());
}

TEST_F(EchoFireTest, FreshSentinelIsYoungForTheWindowAndDueForAZeroWindow) {
  arm();
  const auto age = sentinel_age(sentinel());
  ASSERT_TRUE(age.has_value());
  EXPECT_LT(*age, (Duration{5, 0}));

  const auto young = decision(sentinel(), WINDOW);
  ASSERT_TRUE(std::holds_alternative<SkipSentinelFresh>(young));
  const Duration remaining = std::get<SkipSentinelFresh>(young).remaining;
  EXPECT_GT(remaining, (Duration{0, 0}));
  EXPECT_LE(remaining, WINDOW);
  // The sentinel is under 5 seconds old, so 900 minus its age stays above 895.
  EXPECT_GT(remaining, (Duration{895, 0}));
  EXPECT_FALSE(should_fire(sentinel(), WINDOW));

  // Any age is at least zero, so a zero window fires on a sentinel written a moment ago.
  EXPECT_EQ(decision(sentinel(), Duration{0, 0}), EchoFireDecision{Fire{}});
  EXPECT_TRUE(should_fire(sentinel(), Duration{0, 0}));
}

TEST_F(EchoFireTest, RemovingAndRewritingStartsOver) {
  arm();
  ASSERT_TRUE(should_fire(sentinel(), Duration{0, 0}));
  fs::remove(sentinel());
  EXPECT_FALSE(should_fire(sentinel(), Duration{0, 0}));
  EXPECT_EQ(decision(sentinel(), Duration{0, 0}), EchoFireDecision{SkipNoSentinel{}});
  // A sentinel written again has a new birth time, so it is fresh for the full window again.
  arm();
  EXPECT_TRUE(std::holds_alternative<SkipSentinelFresh>(decision(sentinel(), WINDOW)));
  EXPECT_TRUE(should_fire(sentinel(), Duration{0, 0}));
}

TEST(EchoFireAge, AgeFromTheBirthTime) {
  // now is 1,700,000,000.25 seconds past the epoch; each expected age is now minus born, e.g.
  // 1,700,000,000.25 - 1,699,999,160.75 = 839.5.
  const auto now = system_clock::time_point{std::chrono::seconds{1'700'000'000} +
                                            std::chrono::nanoseconds{250'000'000}};
  struct Case {
    platform::FileTime born;
    Duration want;
  };
  const Case cases[] = {
      {{1'700'000'000, 250'000'000, true}, {0, 0}},
      {{1'700'000'000, 0, true}, {0, 250'000'000}},
      {{1'699'999'160, 750'000'000, true}, {839, 500'000'000}},
      {{1'699'999'100, 250'000'000, false}, {900, 0}},
      {{0, 0, true}, {1'700'000'000, 250'000'000}},
      {{-10, 500'000'000, true}, {1'700'000'009, 750'000'000}},
      // Born in the future, by a nanosecond or by years: the largest age.
      {{1'700'000'000, 250'000'001, true}, {U64_MAX, 0}},
      {{4'000'000'000, 0, true}, {U64_MAX, 0}},
      {{std::numeric_limits<std::int64_t>::max(), 999'999'999, true}, {U64_MAX, 0}},
  };
  // For the negative epoch, born is -10 + 0.5 = -9.5 s, so the age is 1,700,000,009.75. A birth
  // after now gives U64_MAX rather than a negative age.
  for (const auto& c : cases) {
    EXPECT_EQ(age_between(c.born, now), c.want) << c.born.epoch << "." << c.born.nanos;
  }
}

TEST(EchoFireVerdict, VerdictAndShortPulseByAge) {
  struct Case {
    std::optional<Duration> age;
    Duration window;
    EchoFireDecision want;
  };
  // remaining = window - age while age < window, e.g. 900 - 599.5 = 300.5 and 5.1 - 4.9 = 0.2.
  // From age == window on, and for an unknown age, the verdict is Fire.
  const Case cases[] = {
      {Duration{0, 0}, WINDOW, SkipSentinelFresh{{900, 0}}},
      {Duration{14 * 60, 0}, WINDOW, SkipSentinelFresh{{60, 0}}},
      {Duration{10 * 60, 0}, WINDOW, SkipSentinelFresh{{300, 0}}},
      {Duration{899, 0}, WINDOW, SkipSentinelFresh{{1, 0}}},
      {Duration{899, 999'999'999}, WINDOW, SkipSentinelFresh{{0, 1}}},
      {Duration{599, 500'000'000}, WINDOW, SkipSentinelFresh{{300, 500'000'000}}},
      {Duration{900, 0}, WINDOW, Fire{}},
      {Duration{900, 1}, WINDOW, Fire{}},
      {Duration{U64_MAX, 0}, WINDOW, Fire{}},
      {std::nullopt, WINDOW, Fire{}},
      {Duration{0, 0}, Duration{0, 0}, Fire{}},
      {Duration{3, 0}, Duration{5, 0}, SkipSentinelFresh{{2, 0}}},
      {Duration{4, 900'000'000}, Duration{5, 100'000'000}, SkipSentinelFresh{{0, 200'000'000}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_for_age(c.age, c.window), c.want)
        << (c.age ? std::to_string(c.age->secs) + "." + std::to_string(c.age->nanos) : "none")
        << " of " << c.window.secs;
  }
}

TEST(EchoFireVerdict, ShortPulseNeverBelowSixtyAndRoundsUp) {
  struct Case {
    Duration remaining;
    std::uint64_t want;
  };
  // Takes the ceiling of the remaining time in whole seconds, then at least 60: 60.000000001
  // becomes 61 and 299.4 becomes 300. U64_MAX plus nanoseconds saturates at U64_MAX instead of
  // wrapping.
  const Case cases[] = {
      {{60, 0}, 60},       // age 14 minutes
      {{300, 0}, 300},     // age 10 minutes
      {{1, 0}, 60},        // age 899 seconds
      {{0, 1}, 60},        {{59, 999'999'999}, 60}, {{60, 1}, 61},
      {{299, 400'000'000}, 300}, {{900, 0}, 900},
      {{U64_MAX, 0}, U64_MAX}, {{U64_MAX, 5}, U64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(short_pulse_secs(c.remaining), c.want)
        << c.remaining.secs << "." << c.remaining.nanos;
  }
}

}  // namespace
}  // namespace kiv::live::wrapper::echo_fire
