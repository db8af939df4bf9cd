/*
 * Exercises the agent-id store: bump adds or refreshes one id under a lock beside the file,
 * read_from parses the JSON into AgentIdsState, and write_to pretty-prints it back. Tests work
 * against the relative path kRel inside the temporary home, so each one starts with no file. Reads
 * that fail on missing, malformed, undecodable or non-file targets give a default state, and tests
 * check both that state and what is written on standard error. Later tests cover lock patience,
 * several forked writers, and the ISO-8601 UTC helpers that stamp last_active.
 */
#include "common/agent_ids.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <set>

#include "common/time.hpp"
#include "common/file_lock.hpp"
#include "support/lock_holder.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::agent_ids {
namespace {

using kiv::test::read_file;
using kiv::test::TempHomeTest;
using kiv::test::write_file;

const fs::path kRel{".claude/LIVE_AGENT_IDS.json"};

bool looks_like_iso_utc(const std::string& s) {
  // Static so the pattern is built once; it takes only whole seconds with a trailing Z, the form
  // the store itself writes.
  static const std::regex re(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$)");
  return std::regex_match(s, re);
}

void set_mtime(const fs::path& p, std::time_t epoch) {
  // utimes takes access time then modification time; both are set to the same whole second, with
  // zero microseconds.
  struct timeval tv[2] = {{epoch, 0}, {epoch, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

// Captures what a call writes on standard error.
template <typename F>
std::string capture_stderr(F&& f) {
  // gtest's internal capture; the returned text covers only what f wrote between the two calls.
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

class AgentIdsTest : public TempHomeTest {};

// A first bump must build the parent directory and leave no .tmp file behind.
TEST_F(AgentIdsTest, StartIntoMissingFileCreatesDirectoryAndOneEntry) {
  ASSERT_FALSE(fs::exists(".claude"));
  bump(kRel, "alpha", BumpKind::Start);
  auto s = read_from(kRel);
  ASSERT_EQ(s.ids.size(), 1u);
  EXPECT_EQ(s.ids[0].id, "alpha");
  EXPECT_TRUE(looks_like_iso_utc(s.ids[0].last_active)) << s.ids[0].last_active;
  EXPECT_EQ(s.last_used, "alpha");
  EXPECT_EQ(s.version, 2u);
  EXPECT_FALSE(fs::exists(home.work_dir() / ".claude/LIVE_AGENT_IDS.json.tmp"));
}

// A new id is always appended after the existing one; only the last_used field depends on the
// kind.
TEST_F(AgentIdsTest, OnlyStartAndReviveMoveLastUsed) {
  struct Case { BumpKind kind; const char* want_last_used; };
  const Case cases[] = {
      {BumpKind::Revive, "second"},    {BumpKind::Start, "second"},
      {BumpKind::ReAttach, "first"},   {BumpKind::Commune, "first"},
      {BumpKind::EchoCommune, "first"},
  };
  for (const auto& c : cases) {
    // Each case starts from no file, so "first" is set by its own Start bump.
    fs::remove_all(".claude");
    bump(kRel, "first", BumpKind::Start);
    bump(kRel, "second", c.kind);
    auto s = read_from(kRel);
    EXPECT_EQ(s.last_used, c.want_last_used) << int(c.kind);
    ASSERT_EQ(s.ids.size(), 2u);
    EXPECT_EQ(s.ids[0].id, "first");
    EXPECT_EQ(s.ids[1].id, "second");
  }
}

// The file holds "a" twice: a bump must refresh only index 0 and keep both order and the later
// duplicate.
TEST_F(AgentIdsTest, BumpOfKnownIdRefreshesOnlyTheFirstMatchInPlace) {
  AgentIdsState st;
  st.ids = {{"a", "2020-01-01T00:00:00Z"}, {"b", "2021-01-01T00:00:00Z"}, {"a", "2019-01-01T00:00:00Z"}};
  st.last_used = "b";
  ASSERT_TRUE(write_to(kRel, st).ok());
  // Commune refreshes the timestamp but leaves last_used at "b".
  bump(kRel, "a", BumpKind::Commune);
  auto s = read_from(kRel);
  ASSERT_EQ(s.ids.size(), 3u);
  EXPECT_EQ(s.ids[0].id, "a");
  EXPECT_NE(s.ids[0].last_active, "2020-01-01T00:00:00Z");
  EXPECT_TRUE(looks_like_iso_utc(s.ids[0].last_active));
  EXPECT_EQ(s.ids[1], (AgentEntry{"b", "2021-01-01T00:00:00Z"}));
  EXPECT_EQ(s.ids[2], (AgentEntry{"a", "2019-01-01T00:00:00Z"}));
  EXPECT_EQ(s.last_used, "b");
  // Ids are compared byte for byte.
  bump(kRel, "A", BumpKind::Commune);
  EXPECT_EQ(read_from(kRel).ids.size(), 4u);
}

// Pins the output byte for byte: two-space indent, an escaped quote inside an id, non-ASCII bytes
// written as they are, and no newline after the closing brace.
TEST_F(AgentIdsTest, WriteToGivesExactPrettyText) {
  AgentIdsState st;
  st.version = 7;  // always written as 2
  st.ids = {{"alpha", "2026-05-10T14:32:00Z"}, {"caf\xc3\xa9\"q", "2026-05-11T00:00:00Z"}};
  st.last_used = "alpha";
  ASSERT_TRUE(write_to("ids.json", st).ok());
  EXPECT_EQ(read_file("ids.json"),
            "{\n"
            "  \"version\": 2,\n"
            "  \"ids\": [\n"
            "    {\n"
            "      \"id\": \"alpha\",\n"
            "      \"last_active\": \"2026-05-10T14:32:00Z\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"caf\xc3\xa9\\\"q\",\n"
            "      \"last_active\": \"2026-05-11T00:00:00Z\"\n"
            "    }\n"
            "  ],\n"
            "  \"last_used\": \"alpha\"\n"
            "}");
  // An empty state still writes the version and an empty ids array on one line.
  ASSERT_TRUE(write_to("empty.json", AgentIdsState{}).ok());
  EXPECT_EQ(read_file("empty.json"), "{\n  \"version\": 2,\n  \"ids\": [],\n  \"last_used\": \"\"\n}");
}

// A version of 1 in memory reads back as 2, since write_to always writes 2.
TEST_F(AgentIdsTest, WriteToCreatesMissingParentsAndRoundTrips) {
  AgentIdsState st;
  st.version = 1;
  st.ids = {{"z", "2024-02-29T23:59:59Z"}, {"y", "1999-12-31T00:00:00Z"}};
  st.last_used = "y";
  fs::path deep = home.root() / "g1" / "g2" / "p" / "LIVE_AGENT_IDS.json";
  ASSERT_TRUE(write_to(deep, st).ok());
  auto back = read_from(deep);
  EXPECT_EQ(back.ids, st.ids);
  EXPECT_EQ(back.last_used, "y");
  EXPECT_EQ(back.version, 2u);
}

// Creating blocker/sub fails because blocker is a regular file; write_to must report that and not
// touch it.
TEST_F(AgentIdsTest, WriteToReportsErrorAndLeavesTargetAlone) {
  write_file("blocker", "x");  // a file where a directory is needed
  EXPECT_FALSE(write_to("blocker/sub/ids.json", AgentIdsState{}).ok());
  EXPECT_EQ(read_file("blocker"), "x");
}

// A missing file is not an error: no message, and version 2 rather than the 1 a file without a
// version reads as.
TEST_F(AgentIdsTest, MissingFileGivesFreshStateSilently) {
  std::string err = capture_stderr([&] {
    auto s = read_from(kRel);
    EXPECT_EQ(s, AgentIdsState{});
    EXPECT_EQ(s.version, 2u);
  });
  EXPECT_EQ(err, "");
}

TEST_F(AgentIdsTest, MalformedJsonIsReportedAndTreatedAsEmpty) {
  // Both broken text and an empty file count as malformed.
  for (const std::string& text : {std::string("{not valid json"), std::string()}) {
    write_file(kRel, text);
    AgentIdsState s;
    std::string err = capture_stderr([&] { s = read_from(kRel); });
    EXPECT_EQ(s, AgentIdsState{});
    const std::string head = "[agent_ids] malformed JSON at .claude/LIVE_AGENT_IDS.json: ";
    const std::string tail = " \xE2\x80\x94 treating as empty\n";
    ASSERT_GE(err.size(), head.size() + tail.size()) << err;
    EXPECT_EQ(err.substr(0, head.size()), head);
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
    EXPECT_NE(err.find("line 1"), std::string::npos) << err;
    EXPECT_NE(err.find("column"), std::string::npos) << err;
  }
  // A bump then starts over with only the bumped entry.
  capture_stderr([&] { bump(kRel, "solo", BumpKind::Commune); });
  auto s = read_from(kRel);
  ASSERT_EQ(s.ids.size(), 1u);
  EXPECT_EQ(s.ids[0].id, "solo");
  EXPECT_EQ(s.last_used, "");
}

// The object is level 1 and brackets start at column 30, so the 512th '[' sits at column 29 + 512
// = 541 as level 513, one past the limit.
TEST_F(AgentIdsTest, NestingDeeperThanTheReaderTakesIsReportedAndNeverClobbered) {
  const std::string deep = R"({"version":2,"ids":["a"],"x":)" + std::string(60000, '[') +
                           std::string(60000, ']') + "}";
  write_file(kRel, deep);
  AgentIdsState s;
  std::string err = capture_stderr([&] { s = read_from(kRel); });
  EXPECT_EQ(s, AgentIdsState{});
  EXPECT_EQ(err, "[agent_ids] malformed JSON at .claude/LIVE_AGENT_IDS.json: nested deeper than 512 levels "
                 "at line 1, column 541 \xE2\x80\x94 treating as empty\n");
  // The file is somebody's document: a bump leaves it as it is.
  capture_stderr([&] { bump(kRel, "solo", BumpKind::Start); });
  EXPECT_EQ(read_file(kRel), deep);
}

// Unlike the too-deep file above, a file with an unholdable number is overwritten by the next
// bump.
TEST_F(AgentIdsTest, ANumberOutOfRangeReadsAsMalformedAndBumpStillWrites) {
  // Valid syntax, but a number the reader cannot hold: anywhere in the file.
  for (const std::string text : {R"({"version":2,"ids":[],"last_used":"","x":1e999})",
                                 R"({"version":1e999,"ids":["a"]})", R"([-1e400])"}) {
    SCOPED_TRACE(text);
    write_file(kRel, text);
    AgentIdsState s;
    std::string err = capture_stderr([&] { s = read_from(kRel); });
    EXPECT_EQ(s, AgentIdsState{});
    EXPECT_EQ(err.rfind("[agent_ids] malformed JSON at .claude/LIVE_AGENT_IDS.json: ", 0), 0u) << err;
    capture_stderr([&] { bump(kRel, "solo", BumpKind::Start); });
    s = read_from(kRel);
    ASSERT_EQ(s.ids.size(), 1u);
    EXPECT_EQ(s.ids[0].id, "solo");
    EXPECT_EQ(s.last_used, "solo");
  }
}

// Version 0 is kept as read; missing, negative, fractional, quoted or non-object input gives 1.
TEST_F(AgentIdsTest, VersionDefaultsToOneWhenNotANonNegativeInteger) {
  const std::pair<std::string, std::uint32_t> cases[] = {
      {R"({"ids": [], "last_used": ""})", 1},     {R"({"version": 2, "ids": []})", 2},
      {R"({"version": 0})", 0},                   {R"({"version": -2})", 1},
      {R"({"version": 2.5})", 1},                 {R"({"version": "2"})", 1},
      {R"([1, 2])", 1},                           {R"("text")", 1},
  };
  for (const auto& [text, want] : cases) {
    write_file(kRel, text);
    auto s = read_from(kRel);
    EXPECT_EQ(s.version, want) << text;
    EXPECT_TRUE(s.ids.empty());
    EXPECT_EQ(s.last_used, "");
  }
}

// Bare strings, including an empty one, become entries; objects need a non-empty string id and
// keep last_active only when it is non-empty. Everything else is dropped, the duplicate "one" is
// kept, and unknown keys are ignored.
TEST_F(AgentIdsTest, VersionOneAndMixedEntriesBackfillFromModificationTime) {
  write_file(kRel,
             R"({"ids": ["one", "", {"id": "two", "last_active": "2025-01-02T03:04:05Z", "x": 1},)"
             R"( {"id": "three"}, {"id": "four", "last_active": ""}, {"id": ""}, {"name": "x"},)"
             R"( 5, null, true, ["nested"], {"id": 7}, "one"], "last_used": "two", "other": {}})");
  // Entries without their own time get this modification time, formatted as mt below.
  set_mtime(kRel, 1700000000);  // 2023-11-14T22:13:20Z
  const std::string mt = "2023-11-14T22:13:20Z";
  auto s = read_from(kRel);
  const std::vector<AgentEntry> want = {
      {"one", mt}, {"", mt}, {"two", "2025-01-02T03:04:05Z"}, {"three", mt}, {"four", mt}, {"one", mt},
  };
  EXPECT_EQ(s.ids, want);
  EXPECT_EQ(s.last_used, "two");
  EXPECT_EQ(s.version, 1u);

  // The first bump converts the file: bare ids become objects with that time.
  bump(kRel, "two", BumpKind::ReAttach);
  std::string text = read_file(kRel);
  EXPECT_NE(text.find("\"version\": 2"), std::string::npos);
  EXPECT_NE(text.find("\"id\": \"one\",\n      \"last_active\": \"" + mt + "\""), std::string::npos) << text;
}

TEST_F(AgentIdsTest, ModificationTimeBeforeEpochBackfillsTheEpoch) {
  write_file(kRel, R"({"ids": ["old"]})");
  // One day before the epoch; the backfilled time is clamped to zero.
  set_mtime(kRel, -86400);
  auto s = read_from(kRel);
  ASSERT_EQ(s.ids.size(), 1u);
  EXPECT_EQ(s.ids[0].last_active, "1970-01-01T00:00:00Z");
}

// Neither target can be read as JSON text, so no message is printed and bump writes nothing.
TEST_F(AgentIdsTest, UnreadableFilesAreFreshSilentlyAndBumpLeavesThemAlone) {
  const std::string latin1 = "{\"ids\": [\"caf\xe9\"]}";
  write_file(kRel, latin1);
  std::string err = capture_stderr([&] {
    EXPECT_EQ(read_from(kRel), AgentIdsState{});
    bump(kRel, "alpha", BumpKind::Start);
  });
  EXPECT_EQ(err, "");
  EXPECT_EQ(read_file(kRel), latin1);

  // A directory at the target path reads as a fresh state too, and the bump's failure stays inside
  // bump.
  fs::path dir_target = "as-dir.json";
  fs::create_directories(dir_target);
  EXPECT_EQ(read_from(dir_target), AgentIdsState{});
  bump(dir_target, "alpha", BumpKind::Start);  // swallowed, nothing breaks
  EXPECT_TRUE(fs::is_directory(dir_target));
}

TEST_F(AgentIdsTest, ABumpGivesUpOnALockThatAnotherProcessKeeps) {
  // Hooks bump: a holder that never lets go (stopped, or stuck on a full
  // disk) costs a bump a short wait at most, and the file is left as it is.
  bump(kRel, "alpha", BumpKind::Start);
  const std::string before = read_file(kRel);
  {
    kiv::test::LockHolder holder(fs::path(kRel.string() + ".lock"));
    // One hook's patience for the three together: after the first, this
    // process does not wait for that lock again.
    const bool returned = kiv::test::returns_within(
        [] {
          bump(kRel, "beta", BumpKind::Start);
          bump(kRel, "gamma", BumpKind::Commune);
          bump(kRel, "delta", BumpKind::ReAttach);
        },
        kiv::file_lock::kHookPatience + std::chrono::milliseconds(2000));
    EXPECT_TRUE(returned);
    EXPECT_EQ(read_file(kRel), before);
  }
  // Free again: the next bump writes.
  bump(kRel, "beta", BumpKind::Start);
  EXPECT_EQ(read_from(kRel).last_used, "beta");
}

// 6 processes × 15 distinct ids gives 90; any bump that read a stale file and wrote over another's
// would drop ids from the count.
TEST_F(AgentIdsTest, ConcurrentBumpsFromSeveralProcessesLoseNoEntry) {
  constexpr int kProcs = 6;
  constexpr int kPerProc = 15;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kPerProc; ++i) {
        bump(kRel, "p" + std::to_string(p) + "-" + std::to_string(i), BumpKind::Commune);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that failed an assertion still exits 0 through _exit, so the check here is only that
    // each child ran to its end.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto s = read_from(kRel);
  std::set<std::string> ids;
  for (const auto& e : s.ids) ids.insert(e.id);
  EXPECT_EQ(s.ids.size(), std::size_t(kProcs * kPerProc));
  EXPECT_EQ(ids.size(), std::size_t(kProcs * kPerProc));
  // The lock file is left in place after the bumps finish.
  EXPECT_TRUE(fs::exists(".claude/LIVE_AGENT_IDS.json.lock"));
}

TEST(IsoUtc, CurrentTimeTextRoundTrips) {
  std::int64_t before = kiv::time::now_epoch();
  std::string now = current_iso_utc();
  std::int64_t after = kiv::time::now_epoch();
  EXPECT_TRUE(looks_like_iso_utc(now)) << now;
  // The text has whole seconds, so the parsed value lies between the two clock reads.
  std::int64_t parsed = iso_to_epoch(now);
  EXPECT_GE(parsed, before);
  EXPECT_LE(parsed, after);
  EXPECT_EQ(format_iso_utc(1700000000), "2023-11-14T22:13:20Z");
}

// Lower-case t and z, a space separator and fractions are accepted; fractions are dropped. Offsets
// are subtracted: 16:32 at +02:00 and 07:02 at -07:30 both give 14:32 UTC. A :60 second reads as
// the :59 before it.
TEST(IsoUtc, ParsesRfc3339Forms) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-05-10T14:32:00Z", 1778423520},
      {"2026-05-10t14:32:00z", 1778423520},
      {"2026-05-10 14:32:00Z", 1778423520},
      {"2026-05-10T14:32:00.999999Z", 1778423520},
      {"2026-05-10T16:32:00+02:00", 1778423520},
      {"2026-05-10T07:02:00-07:30", 1778423520},
      {"2026-05-10T14:32:00-00:00", 1778423520},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"1969-12-31T23:59:59Z", -1},
      {"2016-12-31T23:59:60Z", 1483228799},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(iso_to_epoch(text), want) << text;
}

// Missing seconds or offset, an empty fraction, trailing or leading characters, one-digit fields,
// out-of-range month, day, hour, minute or offset, and an offset without its colon all give 0.
TEST(IsoUtc, GivesZeroForTextThatDoesNotParse) {
  const char* cases[] = {
      "", "not a timestamp", "2026-05-10", "2026-05-10T14:32:00", "2026-05-10T14:32Z",
      "2026-05-10T14:32:00.Z", "2026-05-10T14:32:00Zx", " 2026-05-10T14:32:00Z", "2026-5-10T14:32:00Z",
      "2026-13-10T14:32:00Z", "2023-02-29T00:00:00Z", "2026-05-10T24:00:00Z", "2026-05-10T14:60:00Z",
      "2026-05-10T14:32:00+0200", "2026-05-10T14:32:00+24:00", "2026-05-10X14:32:00Z",
  };
  for (const char* text : cases) EXPECT_EQ(iso_to_epoch(text), 0) << text;
}

}  // namespace
}  // namespace kiv::agent_ids
