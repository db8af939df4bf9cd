/*
 * Checks the `new-alarm` command from its parts up to its whole run: choosing the message body,
 * spotting words a shell rewrote into paths, and formatting spans. It then checks `run`, which
 * takes an agent id, a time spec, words, an optional message file and an `Io` bundle. `StdinPipe`
 * stands in for standard input, and `run_cmd` collects output, error text and exit code from
 * `run`, with a fixed "now" so due times can be worked out by hand. Every test runs in the
 * temporary home of `TempHomeTest`. Stored alarms are read back from `<agent>.json` in the pulse
 * directory.
 */
#include "kiv/new_alarm.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "common/kivery.hpp"
#include "kiv/alarm.hpp"
#include "support/temp_home.hpp"

namespace kiv::new_alarm {
namespace {

using kiv::test::write_file;

// A pipe whose write end is filled and closed at once: a finished stdin.
class StdinPipe {
 public:
  // Writes in a loop because one `write` may take only part of the text. A failed or zero-byte
  // write stops the loop early, so the reader then sees a shorter input.
  explicit StdinPipe(const std::string& text) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read_fd_ = fds[0];
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  }
  // Only the read end is still open here; the write end was closed in the constructor so readers
  // see end of input.
  ~StdinPipe() { ::close(read_fd_); }
  int fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
};

class NewAlarmTest : public kiv::test::TempHomeTest {
 protected:
  // Files named here live in the temporary home's work directory, so each test starts with none of
  // them.
  fs::path work(const std::string& name) const { return home.work_dir() / name; }
};

// ---- resolve_body --------------------------------------------------------------

TEST_F(NewAlarmTest, WordsWinOverFileAndStdin) {
  write_file(work("m.txt"), "from the file\n");
  StdinPipe in("from stdin\n");
  // Non-blank words win: they are joined with single spaces, and the file and standard input are
  // not read at all.
  EXPECT_EQ(*resolve_body({"water", "plants"}, std::nullopt, in.fd()), "water plants");
  EXPECT_EQ(*resolve_body({"water", "plants"}, work("m.txt"), in.fd()), "water plants");
  // Words are taken exactly as joined, white space and all.
  EXPECT_EQ(*resolve_body({" a ", "", "b\n"}, std::nullopt, in.fd()), " a   b\n");
}

TEST_F(NewAlarmTest, BlankWordsFallThroughToFileThenStdin) {
  write_file(work("m.txt"), "  check the logs \t\r\n\n");
  StdinPipe in("piped body\r\n");
  // Only line breaks leave the end; other white space stays.
  EXPECT_EQ(*resolve_body({" ", "\t"}, work("m.txt"), in.fd()), "  check the logs \t");
  // U+3000, the ideographic space, counts as blank, so the words are skipped and stdin supplies
  // the body; its trailing "\r\n" is trimmed.
  EXPECT_EQ(*resolve_body({"\u3000"}, std::nullopt, in.fd()), "piped body");
}

TEST_F(NewAlarmTest, FileErrorsShowTheQuotedPath) {
  write_file(work("breaks.txt"), "\r\n\n\r");
  write_file(work("blanks.txt"), "   \n");
  write_file(work("latin1.txt"), "caf\xe9\n");
  const fs::path odd = work("we\"ird\\name.txt");

  // A file holding only line breaks trims down to nothing and is refused as empty, while a file of
  // spaces is not.
  auto empty = resolve_body({}, work("breaks.txt"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message,
            "NEW-ALARM-INVALID: message file \"" + work("breaks.txt").string() + "\" is empty");

  auto missing = resolve_body({}, odd);
  ASSERT_FALSE(missing.ok());
  // The path is shown quoted with `"` and `\` backslash-escaped: `we"ird\name.txt` appears as
  // `we\"ird\\name.txt`, and the system's reason follows the colon.
  EXPECT_EQ(missing.error().message, "NEW-ALARM-INVALID: cannot read message file \"" +
                                         home.work_dir().string() +
                                         "/we\\\"ird\\\\name.txt\": No such file or directory");

  auto latin1 = resolve_body({}, work("latin1.txt"));
  ASSERT_FALSE(latin1.ok());
  // The single byte 0xE9 after "caf" is not valid UTF-8, so the file is refused instead of passed
  // through.
  EXPECT_EQ(latin1.error().message, "NEW-ALARM-INVALID: cannot read message file \"" +
                                        work("latin1.txt").string() +
                                        "\": stream did not contain valid UTF-8");

  auto dir = resolve_body({}, home.work_dir());
  ASSERT_FALSE(dir.ok());
  // Only the system's reason text is checked, so a directory passed as the message file is refused
  // through the same read error path.
  EXPECT_NE(dir.error().message.find("Is a directory"), std::string::npos) << dir.error().message;

  // A file of blanks gives a body of blanks: only line breaks are removed.
  EXPECT_EQ(*resolve_body({}, work("blanks.txt")), "   ");
}

TEST_F(NewAlarmTest, StdinErrors) {
  StdinPipe empty("\n\r\n");
  // Standard input that holds nothing but line breaks is treated like no body at all, and the
  // error lists the three ways to give one.
  auto r = resolve_body({}, std::nullopt, empty.fd());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin.");

  StdinPipe bad("\xff\xfe");
  r = resolve_body({}, std::nullopt, bad.fd());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "NEW-ALARM-INVALID: stdin read failed: stream did not contain valid UTF-8");

  // A descriptor that cannot be read gives the system's reason.
  const int wr = ::open(work("w.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(wr, 0);
  // A descriptor opened write-only stands in for stdin: the read fails with EBADF, and that text
  // ends the message.
  r = resolve_body({}, std::nullopt, wr);
  ::close(wr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "NEW-ALARM-INVALID: stdin read failed: Bad file descriptor");
}

// ---- is_msys_mangled ---------------------------------------------------------------

TEST(IsMsysMangled, Table) {
  // These cases show what counts as a rewritten path. A leading run of blanks, including a
  // no-break space, is skipped. The check covers roots such as `/usr/`, `/mingw64/` and `/c/`, and
  // drive paths with certain folder names.
  const char* mangled[] = {
      "/usr/bin/tool",        "/mingw64/lib/x",          "/mingw32/bin/y",
      "/c/proj/notes",        "/d/data",                 "C:/Program Files/Git/gsd-help",
      "e:/Program Files/Git/readme", "C:/proj/GSD-review", "C:/temp/zem:live-start",
      "C:/projects/claude-notes", "  /usr/bin/tool",     "\u00a0/c/x",
  };
  // Clean cases include text that merely contains a path, a bare `/usr`, an uppercase `/C/`, a
  // double slash, backslash drive paths and the empty string; these must pass through untouched.
  const char* clean[] = {
      "Check the build",
      "Review the open request before noon",
      "/gsd-plan-phase 3 --research",
      "//gsd-plan-phase 3",
      "C:/proj/notes",
      "C:\\Program Files\\Git\\gsd-help",
      "/usr",
      "C:/program files/git/readme",
      "",
      "C:",
      "see /usr/bin/tool",
      "1:/claude",
      "/C/work",
  };
  for (const char* t : mangled) EXPECT_TRUE(is_msys_mangled(t)) << t;
  for (const char* t : clean) EXPECT_FALSE(is_msys_mangled(t)) << t;
}

TEST(FormatSpan, Table) {
  // Only the two largest nonzero units are shown. 5430 s is 1h30m30s, shown as "1h30m", and 90061
  // s is 1d1h1m1s, shown as "1d1h". A negative span is shown as "0s".
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0s"},     {45, "45s"},      {60, "1m"},     {90, "1m30s"},   {3600, "1h"},
      {5400, "1h30m"}, {5430, "1h30m"}, {86400, "1d"}, {93600, "1d2h"}, {90061, "1d1h"},
      {-5, "0s"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(format_span(secs), text) << secs;
}

// ---- the command ---------------------------------------------------------------------

struct Ran {
  int code;
  std::string out, err;
};

Ran run_cmd(std::string_view id, std::string_view spec, std::vector<std::string> words,
            std::optional<fs::path> file = std::nullopt, std::optional<std::int64_t> now = std::nullopt,
            const std::string& input = "") {
  std::ostringstream out, err;
  // The pipe must outlive `run`, because `io.stdin_fd` refers to its read end.
  StdinPipe in(input);
  Io io;
  io.out = &out;
  io.err = &err;
  io.stdin_fd = in.fd();
  // A fixed `now` makes due times exact; when it is left empty, `run` presumably uses the clock.
  io.now = now;
  int code = run(id, spec, file, words, io);
  return {code, out.str(), err.str()};
}

TEST_F(NewAlarmTest, StoresTheEntryAndPrintsTheDueTime) {
  const std::int64_t now = 1'900'000'000;
  // Worked: 1'900'000'000 plus +1h30m (5400 s) is 1900005400, the epoch printed and stored. The
  // regex allows any local date with a PT, PST or PDT label.
  Ran r = run_cmd("alice", "+1h30m", {"water", "plants"}, std::nullopt, now);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::regex line(R"(ALARM_SET: alice at epoch 1900005400 \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d P[SD]?T, in 1h30m\)\n)");
  EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;

  const fs::path file = kivery::pulse_dir() / "alice.json";
  EXPECT_EQ(alarm::load_with_mtime(file).entries,
            (std::vector<alarm::AlarmEntry>{{1900005400, "water plants"}}));

  // A second alarm keeps the first; a body from the file works too.
  write_file(work("note.txt"), "check the logs\n");
  // The second entry is due earlier, at 1893456000, yet it is stored after the first: entries keep
  // their order of adding, not of due time.
  r = run_cmd("alice", "2030-01-01T00:00:00Z", {}, work("note.txt"), now);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(alarm::load_with_mtime(file).entries,
            (std::vector<alarm::AlarmEntry>{{1900005400, "water plants"}, {1893456000, "check the logs"}}));
}

TEST_F(NewAlarmTest, AnAlarmFileThatDoesNotParseIsMovedAsideBeforeStartingOver) {
  const std::int64_t now = 1'900'000'000;
  const fs::path file = kivery::pulse_dir() / "alice.json";
  const std::string truncated = "[\n  {\n    \"epoch\": 1900000100,\n    \"mess";
  write_file(file, truncated);
  // A truncated file is still a successful add, exit 0, but stderr carries the warning that names
  // where the old text went.
  Ran r = run_cmd("alice", "+1h", {"again"}, std::nullopt, now);
  EXPECT_EQ(r.code, 0) << r.err;
  // The new file holds only the new entry ...
  EXPECT_EQ(alarm::load_with_mtime(file).entries,
            (std::vector<alarm::AlarmEntry>{{now + 3600, "again"}}));
  // ... and the old one lies beside it, untouched, under a stamped name.
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(kivery::pulse_dir())) {
    if (e.path().filename().string().rfind("alice.json.corrupt-", 0) == 0) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(std::regex_match(aside[0].filename().string(),
                               std::regex(R"(alice\.json\.corrupt-\d{8}T\d{6}Z)")))
      << aside[0];
  EXPECT_EQ(kiv::test::read_file(aside[0]), truncated);
  EXPECT_EQ(r.err, "NEW-ALARM-WARNING: the alarm file " + file.string() + " did not parse; it was moved to " +
                       aside[0].string() + " and a new alarm file started\n");

  // A file that parses, even with elements that are skipped, is kept as is.
  write_file(file, R"([{"epoch": "soon", "message": "x"}, {"epoch": 5, "message": "kept"}])");
  // One element has an epoch that is a string, so it is skipped when loaded. Because the file as a
  // whole parses, it is kept, with no warning and no copy aside.
  r = run_cmd("alice", "+1h", {"more"}, std::nullopt, now);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(alarm::load_with_mtime(file).entries,
            (std::vector<alarm::AlarmEntry>{{5, "kept"}, {now + 3600, "more"}}));
}

TEST_F(NewAlarmTest, PastDueTimeIsAcceptedWithANote) {
  const std::int64_t now = 1'900'000'000;
  // `+-5m` is a negative relative spec: due 300 s before now. It is stored all the same, printed
  // as "5m ago", and followed by a NOTE line.
  Ran r = run_cmd("bob", "+-5m", {"late"}, std::nullopt, now);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(", 5m ago)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NOTE: the due time is not in the future; the alarm fires at the agent's next poll\n"),
            std::string::npos);
  EXPECT_EQ(alarm::load_with_mtime(kivery::pulse_dir() / "bob.json").entries.size(), 1u);
}

TEST_F(NewAlarmTest, RefusalsStoreNothing) {
  const std::int64_t now = 1'900'000'000;
  write_file(work("path.txt"), "/usr/bin/tool is the reminder\n");
  struct Case {
    std::string id, spec;
    std::vector<std::string> words;
    std::optional<fs::path> file;
    std::string err;  // exact, or a prefix when it ends with "..."
  };
  // The cases show that an id must be 1 to 64 characters of `[A-Za-z0-9_-]`, so 65 letters fail.
  // `+1h30` lacks its final unit. A due time one second before 1970 gives epoch -1 and is refused.
  const Case cases[] = {
      {"bad/id", "+1h", {"x"}, {}, "invalid agent_id 'bad/id': must match [A-Za-z0-9_-]{1,64}\n"},
      {"..", "+1h", {"x"}, {}, "invalid agent_id '..': must match [A-Za-z0-9_-]{1,64}\n"},
      {"", "+1h", {"x"}, {}, "invalid agent_id '': must match [A-Za-z0-9_-]{1,64}\n"},
      {std::string(65, 'a'), "+1h", {"x"}, {},
       "invalid agent_id '" + std::string(65, 'a') + "': must match [A-Za-z0-9_-]{1,64}\n"},
      {"carol", "+1h30", {"x"}, {}, "unrecognized time spec '1h30': expected +Nm, +Nh, or +NhMm\n"},
      {"carol", "soon", {"x"}, {},
       "unrecognized time spec 'soon': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, "
       "+1h30m)\n"},
      {"carol", "+1h", {}, {},
       "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin.\n"},
      {"carol", "+1h", {"/c/proj/notes"}, {},
       "NEW-ALARM-INVALID: message body \"/c/proj/notes\" looks like a path that the MSYS shell rewrote from "
       "your words. Pass the message after -- (new-alarm SELF_ID TIME_SPEC -- MESSAGE), or write it to a "
       "file and pass --message-file <path>.\n"},
      {"carol", "1969-12-31T23:59:59Z", {"x"}, {},
       "NEW-ALARM-INVALID: due time -1 (1969-12-31T23:59:59Z) lies before 1970-01-01T00:00:00Z; an alarm "
       "must be due at or after the Unix epoch\n"},
  };
  for (const auto& c : cases) {
    // Each refusal exits 1, writes nothing to stdout and writes exactly the expected line to
    // stderr.
    Ran r = run_cmd(c.id, c.spec, c.words, c.file, now);
    EXPECT_EQ(r.code, 1) << c.id << " " << c.spec;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Nothing was stored: refusals come before the alarm directory is even made.
  EXPECT_FALSE(fs::exists(home.zem_home() / "pulses"));

  // The same text from a file is what the user wrote: accepted.
  Ran r = run_cmd("carol", "+1h", {}, work("path.txt"), now);
  // The path check applies only to words from the command line: the same kind of text read from a
  // file is stored.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(alarm::load_with_mtime(kivery::pulse_dir() / "carol.json").entries,
            (std::vector<alarm::AlarmEntry>{{now + 3600, "/usr/bin/tool is the reminder"}}));
}

TEST_F(NewAlarmTest, BodyFromStdin) {
  // Worked: 1'900'000'000 plus +30m (1800 s) is 1'900'001'800. The piped body loses only its
  // trailing line break.
  Ran r = run_cmd("dave", "+30m", {}, std::nullopt, 1'900'000'000, "piped reminder\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(alarm::load_with_mtime(kivery::pulse_dir() / "dave.json").entries,
            (std::vector<alarm::AlarmEntry>{{1'900'001'800, "piped reminder"}}));
}

TEST_F(NewAlarmTest, UnwritableAlarmFileIsAnError) {
  // A directory where the alarm file should be: the add fails and says so.
  fs::create_directories(kivery::pulse_dir() / "erin.json");
  // With a directory sitting at `erin.json`, the store itself fails after every check has passed,
  // giving exit 1 and a NEW-ALARM-ERROR line on stderr.
  Ran r = run_cmd("erin", "+1h", {"x"}, std::nullopt, 1'900'000'000);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("NEW-ALARM-ERROR: cannot store the alarm in ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace kiv::new_alarm
