/*
 * These tests cover how a hook reads its input. read_input reads a file descriptor to end of
 * stream within a byte cap and a wait limit, and reports a fault: Empty for whitespace only,
 * TooLarge past the cap, or Unreadable for a bad descriptor or a wait that runs out.
 * parse_hook_input then accepts exactly one JSON object and keeps its top-level text fields. Pipe
 * feeds read_input from a real pipe, so tests can control when end of stream arrives.
 */
#include "kiv/hook_input.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace kiv::hooks {
namespace {

using namespace std::chrono_literals;

// Only top-level keys count, so the session_id inside the escaped content string and the agent_id
// inside tool_input do not override the outer ones.
TEST(ParseHookInput, TakesTheTopLevelTextFields) {
  const std::string json =
      R"({"session_id":"abc-123","transcript_path":"/t/abc.jsonl","cwd":"/w","permission_mode":"default",)"
      R"("hook_event_name":"PreToolUse","tool_name":"Write",)"
      R"("tool_input":{"file_path":"/w/x","content":"{\"session_id\":\"inner\"}","agent_id":"inner"},)"
      R"("tool_use_id":"toolu_1","agent_id":"ag-7","agent_type":"Explore"})";
  auto in = parse_hook_input(json);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->session_id, "abc-123");
  EXPECT_EQ(in->hook_event_name, "PreToolUse");
  EXPECT_EQ(in->cwd, "/w");
  EXPECT_EQ(in->transcript_path, "/t/abc.jsonl");
  EXPECT_EQ(in->agent_id, std::optional<std::string>("ag-7"));
  EXPECT_EQ(in->agent_type, std::optional<std::string>("Explore"));
}

TEST(ParseHookInput, FieldsOfOtherTypesOrRepeatedKeys) {
  // Not text: absent. A later text value of a repeated key wins; a later
  // value of another type leaves the field absent.
  auto in = parse_hook_input(R"({"session_id":["x"],"agent_id":null,"cwd":"a","cwd":"b"})");
  ASSERT_TRUE(in.has_value());
  // A non-text session_id leaves the string field empty, while a null agent_id leaves the optional
  // unset.
  EXPECT_EQ(in->session_id, "");
  EXPECT_FALSE(in->agent_id.has_value());
  EXPECT_EQ(in->cwd, "b");
  in = parse_hook_input(R"({"agent_id":"a","agent_id":5,"session_id":"s"})");
  ASSERT_TRUE(in.has_value());
  EXPECT_FALSE(in->agent_id.has_value());
  EXPECT_EQ(in->session_id, "s");
  // Escapes are decoded.
  in = parse_hook_input(R"({"session_id":"a\"b\u00e9"})");
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->session_id, "a\"b\xC3\xA9");
}

// These are refused: bare scalars, arrays, truncated or trailing text, a second object, single
// quotes, a misspelled literal, and malformed bytes inside a string. Whitespace around a single
// object is accepted.
TEST(ParseHookInput, RefusesAnythingButOneObject) {
  const char* bad[] = {
      "",        " ",       "null",          "42",           "\"s\"",
      "[]",      "[{}]",    "{",             "{\"a\":1",     "{\"a\":1}}",
      "{} {}",   "{} x",    "{'a':'b'}",     "{\"a\":tru}",  "{\"session_id\":\"\xC3\x28\"}",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(parse_hook_input(text).has_value()) << text;
  }
  EXPECT_TRUE(parse_hook_input("  {}\n").has_value());
}

