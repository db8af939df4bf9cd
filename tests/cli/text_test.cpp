// Number parsing with its fixed reasons, UTF-8 checks and Jaro similarity.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/text.hpp"

namespace kiv::cli {
namespace {

// The tests compare these four reasons with the error message as whole strings, so any change of
// wording in the parser fails every row that uses them.
constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kDigit = "invalid digit found in string";
constexpr const char* kLarge = "number too large to fit in target type";
constexpr const char* kSmall = "number too small to fit in target type";

// A row with a value must parse to exactly that number; a row without one must fail with exactly
// its reason.
struct NumberCase {
  const char* text;
  std::optional<std::uint64_t> value;  // accepted value
  const char* reason;                  // else the reason
};

// 18446744073709551615 is 2^64-1 and is accepted, and one more overflows; a leading "+" is
// allowed, but any "-", even on "-0", is refused as a bad digit.
TEST(ParseU64, AcceptsAndRejectsWithExactReasons) {
  const NumberCase cases[] = {
      {"0", 0, nullptr},
      {"500", 500, nullptr},
      {"+7", 7, nullptr},
      {"007", 7, nullptr},
      {"18446744073709551615", 18446744073709551615ull, nullptr},
      {"18446744073709551616", std::nullopt, kLarge},
      {"99999999999999999999999", std::nullopt, kLarge},
      {"", std::nullopt, kEmpty},
      {"+", std::nullopt, kDigit},
      {"-", std::nullopt, kDigit},
      {"-5", std::nullopt, kDigit},
      {"-0", std::nullopt, kDigit},
      {"5s", std::nullopt, kDigit},
      {"abc", std::nullopt, kDigit},
      {" 5", std::nullopt, kDigit},
      {"++5", std::nullopt, kDigit},
      {"1_000", std::nullopt, kDigit},
      // Left to right: the overflow comes before the stray letter.
      {"99999999999999999999x", std::nullopt, kLarge},
      {"1x99999999999999999999", std::nullopt, kDigit},
  };
  for (const auto& c : cases) {
    // The trace names the input on any failure in this loop, since otherwise a failing row would
    // not show which text it was.
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    auto r = parse_u64(c.text);
    if (c.value) {
      // ASSERT stops before *r would be read from a failed result, and the message shows the
      // parser's own reason.
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.reason);
    }
  }
}

// Text that fits a signed 64-bit value gets a range message naming the value; only text outside
// that type gets kLarge or kSmall. For example, "-1" gives "-1 is not in 0..=4294967295", while
// 9223372036854775808 is 2^63, one past the signed maximum, so it gives kLarge. Unlike parse_u64,
// "-0" is accepted here.
TEST(ParseU32, ReadsSigned64ThenChecksTheRange) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
    const char* reason;
  };
  const Case cases[] = {
      {"0", 0u, nullptr},
      {"4294967295", 4294967295u, nullptr},
      {"+7", 7u, nullptr},
      {"-0", 0u, nullptr},
      {"4294967296", std::nullopt, "4294967296 is not in 0..=4294967295"},
      {"+4294967296", std::nullopt, "4294967296 is not in 0..=4294967295"},
      {"-1", std::nullopt, "-1 is not in 0..=4294967295"},
      {"9223372036854775807", std::nullopt, "9223372036854775807 is not in 0..=4294967295"},
      {"-9223372036854775808", std::nullopt, "-9223372036854775808 is not in 0..=4294967295"},
      {"9223372036854775808", std::nullopt, kLarge},
      {"-9223372036854775809", std::nullopt, kSmall},
      {"", std::nullopt, kEmpty},
      {"-", std::nullopt, kDigit},
      {"7x", std::nullopt, kDigit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    auto r = parse_u32(c.text);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.reason);
    }
  }
}

TEST(Utf8, ValidatesStrictly) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("ID \xE2\x80\x94 dash"));        // U+2014
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));             // U+1F600
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));                        // cut short
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));                    // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xE0\x80\xAF"));                // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));                // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));            // past U+10FFFF
  // The three bytes of U+2014 count as one column, so five bytes give width 3.
  EXPECT_EQ(display_width("a\xE2\x80\x94" "b"), 3u);
}

TEST(Jaro, MatchesKnownValues) {
  EXPECT_DOUBLE_EQ(jaro("", ""), 1.0);
  EXPECT_DOUBLE_EQ(jaro("a", ""), 0.0);
  EXPECT_DOUBLE_EQ(jaro("poll", "poll"), 1.0);
  // All 6 letters match and the swapped H/T pair makes one transposition, so (6/6 + 6/6 + 5/6) / 3
  // = 0.9444.
  EXPECT_NEAR(jaro("MARTHA", "MARHTA"), 0.944444, 1e-5);
  EXPECT_NEAR(jaro("DIXON", "DICKSONX"), 0.766667, 1e-5);
  // 3 matches and no transpositions give (3/3 + 3/4 + 3/3) / 3 = 0.91667.
  EXPECT_NEAR(jaro("pol", "poll"), 0.916667, 1e-5);
  EXPECT_DOUBLE_EQ(jaro("abc", "xyz"), 0.0);
  // Compared by code point, not by byte.
  EXPECT_DOUBLE_EQ(jaro("\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"), 1.0);
  // Both strings start with the byte 0xC3, but by code point the first characters differ, so the
  // score must equal that of one differing letter followed by "a".
  EXPECT_NEAR(jaro("\xC3\xA9" "a", "\xC3\xA8" "a"), jaro("xa", "ya"), 1e-12);
}

TEST(SimilarNames, KeepsOnlyAboveThresholdLeastSimilarFirst) {
  const std::vector<std::string> words = {"stop", "setup", "start", "status", "list"};
  // start 0.933 and status 0.889 pass; stop 0.667 and setup 0.633 do not.
  EXPECT_EQ(similar_names("stat", words), (std::vector<std::string>{"status", "start"}));
  // Only "s" and "t" fall within the match window, so (2/4 + 2/4 + 1) / 3 = 2/3.
  EXPECT_NEAR(jaro("stat", "stop"), 2.0 / 3.0, 1e-12);
  // When no word passes the threshold, the result is an empty list, not an error.
  EXPECT_TRUE(similar_names("zzz", words).empty());
}

}  // namespace
}  // namespace kiv::cli
