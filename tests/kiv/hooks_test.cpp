#include "kiv/hooks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "support/perches.hpp"
#include "support/read_some.hpp"
#include "support/temp_home.hpp"

namespace kiv::hooks {
namespace {

// A pipe holding `text` with its write end closed: a finished input.
int input_fd(const std::string& text) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  return fds[0];
}

class MessageHookTest : public test::TempHomeTest {
 protected:
  fs::path kivery = kivery::kivery_dir();

  std::vector<spool::SpoolEntry> waiting() {
    auto rows = spool::peek_all("p", kivery);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<spool::SpoolEntry>{};
  }

  // Runs the PreToolUse hook of session S; what it wrote.
  static std::string hook_output_of_session_s() {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const int in = input_fd(test::pre_tool_use_json("S"));
    EXPECT_EQ(run_message_hook("PreToolUse", in, out[1]), 0);
    ::close(in);
    ::close(out[1]);
    std::string text;
    int reader = out[0];
    while (reader >= 0) test::read_some(reader, text);
    return text;
  }
};

TEST_F(MessageHookTest, OutputThatCannotBeWrittenLeavesTheMessagesAsTheyWere) {
  test::write_perch("p", test::perch_record("p", "S", PerchState::Listener));
  ASSERT_TRUE(spool::spool_message_deferred("p", "a", "first, deferred", kivery));
  ASSERT_TRUE(spool::spool_message("p", "b", "second", kivery));
  ASSERT_TRUE(spool::spool_message("p", "", "third", kivery));
  const auto before = waiting();
  ASSERT_EQ(before.size(), 3u);

  // Standard output open for reading only: every write fails.
  const int in = input_fd(test::pre_tool_use_json("S"));
  const int bad_out = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(run_message_hook("PreToolUse", in, bad_out), 0);
  ::close(in);
  ::close(bad_out);

  // The same rows, in the same order, the deferred one still deferred, and
  // the marker back for the next hook.
  EXPECT_EQ(waiting(), before);
  EXPECT_EQ(spool::pending_count_non_deferred("p", kivery).value(), 2u);
  EXPECT_TRUE(fs::exists(kivery / "p" / ".has-messages"));

  // The next hook that can write hands all three over, in their order.
  const std::string text = hook_output_of_session_s();
  const auto first = text.find("first, deferred");
  const auto second = text.find("second");
  const auto third = text.find("third");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  ASSERT_NE(third, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_TRUE(waiting().empty());
  EXPECT_EQ(spool::pending_count("p", kivery).value(), 0u);
}

// What a poll printed and died before marking (its print record still
// names the rows) is marked by the next hook, not handed out again; a row
// that cannot be read is set aside and holds nothing back.
TEST_F(MessageHookTest, HandsOutOnlyWhatNoReaderHandedOutAndNothingUnreadable) {
  test::write_perch("p", test::perch_record("p", "S", PerchState::Listener));
  for (const char* body : {"printed 1", "printed 2", "unreadable", "new"}) {
    ASSERT_TRUE(spool::spool_message("p", "", body, kivery));
  }
  {
    auto db = spool::open_spool("p", kivery);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("UPDATE messages SET from_id = X'FF' WHERE id = 3").ok());
    spool::PrintRecord record("p", kivery);
    ASSERT_TRUE(record.note(1));
    ASSERT_TRUE(record.note(2));
  }
  const std::string text = hook_output_of_session_s();
  EXPECT_NE(text.find(R"(<kiv_messages perch=\"p\">\n<EVENT type=\"msg\" from=\"\">new</EVENT>\n</kiv_messages>)"),
            std::string::npos)
      << text;
  EXPECT_TRUE(waiting().empty());
  EXPECT_TRUE(spool::PrintRecord("p", kivery).noted().empty());
  auto unreadable = spool::unreadable_rows("p", kivery);
  ASSERT_TRUE(unreadable.ok());
  ASSERT_EQ(unreadable->size(), 1u);
  EXPECT_EQ((*unreadable)[0].id, 3);
  EXPECT_TRUE((*unreadable)[0].set_aside);
}

TEST_F(MessageHookTest, PerchDirectoriesBehindALinkOrSharedAreNotServed) {
  // Perch "p" with a waiting message, moved out and linked back in; perch
  // "q" in place but writable by others.
  test::write_perch("p", test::perch_record("p", "S", PerchState::Listener));
  ASSERT_TRUE(spool::spool_message("p", "a", "through a link", kivery));
  const fs::path outside = home.root() / "outside";
  fs::rename(kivery / "p", outside);
  fs::create_directory_symlink(outside, kivery / "p");
  test::write_perch("q", test::perch_record("q", "S", PerchState::Listener));
  ASSERT_TRUE(spool::spool_message("q", "a", "shared", kivery));
  ::chmod((kivery / "q").c_str(), 0777);

  EXPECT_EQ(hook_output_of_session_s(), "");
  EXPECT_TRUE(fs::exists(outside / ".has-messages"));
  EXPECT_TRUE(fs::exists(kivery / "q" / ".has-messages"));
}

}  // namespace
}  // namespace kiv::hooks
