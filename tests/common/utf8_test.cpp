/*
 * Checks the UTF-8 helpers on a table of byte strings. For each case, is_valid must give the
 * expected answer and decode_lossy the expected code points. to_valid must produce valid text and
 * return valid input unchanged.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace kiv::utf8 {
namespace {

TEST(Utf8, ValidityAndLossyDecoding) {
  struct Case {
    std::string bytes;
    bool valid;
    std::u32string decoded;
  };
  // An embedded NUL is valid. Overlong forms, surrogates and values above U+10FFFF give one U+FFFD
  // per byte. A truncated but well-started sequence gives a single U+FFFD, followed by whatever
  // comes next, e.g. "\xe2\x82x" gives U+FFFD then 'x'.
  const Case cases[] = {
      {"", true, U""},
      {"abc", true, U"abc"},
      {std::string("a\0b", 3), true, std::u32string(U"a\0b", 3)},
      {"\xc3\xa9", true, U"\u00e9"},
      {"\xef\xbf\xbf", true, U"\uffff"},
      {"\xf4\x8f\xbf\xbf", true, U"\U0010ffff"},
      {"\xc0\xaf", false, U"\ufffd\ufffd"},          // overlong "/": two bad bytes
      {"\xe0\x80\xaf", false, U"\ufffd\ufffd\ufffd"},  // overlong three-byte form
      {"\xed\xa0\x80", false, U"\ufffd\ufffd\ufffd"},  // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", false, U"\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {"\xf0\x9f\x98", false, U"\ufffd"},            // cut four-byte sequence: one
      {"\xe2\x82x", false, U"\ufffdx"},              // cut sequence followed by ASCII
      {"\x80\xbf", false, U"\ufffd\ufffd"},          // stray continuation bytes
      {"\xff", false, U"\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    const auto got = decode_lossy(c.bytes);
    EXPECT_EQ(std::u32string(got.begin(), got.end()), c.decoded) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(is_valid(to_valid(c.bytes)));
    if (c.valid) {
      EXPECT_EQ(to_valid(c.bytes), c.bytes);
    }
  }
  // Only the bad byte is replaced; its neighbours are kept.
  EXPECT_EQ(to_valid("a\xffz"), "a\xef\xbf\xbdz");
}

}  // namespace
}  // namespace kiv::utf8
