/*
 * Tests the handoff state file, which holds a session_uuid, a gen and a last_fresh_launch_epoch.
 * write_atomic writes the state as pretty JSON to a sibling temporary and then moves it into
 * place. load_and_delete reads the state once and removes the file, whether its contents turn out
 * valid or not. A file that cannot be read as text, such as one with bad UTF-8, a directory or an
 * unreadable mode, is left in place. parse_json_text, temp_path_for and debug_string are also
 * checked directly against writer output or literals.
 */
#include "common/wrapper_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_home.hpp"

namespace kiv::wrapper_state {
namespace {

using kiv::test::read_file;
using kiv::test::TempHomeTest;
using kiv::test::write_file;

// Each test gets a fresh "perch" directory under the temporary home, so writes land there unless a
// test names another path.
class WrapperStateTest : public TempHomeTest {
 protected:
  fs::path dir() const { return home.root() / "perch"; }
  fs::path file() const { return dir() / "wrapper-state.json"; }
  void SetUp() override { fs::create_directories(dir()); }
};

TEST_F(WrapperStateTest, WriteGivesExactPrettyTextAndNoTempLeft) {
  WrapperHandoffState s{"8c1f-uuid", 7, 1713600000};
  ASSERT_TRUE(write_atomic(file(), s).ok());
  // The fields come out in a fixed order with a two-space indent and no trailing newline.
  EXPECT_EQ(read_file(file()),
            "{\n  \"session_uuid\": \"8c1f-uuid\",\n  \"gen\": 7,\n  \"last_fresh_launch_epoch\": 1713600000\n}");
  EXPECT_FALSE(fs::exists(dir() / "wrapper-state.json.tmp"));
}

TEST_F(WrapperStateTest, RoundTripConsumesTheFile) {
  // Gen reaches 4294967295, the uint32 maximum, and the epoch reaches both int64 ends. The uuid
  // mixes a quote, a backslash, a newline, a control byte and non-ASCII UTF-8, so escaping and
  // number bounds must all round-trip.
  const WrapperHandoffState cases[] = {
      {"abc", 0, 0},
      {"uuid-\"quoted\"\\back\nline\x01 caf\xc3\xa9", 4294967295u, -42},
      {"", 1, std::numeric_limits<std::int64_t>::min()},
      {"x", 2, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& s : cases) {
    ASSERT_TRUE(write_atomic(file(), s).ok());
    auto back = load_and_delete(file());
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(*back, s);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(load_and_delete(file()).has_value());  // consumed: a second start is cold
  }
}

TEST_F(WrapperStateTest, EscapesOnlyQuoteBackslashAndControlCharacters) {
  // The literal is split so that "\x1f" and "e" stay apart; otherwise the hex escape would swallow
  // the following hex digit.
  WrapperHandoffState s{"a\"b\\c\nd\x1f" "e\x7f" "f\xc3\xa9", 1, -5};
  ASSERT_TRUE(write_atomic(file(), s).ok());
  std::string text = read_file(file());
  EXPECT_NE(text.find("\"session_uuid\": \"a\\\"b\\\\c\\nd\\u001fe\x7f" "f\xc3\xa9\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"last_fresh_launch_epoch\": -5\n}"), std::string::npos) << text;
}

TEST_F(WrapperStateTest, WriteReplacesExistingFileAndReusesStaleTemp) {
  // The old file is longer than the new text, so a write that skipped truncation would leave a
  // tail and fail to parse. The stale temporary must also be overwritten.
  write_file(file(), "old content that is much longer than the new state text, so truncation matters.......");
  write_file(dir() / "wrapper-state.json.tmp", std::string(500, 'x'));
  WrapperHandoffState s{"new", 3, 9};
  ASSERT_TRUE(write_atomic(file(), s).ok());
  EXPECT_EQ(parse_json_text(read_file(file())), s);
  EXPECT_FALSE(fs::exists(dir() / "wrapper-state.json.tmp"));
}

TEST_F(WrapperStateTest, APlantedTemporaryLinkIsRemovedNotFollowed) {
  const fs::path victim = home.root() / "victim.txt";
  write_file(victim, "precious");
  // The temporary path is a symlink to another file, and the write must not go through it.
  fs::create_symlink(victim, dir() / "wrapper-state.json.tmp");
  WrapperHandoffState s{"new", 3, 9};
  ASSERT_TRUE(write_atomic(file(), s).ok());
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(parse_json_text(read_file(file())), s);
  EXPECT_FALSE(fs::is_symlink(file()));
}

TEST_F(WrapperStateTest, TempPathReplacesLastExtension) {
  EXPECT_EQ(temp_path_for("/a/wrapper-state.json"), fs::path("/a/wrapper-state.json.tmp"));
  // Any extension is dropped and ".json.tmp" is appended, so "state.txt" and "state" both give
  // "state.json.tmp".
  EXPECT_EQ(temp_path_for("/a/state.txt"), fs::path("/a/state.json.tmp"));
  EXPECT_EQ(temp_path_for("/a/state"), fs::path("/a/state.json.tmp"));
}

TEST_F(WrapperStateTest, WriteErrorsReachTheCaller) {
  // Missing directory: the temporary file cannot be created.
  auto missing = write_atomic(home.root() / "nope" / "wrapper-state.json", {"u", 1, 1});
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().message.empty());

  // Rename onto a non-empty directory fails and leaves the temporary behind.
  fs::create_directories(file() / "sub");
  auto blocked = write_atomic(file(), {"u", 1, 1});
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(fs::exists(dir() / "wrapper-state.json.tmp"));
}

TEST_F(WrapperStateTest, MissingFileGivesNoneAndCreatesNothing) {
  EXPECT_FALSE(load_and_delete(file()).has_value());
  EXPECT_FALSE(fs::exists(file()));
  // An empty directory shows that a failed load leaves no temporary or marker behind.
  EXPECT_TRUE(fs::is_empty(dir()));
}

TEST_F(WrapperStateTest, ReadableButInvalidFilesAreRemoved) {
  // Each case is readable but not a valid state. These include: gen missing or outside uint32; a
  // fraction or exponent where an integer belongs; an epoch one past either int64 end; a uuid that
  // is not a string; a duplicated key; trailing data; an array of the wrong length; and a bare
  // number.
  const std::string cases[] = {
      "not json",
      "",
      "{\"session_uuid\":\"u\",\"last_fresh_launch_epoch\":1}",                       // gen missing
      "{\"session_uuid\":\"u\",\"gen\":4294967296,\"last_fresh_launch_epoch\":1}",     // gen too big
      "{\"session_uuid\":\"u\",\"gen\":-1,\"last_fresh_launch_epoch\":1}",
      "{\"session_uuid\":\"u\",\"gen\":1.0,\"last_fresh_launch_epoch\":1}",            // fraction
      "{\"session_uuid\":\"u\",\"gen\":1,\"last_fresh_launch_epoch\":1e3}",            // exponent
      "{\"session_uuid\":\"u\",\"gen\":1,\"last_fresh_launch_epoch\":9223372036854775808}",
      "{\"session_uuid\":\"u\",\"gen\":1,\"last_fresh_launch_epoch\":-9223372036854775809}",
      "{\"session_uuid\":null,\"gen\":1,\"last_fresh_launch_epoch\":1}",
      "{\"session_uuid\":5,\"gen\":1,\"last_fresh_launch_epoch\":1}",
      "{\"session_uuid\":\"u\",\"gen\":1,\"gen\":1,\"last_fresh_launch_epoch\":1}",    // duplicate
      "{\"session_uuid\":\"u\",\"gen\":1,\"last_fresh_launch_epoch\":1} {}",           // trailing
      "[\"u\",1]",
      "[\"u\",1,2,3]",
      "42",
  };
  for (const auto& text : cases) {
    write_file(file(), text);
    EXPECT_FALSE(load_and_delete(file()).has_value()) << text;
    EXPECT_FALSE(fs::exists(file())) << text;
  }
}

TEST_F(WrapperStateTest, TolerantFormsThatStillRead) {
  // Unknown keys are skipped, even with nested duplicates inside them, and key order and
  // surrounding whitespace do not matter. A three-element array maps by position to uuid, gen and
  // epoch.
  const std::pair<std::string, WrapperHandoffState> cases[] = {
      {"\n {\"extra\":{\"x\":[1,{\"y\":2,\"y\":3}]},\"gen\":4294967295,\"session_uuid\":\"u\","
       "\"last_fresh_launch_epoch\":-9223372036854775808,\"extra\":null}\r\n\t",
       {"u", 4294967295u, std::numeric_limits<std::int64_t>::min()}},
      {"[\"v\", 2, 3]", {"v", 2, 3}},
  };
  for (const auto& [text, want] : cases) {
    write_file(file(), text);
    auto got = load_and_delete(file());
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want);
    EXPECT_FALSE(fs::exists(file()));
  }
}

TEST_F(WrapperStateTest, UnreadableFilesStay) {
  // Invalid UTF-8 makes the text unreadable rather than invalid, so the file is kept.
  write_file(file(), "{\"session_uuid\":\"caf\xe9\",\"gen\":1,\"last_fresh_launch_epoch\":1}");  // Latin-1
  EXPECT_FALSE(load_and_delete(file()).has_value());
  EXPECT_TRUE(fs::exists(file()));

  fs::remove(file());
  fs::create_directories(file());  // a directory cannot be read as text
  EXPECT_FALSE(load_and_delete(file()).has_value());
  EXPECT_TRUE(fs::is_directory(file()));

  if (geteuid() != 0) {  // root reads files regardless of their mode
    fs::remove(file());
    ASSERT_TRUE(write_atomic(file(), {"u", 1, 1}).ok());
    ::chmod(file().c_str(), 0);
    // Mode 0 makes the read fail, so this also counts as unreadable.
    EXPECT_FALSE(load_and_delete(file()).has_value());
    EXPECT_TRUE(fs::exists(file()));
  }
}

TEST(WrapperHandoffStateDebug, NamesTypeAndFieldsInOrder) {
  WrapperHandoffState s{"a\"b", 3, -1};
  // The uuid is quoted and escaped the same way as in the JSON text.
  EXPECT_EQ(debug_string(s),
            "WrapperHandoffState { session_uuid: \"a\\\"b\", gen: 3, last_fresh_launch_epoch: -1 }");
}

}  // namespace
}  // namespace kiv::wrapper_state
