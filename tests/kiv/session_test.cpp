#include "kiv/session.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_home.hpp"

namespace kiv::session {
namespace {

class SessionIdTest : public test::TempHomeTest {};

TEST_F(SessionIdTest, WhichIdACommandWorksFor) {
  const std::string generated = "<generated>";
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> kiv_env;
    std::optional<std::string> claude_env;
    std::string expected;          // for poll, setup, whoami and the rest
    std::string expected_cleanup;  // for cleanup-session
  };
  const Case cases[] = {
      {"G", "K", "C", "G", "G"},
      {"", "K", "C", "", ""},
      {std::nullopt, "K", "C", "K", "K"},
      {std::nullopt, std::nullopt, "C", "C", "C"},
      // A set but empty KIV_SESSION_ID: Claude Code's own id still counts,
      // except for the clean-up, where it names the empty session.
      {std::nullopt, "", "C", "C", ""},
      {std::nullopt, "", std::nullopt, generated, ""},
      {std::nullopt, std::nullopt, "", generated, generated},
      {std::nullopt, "\xff", "C", "C", "C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or("-") + "/" + c.kiv_env.value_or("-") + "/" + c.claude_env.value_or("-"));
    home.set_env("KIV_SESSION_ID", c.kiv_env);
    home.set_env("CLAUDE_CODE_SESSION_ID", c.claude_env);
    const auto check = [&](const std::string& got, const std::string& expected) {
      if (expected == generated) {
        EXPECT_NE(got.find('-'), std::string::npos) << got;
        EXPECT_NE(got, "C");
      } else {
        EXPECT_EQ(got, expected);
      }
    };
    check(resolve_session_id(c.given), c.expected);
    check(resolve_cleanup_session_id(c.given), c.expected_cleanup);
  }
}

}  // namespace
}  // namespace kiv::session
