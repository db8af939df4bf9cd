/*
 * Tests the echo-commune code that turns a transcript into an excerpt. keep_line decides, one JSON
 * line at a time, whether a line is conversation stamped after the cursor. extract_excerpt reads a
 * source file from its end, keeps the newest such lines that fit a byte cap, and writes them
 * oldest first to a destination file. It returns counts, or an error tagged with the step that
 * failed, which classify and tag map to missing or io_error. Further tests cover reading the
 * cursor file, locating a transcript by session id and working directory, pruning excerpts by
 * epoch, and the header commune_message puts before the lines.
 */
#include "kiv/echo_commune.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/agent_ids.hpp"
#include "common/kivery.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::echo_commune {
namespace {

using kiv::test::read_file;
using kiv::test::TempHomeTest;
using kiv::test::write_file;
using nlohmann::json;

constexpr std::int64_t CURSOR = 1765700000;  // 2025-12-14T08:13:20Z

// Renders an epoch as the timestamp text that transcript lines carry, so each case can be written
// as an offset from CURSOR.
std::string stamp(std::int64_t epoch) { return agent_ids::format_iso_utc(epoch); }

// One transcript line of `type`, stamped `at`, whose message content is `content`.
std::string line(const std::string& type, const std::string& at, const json& content) {
  json j;
  j["parentUuid"] = "p-1";
  j["type"] = type;
  j["message"] = {{"role", type}, {"content", content}};
  j["timestamp"] = at;
  j["uuid"] = "u-1";
  return j.dump();
}

// Builds a content array with one block per kind; only text blocks get a text field, so a tool_use
// or thinking block carries just its type.
json blocks(std::initializer_list<const char*> kinds) {
  json arr = json::array();
  for (const char* k : kinds) {
    json b = {{"type", k}};
    if (std::string(k) == "text") b["text"] = "hello";
    arr.push_back(b);
  }
  return arr;
}

// Each case is one raw line, to be kept only if it is a user or assistant entry carrying
// conversation whose stamp, in whole seconds, lies strictly after the cursor.
TEST(KeepLine, Cases) {
  const std::string later = stamp(CURSOR + 10);
  struct Case {
    const char* what;
    std::string line;
    bool want;
  };
  // User content counts if it is a string, an object or an array with no tool_result block;
  // assistant content must be an array holding a text or thinking block. Stamps need Z or an
  // offset, and the fraction is dropped before comparing, so .999 past the cursor is still at the
  // cursor while .001 past the next second is kept. JSON nested 500 deep parses, 600 deep is
  // refused, and any text after the value refuses the line.
  const Case cases[] = {
      {"user text 10 s after", line("user", later, "please fix the build"), true},
      {"user object content", line("user", later, json{{"type", "text"}}), true},
      {"user empty array", line("user", later, json::array()), true},
      {"user text blocks", line("user", later, blocks({"text", "image"})), true},
      {"user tool_result", line("user", later, blocks({"tool_result"})), false},
      {"user tool_result among text", line("user", later, blocks({"text", "tool_result"})), false},
      {"user null content", line("user", later, nullptr), false},
      {"user number content", line("user", later, 7), false},
      {"user boolean content", line("user", later, true), false},
      {"user without content",
       json{{"type", "user"}, {"timestamp", later}, {"message", {{"role", "user"}}}}.dump(), false},
      {"user without message", json{{"type", "user"}, {"timestamp", later}}.dump(), false},
      {"assistant text block", line("assistant", later, blocks({"text"})), true},
      {"assistant thinking block", line("assistant", later, blocks({"thinking"})), true},
      {"assistant tool_use then text", line("assistant", later, blocks({"tool_use", "text"})), true},
      {"assistant tool_use only", line("assistant", later, blocks({"tool_use"})), false},
      {"assistant empty array", line("assistant", later, json::array()), false},
      {"assistant plain text", line("assistant", later, "hello"), false},
      {"assistant object", line("assistant", later, json{{"type", "text"}}), false},
      {"assistant block type not text",
       line("assistant", later, json::array({json{{"type", 5}}, "text"})), false},
      {"system", line("system", later, "compacted"), false},
      {"type upper case", line("User", later, "hi"), false},
      {"type not text", json{{"type", 1}, {"timestamp", later}, {"message", {{"content", "x"}}}}.dump(), false},
      {"no type", json{{"timestamp", later}, {"message", {{"content", "x"}}}}.dump(), false},
      {"at the cursor", line("user", stamp(CURSOR), "hi"), false},
      {"nesting the reader takes",
       R"({"type":"user","timestamp":")" + later + R"(","message":{"content":)" + std::string(500, '[') +
           std::string(500, ']') + "}}",
       true},
      {"nesting deeper than the reader takes",
       R"({"type":"user","timestamp":")" + later + R"(","message":{"content":)" + std::string(600, '[') +
           std::string(600, ']') + "}}",
       false},
      {"one second after", line("user", stamp(CURSOR + 1), "hi"), true},
      {"before the cursor", line("user", stamp(CURSOR - 60), "hi"), false},
      {"fraction after the cursor is dropped", line("user", "2025-12-14T08:13:20.999Z", "hi"), false},
      {"fraction one second on", line("user", "2025-12-14T08:13:21.001Z", "hi"), true},
      {"offset form", line("user", "2025-12-14T10:13:21+02:00", "hi"), true},
      {"offset form at the cursor", line("user", "2025-12-14T00:13:20-08:00", "hi"), false},
      {"no timestamp", json{{"type", "user"}, {"message", {{"content", "hi"}}}}.dump(), false},
      {"timestamp a number", json{{"type", "user"}, {"timestamp", CURSOR + 5}, {"message", {{"content", "hi"}}}}.dump(), false},
      {"timestamp without offset", line("user", "2025-12-14T08:14:00", "hi"), false},
      {"timestamp not a date", line("user", "yesterday", "hi"), false},
      {"empty line", "", false},
      {"not json", "not json", false},
      {"json then more", line("user", later, "hi") + " x", false},
      {"two values", line("user", later, "hi") + line("user", later, "hi"), false},
      {"array", "[1,2]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keep_line(c.line, CURSOR), c.want) << c.what << ": " << c.line;
  }
}

// Source and destination are fixed paths under the temporary home, so every call in a test
// overwrites the same pair of files.
class ExcerptTest : public TempHomeTest {
 protected:
  fs::path src() const { return home.root() / "t.jsonl"; }
  fs::path dst() const { return home.root() / "out.jsonl"; }

  // On an error it records a failure carrying the error message and returns zeroed stats, so the
  // caller's own checks still run and report their mismatches.
  ExcerptStats cut(const std::string& text, std::uint64_t cap = TAIL_CAP,
                   std::int64_t cursor = CURSOR) {
    write_file(src(), text);
    auto r = extract_excerpt(src(), dst(), cursor, cap);
    EXPECT_TRUE(std::holds_alternative<ExcerptStats>(r)) << std::get<ExcerptError>(r).message;
    return std::holds_alternative<ExcerptStats>(r) ? std::get<ExcerptStats>(r) : ExcerptStats{};
  }

  // Three assistant lines that speak, then one that only uses a tool.
  std::vector<std::string> speaking() const {
    // The middle line's text is longer, so the three lines differ in size and the caps in the next
    // test fall at distinct cut points.
    return {line("assistant", stamp(CURSOR + 1), blocks({"text"})),
            line("assistant", stamp(CURSOR + 2), json::array({json{{"type", "text"}, {"text", "second, a little longer"}}})),
            line("assistant", stamp(CURSOR + 3), blocks({"thinking", "text"}))};
  }
  // Stamped newest and written last, it sits at the very tail; keep_line refuses it, so it must
  // never appear in the excerpt nor count as skipped.
  std::string tool_use() const { return line("assistant", stamp(CURSOR + 4), blocks({"tool_use"})); }
  std::string source() const {
    std::string s;
    for (const auto& l : speaking()) s += l + "\n";
    return s + tool_use() + "\n";
  }
};

// With no source the error names the open step, carries ENOENT and the path, creates no
// destination, and classifies as missing.
TEST_F(ExcerptTest, MissingSourceIsTheOpenErrorAndLeavesNoExcerpt) {
  auto r = extract_excerpt(src(), dst(), CURSOR, TAIL_CAP);
  ASSERT_TRUE(std::holds_alternative<ExcerptError>(r));
  const auto& err = std::get<ExcerptError>(r);
  EXPECT_EQ(err.step, ExcerptError::Step::OpenSource);
  EXPECT_EQ(err.code, std::errc::no_such_file_or_directory);
  EXPECT_NE(err.message.find(src().string()), std::string::npos);
  EXPECT_FALSE(fs::exists(dst()));
  EXPECT_TRUE(std::holds_alternative<Missing>(classify(r)));
  EXPECT_EQ(tag(classify(r)), "missing");
}

TEST_F(ExcerptTest, KeepsSpeakingLinesInOrderUnderTheCap) {
  const auto lines = speaking();
  struct Case {
    const char* what;
    std::uint64_t cap;
    std::size_t first_kept;  // index in `lines` of the oldest line left
  };
  // Each kept line costs its length plus one line feed, so all is the exact byte count of the
  // three speaking lines.
  const std::uint64_t all = lines[0].size() + lines[1].size() + lines[2].size() + 3;
  const std::uint64_t newest = lines[2].size() + 1;
  // Worked through: cap newest + lines[1].size() leaves the middle line one byte short because its
  // line feed is not counted, so only the newest stays; one byte more keeps two. A cap below the
  // newest line, zero included, leaves the excerpt empty.
  const Case cases[] = {
      {"large cap", TAIL_CAP, 0},
      {"exactly the total", all, 0},
      {"one byte short of the total", all - 1, 1},
      {"the newest line alone", newest, 2},
      {"just short of the two newest", newest + lines[1].size(), 2},
      {"the two newest", newest + lines[1].size() + 1, 1},
      {"under the newest line", newest - 1, 3},
      {"zero", 0, 3},
  };
  for (const auto& c : cases) {
    const auto stats = cut(source(), c.cap);
    std::string want;
    for (std::size_t i = c.first_kept; i < lines.size(); ++i) want += lines[i] + "\n";
    EXPECT_EQ(read_file(dst()), want) << c.what;
    EXPECT_EQ(stats.lines_kept, lines.size() - c.first_kept) << c.what;
    EXPECT_EQ(stats.bytes_written, want.size()) << c.what;
    EXPECT_EQ(stats.lines_skipped, 0u) << c.what;
    EXPECT_EQ(read_file(dst()).find("tool_use"), std::string::npos) << c.what;
  }
}

TEST_F(ExcerptTest, LineEndsAndUnreadableLines) {
  const std::string a = line("user", stamp(CURSOR + 5), "first");
  const std::string b = line("user", stamp(CURSOR + 6), "second");
  // Its bytes are not valid UTF-8, which the cases below count as skipped rather than silently
  // refused.
  const std::string bad = "{\"type\":\"user\",\"x\":\"\xff\xfe\"}";
  struct Case {
    const char* what;
    std::string text;
    std::string want;
    std::uint64_t skipped;
  };
  // A line feed ends a line and a carriage return just before it is dropped; a lone carriage
  // return on a final line with no line feed stays in the line, so the output ends CR LF. Every
  // kept line is written with a line feed. Blank and non-JSON lines are refused without counting,
  // while invalid UTF-8 counts as one skipped line.
  const Case cases[] = {
      {"CRLF", a + "\r\n" + b + "\r\n", a + "\n" + b + "\n", 0},
      {"last line without a line feed", a + "\n" + b, a + "\n" + b + "\n", 0},
      {"last line without a line feed keeps its carriage return", a + "\r\n" + b + "\r", a + "\n" + b + "\r\n", 0},
      {"blank and refused lines between", "\n" + a + "\n\nnot json\n" + b + "\n\n", a + "\n" + b + "\n", 0},
      {"invalid UTF-8 between two good lines", a + "\n" + bad + "\n" + b + "\n", a + "\n" + b + "\n", 1},
      {"invalid UTF-8 last, no line feed", a + "\n" + bad, a + "\n", 1},
      {"empty source", "", "", 0},
  };
  for (const auto& c : cases) {
    const auto stats = cut(c.text);
    EXPECT_EQ(read_file(dst()), c.want) << c.what;
    EXPECT_EQ(stats.lines_skipped, c.skipped) << c.what;
    EXPECT_EQ(stats.bytes_written, c.want.size()) << c.what;
  }
}

TEST_F(ExcerptTest, LinesLongerThanTheReadBufferStayWhole) {
  // The 50000-byte content makes this line larger than the reader's buffer, yet it must come out
  // whole, byte for byte.
  const std::string big = line("user", stamp(CURSOR + 5), std::string(50000, 'x'));
  const std::string small = line("assistant", stamp(CURSOR + 6), blocks({"text"}));
  const auto stats = cut(big + "\n" + small + "\n");
  EXPECT_EQ(read_file(dst()), big + "\n" + small + "\n");
  EXPECT_EQ(stats.lines_kept, 2u);
  // The big line alone is over a 40000-byte cap: it is passed over unread
  // (no text was refused, so nothing counts as skipped), and the lines on
  // either side of it stay.
  const std::string before = line("user", stamp(CURSOR + 4), "before");
  const auto capped = cut(before + "\n" + big + "\n" + small + "\n", 40000);
  EXPECT_EQ(read_file(dst()), before + "\n" + small + "\n");
  EXPECT_EQ(capped.lines_kept, 2u);
  EXPECT_EQ(capped.lines_skipped, 0u);
  // Last, without a line feed, too.
  const auto last = cut(small + "\n" + big, 40000);
  EXPECT_EQ(read_file(dst()), small + "\n");
  EXPECT_EQ(last.lines_kept, 1u);
}

TEST_F(ExcerptTest, ALineFromBeforeTheCursorEndsTheReading) {
  // A transcript is written in order: whatever lies before a line from
  // before the cursor is older still, even a line whose stamp says otherwise.
  const std::string early = line("user", stamp(CURSOR + 50), "stamped late, written early");
  const std::string old = line("assistant", stamp(CURSOR), blocks({"text"}));
  const std::string bad = "{\"type\":\"user\",\"x\":\"\xff\xfe\"}";
  const std::string fresh = line("user", stamp(CURSOR + 7), "after the commune");
  // Reading from the end: fresh is kept, then old, stamped exactly at the cursor, is refused and
  // ends the reading, so bad and early are never looked at, although early's stamp is later than
  // fresh's.
  const auto stats = cut(early + "\n" + bad + "\n" + old + "\n" + fresh + "\n");
  EXPECT_EQ(read_file(dst()), fresh + "\n");
  EXPECT_EQ(stats.lines_kept, 1u);
  // The unreadable line lies before the end of the reading: never read.
  EXPECT_EQ(stats.lines_skipped, 0u);
}

TEST_F(ExcerptTest, OnlyTheTailThatTheExcerptKeepsIsRead) {
  // A 1 TiB hole (sparse, nothing on disk) before the conversation: a cut
  // that read it would run for many minutes.
  const std::string before = line("user", stamp(CURSOR - 5), "before the commune");
  std::string recent;
  // Lines a little over 100 bytes, one second apart after the cursor, are added until there are at
  // least 3 KiB, so a 2 KiB cap cannot hold them all.
  for (int i = 1; recent.size() < 3 * 1024; ++i) recent += line("user", stamp(CURSOR + i), std::string(100, 'r')) + "\n";
  struct Case {
    const char* what;
    std::string tail;
    std::uint64_t cap;
    bool whole;  // every recent line kept
  };
  const Case cases[] = {
      {"stops at a line from before the cursor", before + "\n" + recent, TAIL_CAP, true},
      {"stops once the cap is full", recent, 2 * 1024, false},
  };
  for (const auto& c : cases) {
    // Truncated, then grown to 1 TiB by resize_file, which extends with a hole; the tail is
    // appended after a line feed so it starts on a fresh line.
    write_file(src(), "");
    fs::resize_file(src(), std::uintmax_t{1} << 40);
    {
      std::ofstream out(src(), std::ios::app | std::ios::binary);
      out << "\n" << c.tail;
    }
    // The call must finish within 20 seconds; an error result aborts inside the callable instead
    // of passing unnoticed.
    const bool returned = kiv::test::returns_within(
        [&] {
          if (!std::holds_alternative<ExcerptStats>(extract_excerpt(src(), dst(), CURSOR, c.cap))) std::abort();
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(returned) << c.what;
    const std::string got = read_file(dst());
    EXPECT_FALSE(got.empty()) << c.what;
    EXPECT_LE(got.size(), c.cap) << c.what;
    // The newest lines, whole, ending where the transcript ends.
    ASSERT_LE(got.size(), recent.size()) << c.what;
    // got must be the end of recent, start at a line boundary and fit the cap; it equals all of
    // recent only in the case that stops at the older line.
    const std::size_t at = recent.size() - got.size();
    EXPECT_EQ(got, recent.substr(at)) << c.what;
    EXPECT_EQ(at == 0, c.whole) << c.what;
    EXPECT_TRUE(at == 0 || recent[at - 1] == '\n') << c.what;
  }
  fs::remove(src());
}

// A longer old excerpt must be replaced, not overwritten in place, so none of its z bytes may
// trail the new content.
TEST_F(ExcerptTest, AnExistingExcerptIsRewrittenWhole) {
  write_file(dst(), std::string(500, 'z') + "\n");
  const std::string a = line("user", stamp(CURSOR + 5), "hi");
  cut(a + "\n");
  EXPECT_EQ(read_file(dst()), a + "\n");
}

TEST_F(ExcerptTest, ExcerptThatCannotBeCreatedIsAnIoFailure) {
  write_file(src(), line("user", stamp(CURSOR + 5), "hi") + "\n");
  // The source exists and only the destination's folder is absent, so the failure comes at the
  // create step.
  const fs::path nowhere = home.root() / "no-such-dir" / "out.jsonl";
  auto r = extract_excerpt(src(), nowhere, CURSOR, TAIL_CAP);
  ASSERT_TRUE(std::holds_alternative<ExcerptError>(r));
  EXPECT_EQ(std::get<ExcerptError>(r).step, ExcerptError::Step::CreateExcerpt);
  // "No such file" of the excerpt is no missing transcript.
  const auto source = classify(r);
  ASSERT_TRUE(std::holds_alternative<IoFailure>(source));
  EXPECT_NE(std::get<IoFailure>(source).message.find(nowhere.string()), std::string::npos);
  EXPECT_EQ(tag(source), "io_error");
}

TEST_F(ExcerptTest, WriteFailureIsReturned) {
  write_file(src(), line("user", stamp(CURSOR + 5), "hi") + "\n");
  // A file size limit below the line: the write fails (EFBIG, the signal
  // ignored), as on a full disk.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // SIGXFSZ would otherwise end the test process once a write passes the limit; ignoring it makes
  // the write fail with EFBIG instead.
  const auto old_action = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = extract_excerpt(src(), dst(), CURSOR, TAIL_CAP);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_action);
  ASSERT_TRUE(std::holds_alternative<ExcerptError>(r));
  EXPECT_EQ(std::get<ExcerptError>(r).step, ExcerptError::Step::WriteExcerpt);
  EXPECT_EQ(std::get<ExcerptError>(r).code, std::errc::file_too_large);
}

TEST_F(ExcerptTest, SourceThatIsNoRegularFileIsAnIoFailure) {
  // A folder (or anything else but a regular file): no excerpt, and no
  // "missing".
  fs::create_directories(src());
  auto r = extract_excerpt(src(), dst(), CURSOR, TAIL_CAP);
  ASSERT_TRUE(std::holds_alternative<ExcerptError>(r));
  const auto& err = std::get<ExcerptError>(r);
  EXPECT_EQ(err.step, ExcerptError::Step::OpenSource);
  EXPECT_EQ(err.message, src().string() + ": Is a directory");
  EXPECT_FALSE(fs::exists(dst()));
  EXPECT_EQ(tag(classify(r)), "io_error");
}

// A missing cursor file reads as 0, and so does any text that is not a whole integer in range once
// white space is trimmed. Worked: " 42 " gives 42, "12x" and "1.5" give 0, the 20-digit value
// overflows int64 and gives 0, and -5 is accepted as it is.
TEST_F(ExcerptTest, CursorFromItsFile) {
  const fs::path file = kivery::last_commune_epoch_path("ab12");
  fs::create_directories(file.parent_path());
  EXPECT_EQ(read_commune_cursor("ab12"), 0) << "missing";
  struct Case {
    std::string text;
    std::int64_t want;
  };
  const Case cases[] = {
      {"1765700000", 1765700000}, {"1765700000\n", 1765700000}, {" 42 ", 42},
      {"-5", -5},                 {"", 0},                      {"soon", 0},
      {"12x", 0},                 {"1.5", 0},                   {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(read_commune_cursor("ab12"), c.want) << c.text;
  }
}

// The own project folder is named from the working directory with slashes and dots turned to
// dashes, as /home/me/my.project becomes -home-me-my-project. If that folder lacks the session
// file, any project folder holding it is used; a .jsonl lying directly in the projects root does
// not count.
TEST_F(ExcerptTest, TranscriptFromSelfsProjectElseAnyProject) {
  const fs::path root = home.root() / "claude" / "projects";
  const std::string uuid = "0b6c2d7e-1111-4a4a-9c9c-123456789abc";
  const std::string cwd = "/home/me/my.project";
  const fs::path own = root / "-home-me-my-project" / (uuid + ".jsonl");
  const fs::path other = root / "-elsewhere" / (uuid + ".jsonl");

  EXPECT_EQ(find_transcript(uuid, cwd), std::nullopt) << "no projects root";
  fs::create_directories(root / "-empty");
  write_file(root / "stray.jsonl", "");
  EXPECT_EQ(find_transcript(uuid, cwd), std::nullopt);

  fs::create_directories(other.parent_path());
  write_file(other, "");
  EXPECT_EQ(find_transcript(uuid, cwd), other) << "own project missing";
  EXPECT_EQ(find_transcript(uuid, std::nullopt), other) << "no cwd";

  fs::create_directories(own.parent_path());
  write_file(own, "");
  EXPECT_EQ(find_transcript(uuid, cwd), own);
  EXPECT_EQ(find_transcript("another-uuid", cwd), std::nullopt);
}

// Only names of the form echo-input-<number>.jsonl are candidates, and the ones with the largest
// epochs survive. Worked: keeping 3 leaves 1765700001, 1765700000 and 100 while 11, 10 and 9 go.
// Empty, non-numeric, wrong-suffix and .tmp names stay untouched.
TEST_F(ExcerptTest, PruneKeepsTheNewestExcerptsOnly) {
  const fs::path dir = home.root() / "psy";
  fs::create_directories(dir);
  // Epochs out of name order: 9 < 10 < 100 by number, not by text.
  const std::vector<std::int64_t> epochs = {100, 9, 1765700000, 10, 1765700001, 11};
  for (auto e : epochs) write_file(dir / ("echo-input-" + std::to_string(e) + ".jsonl"), "x");
  const std::vector<std::string> others = {"ab12.md", "echo-input-.jsonl", "echo-input-5.json",
                                           "echo-input-abc.jsonl", "echo-input-1.jsonl.tmp"};
  for (const auto& o : others) write_file(dir / o, "x");

  prune_excerpts(dir, 3);
  for (auto e : epochs) {
    const bool kept = e == 100 || e == 1765700000 || e == 1765700001;
    EXPECT_EQ(fs::exists(dir / ("echo-input-" + std::to_string(e) + ".jsonl")), kept) << e;
  }
  for (const auto& o : others) EXPECT_TRUE(fs::exists(dir / o)) << o;

  // With fewer candidates than the limit, nothing further is removed.
  prune_excerpts(dir, 10);
  EXPECT_TRUE(fs::exists(dir / "echo-input-100.jsonl"));
}

// The header gives the time, the line count and the excerpt path, then the excerpt lines follow
// with their final line feed dropped.
TEST(CommuneMessage, HeaderThenTheLines) {
  EXPECT_EQ(commune_message("2026-12-14 10:00:00 PST", 2, "/z/psyches/tracked/echo-input-7.jsonl",
                            "{\"a\":1}\n{\"b\":2}\n"),
            "ECHO_COMMUNE (2026-12-14 10:00:00 PST): Self's conversation since the last commune, "
            "2 transcript lines (/z/psyches/tracked/echo-input-7.jsonl):\n{\"a\":1}\n{\"b\":2}");
}

}  // namespace
}  // namespace kiv::echo_commune