// Counting the outer object, 511 arrays make 512 levels, which are accepted, and one more level is
// refused. Far deeper input is also refused and simply gives no input.
TEST(ParseHookInput, NestingDeeperThanTheReaderTakesIsNoInput) {
  auto nested = [](std::size_t levels) {
    return R"({"session_id":"s1","tool_input":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  const auto ok = parse_hook_input(nested(511));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->session_id, "s1");
  EXPECT_FALSE(parse_hook_input(nested(512)).has_value());
  EXPECT_FALSE(parse_hook_input(nested(100000)).has_value());
}

// Pipe owns both ends. Closing the write end is what lets the reader see end of stream, and the -1
// guard lets close_write be called again from the destructor.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    close_write();
    ::close(fds_[0]);
  }
  int read_end() const { return fds_[0]; }
  // Each write must complete, and a write larger than the pipe's buffer blocks until the reader
  // drains it.
  void write(const std::string& s) { ASSERT_EQ(::write(fds_[1], s.data(), s.size()), (ssize_t)s.size()); }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(ReadInput, ReadsToTheEndWithinTheCap) {
  Pipe p;
  p.write("{\"session_id\":\"s\"}\n");
  p.close_write();
  // The bytes are returned as read, trailing line feed included, with no trimming.
  auto in = read_input(p.read_end(), 64, 5s);
  EXPECT_EQ(in.fault, InputFault::None);
  EXPECT_EQ(in.bytes, "{\"session_id\":\"s\"}\n");
}

TEST(ReadInput, FaultsForBlankOversizedAndEndlessInput) {
  {
    Pipe p;
    p.write(" \r\n\t");
    p.close_write();
    EXPECT_EQ(read_input(p.read_end(), 64, 5s).fault, InputFault::Empty);
  }
  {
    Pipe p;
    p.write(std::string(65, 'x'));
    // The write end stays open here, so TooLarge comes from passing the cap and not from end of
    // stream, and the partial bytes are dropped.
    auto in = read_input(p.read_end(), 64, 5s);
    EXPECT_EQ(in.fault, InputFault::TooLarge);
    EXPECT_TRUE(in.bytes.empty());
  }
  {
    Pipe p;  // exactly the cap is still fine
    // 64 blanks reach the cap without passing it, so the fault is Empty and not TooLarge.
    p.write(std::string(64, ' ') + "");
    p.close_write();
    EXPECT_EQ(read_input(p.read_end(), 64, 5s).fault, InputFault::Empty);
  }
  {
    Pipe p;  // a writer that never closes: the wait ends it
    p.write("{");
    // The reader never sees end of stream, so after the 200 ms wait it reports Unreadable instead
    // of blocking.
    EXPECT_EQ(read_input(p.read_end(), 64, 200ms).fault, InputFault::Unreadable);
  }
  EXPECT_EQ(read_input(-1, 64, 1s).fault, InputFault::Unreadable);
}

// Inputs larger than the pipe and than the first room the reader takes, fed
// in small pieces: the bytes arrive whole and in order, and the cap holds to
// the byte past any room size.
TEST(ReadInput, LargeInputsArriveWholeAndTheCapHoldsToTheByte) {
  struct Case {
    std::size_t size;
    std::size_t cap;
    InputFault fault;
  };
  // The sizes straddle 4096 and 8192 bytes to check the cap exactly at and one byte past those
  // sizes, and 300000 bytes exceeds the pipe's buffer.
  const Case cases[] = {
      {300'000, kMaxHookInput, InputFault::None},
      {10'000, 10'000, InputFault::None},
      {10'001, 10'000, InputFault::TooLarge},
      {4'096, 4'095, InputFault::TooLarge},
      {8'193, 8'193, InputFault::None},
  };
  for (const auto& c : cases) {
    std::string sent(c.size, ' ');
    // A repeating letter pattern means a lost, repeated or reordered 1000-byte piece would change
    // the bytes compared below.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    Pipe p;
    // The writer runs in its own thread because a large input would fill the pipe and block a
    // writer on the reading thread.
    std::thread writer([&] {
      for (std::size_t at = 0; at < sent.size(); at += 1000) p.write(sent.substr(at, 1000));
      p.close_write();
    });
    // The too large ones fit the pipe: their writer ends though the reader
    // stops early.
    const auto in = read_input(p.read_end(), c.cap, 5s);
    writer.join();
    EXPECT_EQ(in.fault, c.fault) << c.size << " bytes, cap " << c.cap;
    // When a fault is reported, the bytes come back empty, never as a partial read.
    EXPECT_EQ(in.bytes, c.fault == InputFault::None ? sent : std::string()) << c.size << " bytes, cap " << c.cap;
  }
}

}  // namespace
}  // namespace kiv::hooks
