/*
 * Checks `validate_agent_id` and `is_valid_agent_id` against the rule [A-Za-z0-9_-]{1,64}.
 * Accepted ids must pass both calls. Each rejected id yields an `InvalidAgentId` whose `id()`
 * keeps the examined text byte for byte and whose `message()` quotes that text unescaped.
 * `status()` carries the same message, and is ok for a valid id.
 */
#include "common/id_validate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::id_validate {
namespace {

TEST(ValidateAgentId, AcceptsIdsOfTheRule) {
  // Both 64-character cases sit at the top of the range, and "-" or "_" alone shows that the first
  // character has no rule of its own.
  const std::string cases[] = {"alpha", "alpha-1", "a_b_c", "A1", "X-Y-Z-9", "brightly",
                               "-", "_", std::string(64, 'z'),
                               "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"};
  for (const auto& id : cases) {
    EXPECT_TRUE(validate_agent_id(id).ok()) << id;
    EXPECT_TRUE(is_valid_agent_id(id)) << id;
  }
}

TEST(ValidateAgentId, RejectsLengthAndPathForms) {
  // Lengths 0 and 65 fall just outside {1,64}. 64 'a' plus "/" is 65 bytes, so it breaks the
  // length rule and the character rule at once.
  const std::string cases[] = {"", std::string(65, 'a'), "../x", ".", "..", std::string(64, 'a') + "/"};
  for (const auto& id : cases) {
    auto r = validate_agent_id(id);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().id(), id);
  }
}

TEST(ValidateAgentId, RejectsEachForbiddenCharacterBetweenLetters) {
  // Each byte goes between two letters, so the id is 3 bytes and within length, and only the
  // character rule can refuse it.
  const char forbidden[] = {'/', '\\', ' ', ';', '|', '&', '$', '`', '"', '\'', '.', '\n', '\0',
                            ':', '*', '\t', '\x7f', '+', '~'};
  for (char c : forbidden) {
    std::string id = "a";
    id.push_back(c);
    id.push_back('b');
    auto r = validate_agent_id(id);
    ASSERT_FALSE(r.ok()) << "char " << int(c);
    // The copy keeps every byte, NUL included.
    EXPECT_EQ(r.error().id(), id);
    EXPECT_EQ(r.error().id().size(), 3u);
  }
}

TEST(ValidateAgentId, RejectsNonAsciiEvenWithinLength) {
  // Each case is at most 6 bytes, so the refusal can only come from the bytes above 0x7F.
  const std::string cases[] = {"caf\xc3\xa9", "\xe2\x80\x8b" "abc", "ab\xff"};
  for (const auto& id : cases) {
    EXPECT_FALSE(validate_agent_id(id).ok()) << id;
  }
}

TEST(ValidateAgentId, MessageIsExactAndIdUnchanged) {
  auto r = validate_agent_id("a.b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid agent_id 'a.b': must match [A-Za-z0-9_-]{1,64}");
  EXPECT_EQ(r.status().error().message, r.error().message());

  // Control characters are shown as they are, not escaped or shortened.
  auto nl = validate_agent_id("x\ny");
  ASSERT_FALSE(nl.ok());
  EXPECT_EQ(nl.error().message(), "invalid agent_id 'x\ny': must match [A-Za-z0-9_-]{1,64}");
  auto blank = validate_agent_id(" alpha ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().id(), " alpha ");
}

// `kept` needs some starting value before the assignment. `temp` is overwritten after the call, so
// `kept.id()` must own its copy rather than refer to `temp`.
TEST(ValidateAgentId, ErrorOutlivesTheExaminedText) {
  InvalidAgentId kept{std::string()};
  {
    std::string temp = "bad id";
    kept = validate_agent_id(temp).error();
    temp.assign("overwritten");
  }
  EXPECT_EQ(kept.id(), "bad id");
  EXPECT_TRUE(validate_agent_id("ok").status().ok());
}

}  // namespace
}  // namespace kiv::id_validate
