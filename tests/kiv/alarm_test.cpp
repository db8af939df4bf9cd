/*
 * Tests the alarm module end to end: how entries are written to and read from their JSON file,
 * which entry is due next, how due entries become spool rows, and how a drain takes due entries
 * out of the file under its lock before firing them. AlarmCache ties these together for the poll
 * loop: refresh reloads the file when it changes, and drain fires what is due and rewrites the
 * rest. Most tests pass a RecordingWriter as the spool writer so that failures can be scripted and
 * calls counted. The others let the real spool write under the temporary home and read the rows
 * back with spool::peek_all. Tests that format local times set TZ to UTC and call tzset around the
 * call, so the stamps are fixed.
 */
#include "kiv/alarm.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "support/child.hpp"
#include "support/lock_holder.hpp"
#include "support/temp_home.hpp"

namespace kiv::alarm {
namespace {

using kiv::test::read_file;
using kiv::test::write_file;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class AlarmTest : public kiv::test::TempHomeTest {
 protected:
  fs::path file() const { return home.root() / "work" / "agent.json"; }

  // Reads the target's rows without taking them. On a read error it records a failure and returns
  // an empty list, so the size assertions that follow fail rather than crash.
  std::vector<spool::SpoolEntry> spooled(const std::string& target) {
    auto r = spool::peek_all(target, kivery::kivery_dir());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : std::vector<spool::SpoolEntry>{};
  }
};

// A writer that records what it was asked to store and answers as told.
struct RecordingWriter {
  // One call as the writer received it, root included, so tests can check every argument.
  struct Call {
    std::string target, from, body;
    fs::path root;
  };
  std::vector<Call> calls;
  // Ok returns an empty Status, Fail an Error, Throw a std::runtime_error and ThrowOther a thrown
  // int. Together they reach each failure path of the firer.
  enum class Mode { Ok, Fail, Throw, ThrowOther } mode = Mode::Ok;

  SpoolWriter writer() {
    // The lambda captures this, so the RecordingWriter must outlive every writer it hands out. The
    // call is recorded before the mode is applied, so failed and throwing calls are counted too.
    return [this](std::string_view t, std::string_view f, std::string_view b, const fs::path& root) -> Status {
      calls.push_back({std::string(t), std::string(f), std::string(b), root});
      switch (mode) {
        case Mode::Ok: return {};
        case Mode::Fail: return Error{"database is locked"};
        case Mode::Throw: throw std::runtime_error("disk on fire");
        case Mode::ThrowOther: throw 42;
      }
      // Not reached for the four modes; it gives the non-void lambda a return on every path.
      return {};
    };
  }
};

// Matches only the shape of a local time with a numeric offset, such as "+00:00" or "-05:00"; it
// does not check the offset's value.
const std::regex kLocalStamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2})");

// ---- file format -----------------------------------------------------------

TEST_F(AlarmTest, EmptyListIsExactlyBrackets) {
  // No newline is written, and write_back puts exactly the same bytes on disk.
  EXPECT_EQ(serialize({}), "[]");
  write_back(file(), {});
  EXPECT_EQ(read_file(file()), "[]");
}

TEST_F(AlarmTest, LayoutAndEscapingAreExact) {
  const std::vector<AlarmEntry> entries{
      {1700000000, "water the plants"},
      {-5, "q\"b\\s\n\t\x01\x1f \x7f é ✓ /path"},
  };
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"epoch\": 1700000000,\n"
      "    \"message\": \"water the plants\"\n"
      "  },\n"
      "  {\n"
      "    \"epoch\": -5,\n"
      "    \"message\": \"q\\\"b\\\\s\\n\\t\\u0001\\u001f \x7f é ✓ /path\"\n"
      "  }\n"
      "]";
  EXPECT_EQ(serialize(entries), expected);
  write_back(file(), entries);
  EXPECT_EQ(read_file(file()), expected);
  EXPECT_EQ(parse(expected), entries);
}

TEST_F(AlarmTest, TextThatIsNotUtf8IsReplacedNotLost) {
  // Serializing never falls back to "[]" because of one bad message.
  const std::vector<AlarmEntry> entries{{1, "ok"}, {2, "bad \xff byte"}};
  // The lone 0xff byte comes back as U+FFFD (EF BF BD), and the entry before it is untouched.
  auto back = parse(serialize(entries));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], entries[0]);
  EXPECT_EQ(back[1].message, "bad \xEF\xBF\xBD byte");
}

TEST_F(AlarmTest, RoundTripKeepsOrderAndGivesModificationTime) {
  // Entries are out of order and one is repeated: the file keeps both as given, with no sorting
  // and no removal of duplicates.
  const std::vector<AlarmEntry> entries{{1700000100, "second"}, {1700000000, "first"}, {1700000000, "first"}};
  write_back(file(), entries);
  Loaded l = load_with_mtime(file());
  EXPECT_EQ(l.entries, entries);
  EXPECT_TRUE(l.mtime.has_value());
  // The write goes through a ".tmp" sibling that is renamed over the file, so none is left
  // afterwards.
  EXPECT_FALSE(fs::exists(fs::path(file().string() + ".tmp")));
}

TEST_F(AlarmTest, MissingFileHasNoEntriesAndNoTime) {
  Loaded l = load_with_mtime(file());
  EXPECT_TRUE(l.entries.empty());
  EXPECT_FALSE(l.mtime.has_value());
}

TEST_F(AlarmTest, MalformedFilesReadAsNoEntriesWithTime) {
  // Each text is unreadable as a whole: a top-level object, number or string, trailing text, a
  // byte-order mark, invalid UTF-8 inside a string, or an unclosed array. Each one yields no
  // entries, yet mtime is set because the file exists.
  const char* texts[] = {
      "{\"epoch\": 1, \"message\": \"x\"}",
      "not json",
      "",
      "42",
      "\"text\"",
      "[{\"epoch\": 1, \"message\": \"x\"}] trailing",
      "\xEF\xBB\xBF[{\"epoch\": 1, \"message\": \"x\"}]",
      "[{\"epoch\": 1, \"message\": \"\xff\"}]",
      "[{\"epoch\": 1, \"message\": \"x\"}",
  };
  for (const char* t : texts) {
    write_file(file(), t);
    Loaded l = load_with_mtime(file());
    EXPECT_TRUE(l.entries.empty()) << t;
    EXPECT_TRUE(l.mtime.has_value()) << t;
  }
  // A directory in the file's place cannot be read: no entries, with a time.
  fs::create_directories(home.root() / "work" / "dir.json");
  Loaded l = load_with_mtime(home.root() / "work" / "dir.json");
  EXPECT_TRUE(l.entries.empty());
  EXPECT_TRUE(l.mtime.has_value());
}

TEST_F(AlarmTest, BadElementsAreSkippedOthersKept) {
  // Only an object whose "epoch" is a JSON integer within int64 and whose "message" is a string
  // survives. Quoted, fractional, exponent, null and out-of-range epochs all fail;
  // 9223372036854775808 is one past int64's maximum.
  const std::string text = R"([
    {"epoch": "1700000000", "message": "epoch as text"},
    {"epoch": 1700000000.0, "message": "fraction"},
    {"epoch": 1.7e9, "message": "exponent"},
    {"message": "no epoch"},
    {"epoch": 1700000001},
    {"epoch": 1700000002, "message": 5},
    {"epoch": 9223372036854775808, "message": "too big"},
    {"epoch": 99999999999999999999999, "message": "far too big"},
    {"epoch": null, "message": "null"},
    [1700000003, "array"],
    "string",
    7,
    {"epoch": 1700000004, "message": "kept", "extra": true},
    {"epoch": 9223372036854775807, "message": "max"},
    {"epoch": -9223372036854775808, "message": "min"},
    {"message": "order of keys does not matter", "epoch": 12}
  ])";
  // Extra keys and the order of keys are ignored, and the survivors keep their input order.
  const std::vector<AlarmEntry> expected{
      {1700000004, "kept"},
      {std::numeric_limits<std::int64_t>::max(), "max"},
      {std::numeric_limits<std::int64_t>::min(), "min"},
      {12, "order of keys does not matter"},
  };
  EXPECT_EQ(parse(text), expected);
}

TEST_F(AlarmTest, FailedWriteLeavesOldFileAndReportsNothing) {
  const fs::path nowhere = home.root() / "missing-dir" / "a.json";
  // write_back swallows the failure, while write_entries returns it as a Status. Neither creates
  // the missing folder.
  write_back(nowhere, {{1, "x"}});  // no throw, nothing created
  EXPECT_FALSE(fs::exists(nowhere.parent_path()));
  EXPECT_FALSE(write_entries(nowhere, {{1, "x"}}).ok());

  // The rename cannot replace a directory: the old content stays.
  const fs::path dir_target = home.root() / "work" / "taken.json";
  fs::create_directories(dir_target / "inside");
  // The ".tmp" file can be written, but renaming it onto a non-empty directory fails. The
  // directory and its contents stay as they were.
  EXPECT_FALSE(write_entries(dir_target, {{1, "x"}}).ok());
  EXPECT_TRUE(fs::is_directory(dir_target / "inside"));
}

// ---- next due time -----------------------------------------------------------

TEST(NextPulseEpoch, EarliestStrictlyFuture) {
  const std::int64_t now = 1'800'000'000;
  // Only epochs greater than now count. Here now-10 is past, so the answer is the smaller of
  // now+500 and now+9999, which is now+500.
  EXPECT_EQ(next_pulse_epoch({{now - 10, "a"}, {now + 9999, "c"}, {now + 500, "b"}}, now), now + 500);
  EXPECT_EQ(next_pulse_epoch({{now - 10, "a"}, {now - 5, "b"}}, now), std::nullopt);
  // An entry at exactly now counts as due, not as a future pulse.
  EXPECT_EQ(next_pulse_epoch({{now, "due now is due"}}, now), std::nullopt);
  EXPECT_EQ(next_pulse_epoch({{now, "a"}, {now + 1, "b"}}, now), now + 1);
  EXPECT_EQ(next_pulse_epoch({}, now), std::nullopt);
  // With the clock.
  const std::int64_t real = now_secs();
  // The one-argument form reads the clock itself. Offsets of 500 s and more keep the answer the
  // same while the test runs.
  EXPECT_EQ(next_pulse_epoch({{real - 10, "a"}, {real + 500, "b"}, {real + 9999, "c"}}), real + 500);
}

// ---- firing ------------------------------------------------------------------

TEST_F(AlarmTest, FiresDueEntriesIntoTheRealSpool) {
  const std::int64_t now = now_secs();
  // With no writer given, the row goes into the real spool. The past entry fires and the future
  // one is returned in remaining.
  FireOutcome out = fire_expired_inline({{now - 60, "stretch"}, {now + 3600, "later"}}, "alice");
  EXPECT_EQ(out.fired, 1u);
  EXPECT_EQ(out.remaining, (std::vector<AlarmEntry>{{now + 3600, "later"}}));

  auto rows = spooled("alice");
  ASSERT_EQ(rows.size(), 1u);
  // The sender of a timed pulse is the target agent itself.
  EXPECT_EQ(rows[0].from_id, "alice");
  // The body has the form "TIMED PULSE (target=<scheduled local time>; fired=<firing local time>):
  // <message>".
  const std::regex text(R"(TIMED PULSE \(target=(\S+); fired=(\S+)\): stretch)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(rows[0].body, m, text)) << rows[0].body;
  EXPECT_TRUE(std::regex_match(m[1].str(), kLocalStamp)) << m[1];
  EXPECT_TRUE(std::regex_match(m[2].str(), kLocalStamp)) << m[2];
  // The spool's marker tells the hooks that something waits.
  EXPECT_TRUE(fs::exists(kivery::perch_dir("alice") / ".has-messages"));
  // The drained text names the agent itself as sender.
  auto drained = spool::drain_all("alice", kivery::kivery_dir());
  ASSERT_TRUE(drained.ok());
  ASSERT_EQ(drained->size(), 1u);
  // rfind with position 0 is a starts-with check on the drained text.
  EXPECT_EQ((*drained)[0].rfind("__REPLY_TO__:alice\nTIMED PULSE (target=", 0), 0u);
}

TEST_F(AlarmTest, AtAFixedNowOnlyWhatIsDueFiresNeverASecondEarly) {
  // TZ is restored right after the call and before the assertions, so a failed expectation cannot
  // leave UTC set for later tests.
  home.set_env("TZ", "UTC");
  tzset();
  const std::int64_t now = 1'900'000'000;  // 2030-03-17T17:46:40Z, a minute not yet full
  RecordingWriter rec;
  const std::vector<AlarmEntry> entries{
      {now - 3600, "hour ago"}, {now, "exactly now"}, {now + 1, "next second"},
      {now + 20, "same minute"}, {now + 59, "within a minute"}, {now + 86400, "tomorrow"}};
  // The fourth argument fixes now, so both the due test and the fired stamp use it instead of the
  // clock.
  FireOutcome out = fire_expired_inline(entries, "erin", rec.writer(), now);
  home.set_env("TZ", std::nullopt);
  tzset();
  EXPECT_EQ(out.fired, 2u);
  EXPECT_EQ(out.remaining, (std::vector<AlarmEntry>{{now + 1, "next second"},
                                                    {now + 20, "same minute"},
                                                    {now + 59, "within a minute"},
                                                    {now + 86400, "tomorrow"}}));
  ASSERT_EQ(rec.calls.size(), 2u);
  // The fired time is the given one, not the clock's.
  EXPECT_EQ(rec.calls[0].body,
            "TIMED PULSE (target=2030-03-17T16:46:40+00:00; fired=2030-03-17T17:46:40+00:00): hour ago");
  // For the entry due at exactly now, the target stamp equals the fired stamp.
  EXPECT_EQ(rec.calls[1].body,
            "TIMED PULSE (target=2030-03-17T17:46:40+00:00; fired=2030-03-17T17:46:40+00:00): exactly now");
}

TEST_F(AlarmTest, ScheduledTimeIsTheEntrysLocalTime) {
  home.set_env("TZ", "UTC");
  tzset();
  RecordingWriter rec;
  (void)fire_expired_inline({{1774798200, "m"}}, "bob", rec.writer());
  home.set_env("TZ", std::nullopt);
  tzset();
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].target, "bob");
  EXPECT_EQ(rec.calls[0].from, "bob");
  // The root passed to the writer is the real kivery folder under the temporary home.
  EXPECT_EQ(rec.calls[0].root, kivery::kivery_dir());
  // Only the target stamp is checked; the fired stamp follows the clock.
  EXPECT_EQ(rec.calls[0].body.rfind("TIMED PULSE (target=2026-03-29T15:30:00+00:00; fired=", 0), 0u);
}

// A spool that takes nothing (a full disk, a lock held too long) must not
// cost the alarm: it is reported and stays, in its place, to fire later.
TEST_F(AlarmTest, FailedSpoolWritesAreReportedAndTheAlarmStays) {
  const std::int64_t now = now_secs();
  const std::vector<AlarmEntry> entries{{now - 5, "one"}, {now + 7200, "later"}};
  struct Case {
    RecordingWriter::Mode mode;
    std::string line;
  };
  // A returned Error gives a [FIRE-ERROR] line with its message. A thrown std::exception gives
  // [FIRE-PANIC] with its text, and any other thrown value gives "unknown failure".
  const Case cases[] = {
      {RecordingWriter::Mode::Fail, "[FIRE-ERROR] spool write failed for carol: database is locked\n"},
      {RecordingWriter::Mode::Throw, "[FIRE-PANIC] carol: disk on fire\n"},
      {RecordingWriter::Mode::ThrowOther, "[FIRE-PANIC] carol: unknown failure\n"},
  };
  for (const auto& c : cases) {
    RecordingWriter rec;
    rec.mode = c.mode;
    CaptureStderr();
    FireOutcome out = fire_expired_inline(entries, "carol", rec.writer());
    EXPECT_EQ(GetCapturedStderr(), c.line);
    EXPECT_EQ(out.fired, 0u);
    EXPECT_EQ(out.failed, 1u);
    // The failed entry is counted in failed, not fired, and stays ahead of "later". remaining
    // therefore equals the input exactly.
    EXPECT_EQ(out.remaining, entries);
    // Once the spool takes it again, it fires.
    rec.mode = RecordingWriter::Mode::Ok;
    out = fire_expired_inline(out.remaining, "carol", rec.writer());
    EXPECT_EQ(out.fired, 1u);
    EXPECT_EQ(out.remaining, (std::vector<AlarmEntry>{{now + 7200, "later"}}));
    // One failed call and one successful call. The entry that is not due never reaches the writer.
    EXPECT_EQ(rec.calls.size(), 2u);
  }
}

// The poll's cache keeps a failed alarm in the file and tries again after a
// wait, not on every turn of the loop; then it fires once and leaves the file.
TEST_F(AlarmTest, TheCacheRetriesAFailedAlarmAfterAWait) {
  const std::int64_t now = now_secs();
  RecordingWriter rec;
  rec.mode = RecordingWriter::Mode::Fail;
  AlarmCache cache(file(), "lena", rec.writer());
  ASSERT_TRUE(add_entry(file(), {now - 1, "due"}).ok());
  ASSERT_TRUE(add_entry(file(), {now + 3600, "later"}).ok());
  // The first refresh loads the file with its due entry and its later entry.
  ASSERT_TRUE(cache.refresh());
  CaptureStderr();
  EXPECT_EQ(cache.drain(), 0u);
  // The second drain comes within the retry wait, so the writer is not called. The error line is
  // printed once and rec.calls stays at 1.
  EXPECT_EQ(cache.drain(), 0u);  // within the wait: not tried again
  EXPECT_EQ(GetCapturedStderr(), "[FIRE-ERROR] spool write failed for lena: database is locked\n");
  EXPECT_EQ(rec.calls.size(), 1u);
  // Both entries are still in the file: the failed alarm went back in.
  EXPECT_EQ(load_with_mtime(file()).entries.size(), 2u);

  rec.mode = RecordingWriter::Mode::Ok;
  // The test relies on the retry wait being shorter than this 1.1 s pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  (void)cache.refresh();
  EXPECT_EQ(cache.drain(), 1u);
  EXPECT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(load_with_mtime(file()).entries, (std::vector<AlarmEntry>{{now + 3600, "later"}}));
  // Nothing is due any more, so later drains make no writer calls.
  EXPECT_EQ(cache.drain(), 0u);
  EXPECT_EQ(rec.calls.size(), 2u);
}

// A due alarm leaves the file before it fires: when the file cannot be
// written, nothing fires, the alarm stays due, and that is said once.
TEST_F(AlarmTest, ADueAlarmThatCannotLeaveTheFileDoesNotFire) {
  const std::int64_t now = now_secs();
  const std::vector<AlarmEntry> entries{{now - 5, "due"}, {now + 7200, "later"}};
  write_back(file(), entries);
  // Every rewrite of the alarm file goes through this ".tmp" path, so a folder there makes every
  // rewrite fail.
  const fs::path tmp = file().string() + ".tmp";
  fs::create_directories(tmp / "x");  // a folder where the rewrite goes

  RecordingWriter rec;
  CaptureStderr();
  // Three drains in a row show that the failure is reported only once, not on every turn.
  for (int turn = 0; turn < 3; ++turn) {
    std::vector<AlarmEntry> cache = entries;
    drain_due_into_cache(cache, "kim", file(), rec.writer());
    EXPECT_EQ(cache, entries) << "it stays due";
  }
  const std::string err = GetCapturedStderr();
  // The due entry must leave the file before it fires. While the rewrite fails, the writer is
  // never called.
  EXPECT_TRUE(rec.calls.empty()) << "nothing fired";
  EXPECT_EQ(err.rfind("[FIRE-ERROR] 1 due alarm(s) for kim not fired: they cannot be taken out of the alarm file: ", 0),
            0u)
      << err;
  EXPECT_TRUE(err.ends_with("; they stay due\n")) << err;
  // Counting newlines proves there is a single line for all three turns.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "said once: " << err;
  EXPECT_EQ(load_with_mtime(file()).entries, entries);

  // With the folder gone, the next drain can rewrite the file, so it fires the alarm and keeps the
  // later one.
  fs::remove_all(tmp);
  std::vector<AlarmEntry> cache = entries;
  drain_due_into_cache(cache, "kim", file(), rec.writer());
  EXPECT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(load_with_mtime(file()).entries, (std::vector<AlarmEntry>{{now + 7200, "later"}}));
}

// The alarm left the file, then its spool write failed and it could not go
// back into the file either: the cache holds it and spools it at a later
// drain, once; the file never gets it back to fire again.
TEST_F(AlarmTest, AnAlarmOutOfTheFileButNotSpooledIsHeldUntilItIs) {
  const std::int64_t now = now_secs();
  ASSERT_TRUE(add_entry(file(), {now - 1, "due"}).ok());
  ASSERT_TRUE(add_entry(file(), {now + 3600, "later"}).ok());
  const fs::path tmp = file().string() + ".tmp";
  RecordingWriter rec;
  rec.mode = RecordingWriter::Mode::Fail;
  SpoolWriter failing = rec.writer();
  bool planted = false;
  // On its first call, which comes after the due alarm was rewritten out of the file, this writer
  // plants the ".tmp" folder and then fails. Putting the alarm back therefore fails too.
  SpoolWriter writer = [&](std::string_view t, std::string_view f, std::string_view b, const fs::path& root) {
    if (!planted) {
      fs::create_directories(tmp / "x");  // the file cannot take it back
      planted = true;
    }
    return failing(t, f, b, root);
  };
  AlarmCache cache(file(), "lena", writer);
  ASSERT_TRUE(cache.refresh());
  CaptureStderr();
  EXPECT_EQ(cache.drain(), 0u);
  const std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("[FIRE-ERROR] 1 alarm(s) for lena not spooled cannot go back into the alarm file: "),
            std::string::npos)
      << err;
  // The file holds only "later"; the due alarm now lives only in the cache.
  EXPECT_EQ(load_with_mtime(file()).entries, (std::vector<AlarmEntry>{{now + 3600, "later"}}));

  fs::remove_all(tmp);
  rec.mode = RecordingWriter::Mode::Ok;
  std::uint64_t fired = 0;
  // The held alarm is retried only after the wait, so the test keeps refreshing and draining for
  // up to 10 s.
  EXPECT_TRUE(kiv::test::wait_until([&] {
    (void)cache.refresh();
    fired += cache.drain();
    return fired > 0;
  }, std::chrono::seconds(10)));
  EXPECT_EQ(fired, 1u);
  // Two writer calls in total: the failed one and the one that succeeded. The alarm fired once.
  EXPECT_EQ(rec.calls.size(), 2u);
  EXPECT_NE(rec.calls.back().body.find("): due"), std::string::npos);
  (void)cache.refresh();
  EXPECT_EQ(cache.drain(), 0u);
  EXPECT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(load_with_mtime(file()).entries, (std::vector<AlarmEntry>{{now + 3600, "later"}}));
}

TEST_F(AlarmTest, EntryDueBefore1970IsDroppedAndTheRestStillFire) {
  RecordingWriter rec;
  const std::int64_t now = now_secs();
  CaptureStderr();
  // Epoch -1 lies before 1970. It is dropped with an error line and never reaches the writer, yet
  // it counts in fired: fired is 2 while the writer is called once.
  FireOutcome out = fire_expired_inline({{-1, "ancient"}, {now - 1, "fresh"}, {now + 60, "soon"}}, "dave",
                                        rec.writer());
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err, "[FIRE-ERROR] alarm for dave due at epoch -1 lies before 1970; dropped: ancient\n");
  EXPECT_EQ(out.fired, 2u);
  EXPECT_EQ(out.remaining, (std::vector<AlarmEntry>{{now + 60, "soon"}}));
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_NE(rec.calls[0].body.find("): fresh"), std::string::npos);
}

// Trace lines appear only when ZEM_TRACE is set. Without it the same drain prints nothing.
TEST_F(AlarmTest, TraceLinesOnlyWhenTracing) {
  const std::int64_t now = now_secs();
  const std::vector<AlarmEntry> entries{{now - 5, "say \"hi\"\n"}, {now + 7200, "later"}};
  {
    RecordingWriter rec;
    std::vector<AlarmEntry> cache = entries;
    write_back(file(), cache);
    CaptureStderr();
    drain_due_into_cache(cache, "erin", file(), rec.writer());
    EXPECT_EQ(GetCapturedStderr(), "");
  }
  {
    home.set_env("ZEM_TRACE", "1");
    RecordingWriter rec;
    std::vector<AlarmEntry> cache = entries;
    write_back(file(), cache);
    CaptureStderr();
    drain_due_into_cache(cache, "erin", file(), rec.writer());
    const std::string err = GetCapturedStderr();
    // The debug listing prints each message escaped, as "say \"hi\"\n". The [FIRE] line prints it
    // raw, so its own newline plus the line's newline leave a blank line.
    const std::regex expected(
        "\\[DRAIN-DEBUG\\] called with 2 entries\n"
        "\\[DRAIN-DEBUG\\] now_secs\\(\\)=\\d+, entries: \\[\\(" + std::to_string(now - 5) +
        ", \"say \\\\\"hi\\\\\"\\\\n\"\\), \\(" + std::to_string(now + 7200) + ", \"later\"\\)\\]\n"
        "\\[FIRE\\] epoch=" + std::to_string(now - 5) +
        " target=\\S+ message=say \"hi\"\n\n"
        "\\[FIRE\\] spooled to erin\n"
        "\\[DRAIN-DEBUG\\] fired=1, remaining=1\n");
    EXPECT_TRUE(std::regex_match(err, expected)) << err;

    CaptureStderr();
    std::vector<AlarmEntry> empty;
    drain_due_into_cache(empty, "erin", file(), rec.writer());
    // An empty cache returns before any file work, and under tracing it says so.
    EXPECT_EQ(GetCapturedStderr(),
              "[DRAIN-DEBUG] called with 0 entries\n[DRAIN-DEBUG] cache empty, returning early\n");
  }
}

// ---- draining the cache ------------------------------------------------------------

TEST_F(AlarmTest, DrainWithEmptyCacheTouchesNoFile) {
  std::vector<AlarmEntry> cache;
  // An empty cache returns at once: neither the alarm file nor its lock file is created.
  drain_due_into_cache(cache, "frank", file());
  EXPECT_TRUE(cache.empty());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(lock_path(file())));
}

TEST_F(AlarmTest, DrainFiresDueAndRewritesFileWithTheRest) {
  const std::int64_t now = now_secs();
  std::vector<AlarmEntry> cache{{now - 5, "due"}, {now + 7200, "future"}};
  write_back(file(), cache);
  // No writer is given, so the due entry goes into the real spool. The cache and the file both end
  // up with only the future entry.
  drain_due_into_cache(cache, "frank", file());
  const std::vector<AlarmEntry> rest{{now + 7200, "future"}};
  EXPECT_EQ(cache, rest);
  EXPECT_EQ(load_with_mtime(file()).entries, rest);
  ASSERT_EQ(spooled("frank").size(), 1u);

  // The last one fired leaves "[]".
  cache = {{now - 1, "last"}};
  write_back(file(), cache);
  drain_due_into_cache(cache, "frank", file());
  EXPECT_TRUE(cache.empty());
  // Firing the last entry leaves exactly "[]", not an empty or missing file.
  EXPECT_EQ(read_file(file()), "[]");
}

TEST_F(AlarmTest, DrainWithNothingDueWritesNothing) {
  const std::int64_t now = now_secs();
  // The file differs from the cache on purpose: an unwritten file keeps it.
  write_file(file(), "[ ]");
  std::vector<AlarmEntry> cache{{now + 600, "a"}, {now + 900, "b"}};
  const auto before = cache;
  // With nothing due there is no rewrite. "[ ]" staying byte for byte shows the file was not
  // written.
  drain_due_into_cache(cache, "gina", file());
  EXPECT_EQ(cache, before);
  EXPECT_EQ(read_file(file()), "[ ]");
  EXPECT_TRUE(spooled("gina").empty());
}

TEST_F(AlarmTest, DrainKeepsEntriesAddedAfterTheCacheWasLoaded) {
  const std::int64_t now = now_secs();
  std::vector<AlarmEntry> cache{{now - 5, "old due"}};
  write_back(file(), cache);
  // Another process adds two entries after the cache was taken.
  ASSERT_TRUE(add_entry(file(), {now + 3600, "added later"}).ok());
  ASSERT_TRUE(add_entry(file(), {now - 1, "added and due"}).ok());

  // The drain reads the file again under the lock instead of trusting the cache. It fires every
  // due entry the file holds, then replaces the cache with what remains. Rows follow the file's
  // order.
  drain_due_into_cache(cache, "hank", file());
  const std::vector<AlarmEntry> rest{{now + 3600, "added later"}};
  EXPECT_EQ(cache, rest);
  EXPECT_EQ(load_with_mtime(file()).entries, rest);
  auto rows = spooled("hank");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].body.find("): old due"), std::string::npos);
  EXPECT_NE(rows[1].body.find("): added and due"), std::string::npos);
}

TEST_F(AlarmTest, DrainDoesNotRefireWhatTheFileNoLongerHolds) {
  const std::int64_t now = now_secs();
  std::vector<AlarmEntry> stale{{now - 5, "once"}};
  write_back(file(), stale);
  std::vector<AlarmEntry> other = stale;
  drain_due_into_cache(other, "ivy", file());  // fires and rewrites
  // The stale cache still lists the fired entry, but the drain fires only what the file holds once
  // it has the lock. Here that is nothing, so the spool keeps one row.
  drain_due_into_cache(stale, "ivy", file());  // a stale cache finds nothing left
  EXPECT_TRUE(stale.empty());
  EXPECT_EQ(spooled("ivy").size(), 1u);
}

TEST_F(AlarmTest, ADrainNeverWaitsForTheLockAndFiresOnceItIsFree) {
  // Another process keeps the lock (stopped, or stuck on a full disk): the
  // loop's drain fires nothing, says nothing and leaves the file; the next
  // drain after the lock is free fires the alarm once.
  const std::int64_t now = now_secs();
  const std::vector<AlarmEntry> due{{now - 5, "due"}};
  write_back(file(), due);
  const std::string before = read_file(file());
  RecordingWriter rec;
  AlarmCache alarms(file(), "jill", rec.writer());
  ASSERT_TRUE(alarms.refresh());
  {
    // The lock on lock_path(file()) is held until the end of this block. Both kinds of drain
    // return at once without waiting: no writer call, no output, and neither the cache nor the
    // file changes.
    kiv::test::LockHolder holder(lock_path(file()));
    CaptureStderr();
    EXPECT_EQ(alarms.drain(), 0u);
    std::vector<AlarmEntry> cache = due;
    drain_due_into_cache(cache, "jill", file(), rec.writer());
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(cache, due);
    EXPECT_EQ(alarms.entries(), due);
    EXPECT_EQ(read_file(file()), before);
  }
  // The holder's scope has ended and the lock is free, so the same cache now fires the alarm once
  // and leaves "[]".
  EXPECT_EQ(alarms.drain(), 1u);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_NE(rec.calls[0].body.find("): due"), std::string::npos);
  EXPECT_TRUE(alarms.entries().empty());
  EXPECT_EQ(read_file(file()), "[]");
}

TEST_F(AlarmTest, AddEntryKeepsExistingEntriesAndRefusesUnreadableFile) {
  ASSERT_TRUE(add_entry(file(), {1, "a"}).ok());
  ASSERT_TRUE(add_entry(file(), {2, "b"}).ok());
  // add_entry appends after the entries already there, and the lock file it used stays on disk.
  EXPECT_EQ(load_with_mtime(file()).entries, (std::vector<AlarmEntry>{{1, "a"}, {2, "b"}}));
  EXPECT_TRUE(fs::exists(lock_path(file())));

  const fs::path dir = home.root() / "work" / "dir.json";
  fs::create_directories(dir);
  // A directory in the file's place cannot be read, and add_entry returns a failure for it.
  EXPECT_FALSE(add_entry(dir, {3, "c"}).ok());
}

TEST_F(AlarmTest, CacheReloadsOnlyWhenTheFileChanges) {
  const std::int64_t now = now_secs();
  RecordingWriter rec;
  AlarmCache cache(file(), "jack", rec.writer());
  // refresh returns true when it reloaded. The first call always does, even for a missing file;
  // after that it reloads only when the file changed.
  EXPECT_TRUE(cache.refresh());  // first look, even at a missing file
  EXPECT_FALSE(cache.refresh());
  EXPECT_TRUE(cache.entries().empty());

  ASSERT_TRUE(add_entry(file(), {now + 100, "a"}).ok());
  EXPECT_TRUE(cache.refresh());
  EXPECT_FALSE(cache.refresh());
  EXPECT_EQ(cache.next_due(), now + 100);

  // Two quick writes of the same size still differ (a new file each time).
  ASSERT_TRUE(add_entry(file(), {now - 1, "b"}).ok());
  EXPECT_TRUE(cache.refresh());
  EXPECT_EQ(cache.drain(), 1u);
  EXPECT_EQ(rec.calls.size(), 1u);
  // The drain's own rewrite counts as a change, so the next refresh reloads the file.
  EXPECT_TRUE(cache.refresh());  // reads back its own rewrite
  EXPECT_EQ(cache.entries(), (std::vector<AlarmEntry>{{now + 100, "a"}}));
  EXPECT_EQ(cache.drain(), 0u);
}

// Several processes add alarms while this one keeps firing: every entry ends
// up either fired exactly once or still in the file.
TEST_F(AlarmTest, ConcurrentAddsWhileFiringLoseNothing) {
  const std::int64_t now = now_secs();
  // Four child processes each add 40 entries, and the even-numbered half are due at once. The
  // checks below expect 80 to have fired exactly once and 80 to still be in the file, never fired.
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 40;
  // Make sure the directories exist before forking.
  (void)kivery::kivery_dir();

  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves by _exit, which skips the parent's exit handlers and test teardown. Its
    // status is 1 if any add failed.
    if (pid == 0) {
      int rc = 0;
      for (int i = 0; i < kPerWriter; ++i) {
        // Even ones are due at once, odd ones far in the future.
        const std::int64_t epoch = (i % 2 == 0) ? now - 1 : now + 86400;
        const std::string msg = "w" + std::to_string(w) + "-" + std::to_string(i);
        if (!add_entry(file(), {epoch, msg}).ok()) rc = 1;
      }
      _exit(rc);
    }
    children.push_back(pid);
  }

  AlarmCache cache(file(), "kate");
  auto all_done = [&] {
    for (auto it = children.begin(); it != children.end();) {
      int status = 0;
      // WNOHANG lets the loop keep refreshing and draining while the writers are still running.
      pid_t r = waitpid(*it, &status, WNOHANG);
      if (r == *it) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        it = children.erase(it);
      } else {
        ++it;
      }
    }
    return children.empty();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool done = false;
  while (!done) {
    done = all_done();
    cache.refresh();
    cache.drain();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "writers did not finish";
  }
  // One last round after every writer ended.
  cache.refresh();
  cache.drain();

  std::multiset<std::string> fired;
  for (const auto& row : spooled("kate")) {
    // A body ends with "): " and then the message. The messages have the form "w<n>-<i>" and
    // contain no "): ", so rfind finds where the message starts.
    const auto colon = row.body.rfind("): ");
    ASSERT_NE(colon, std::string::npos);
    fired.insert(row.body.substr(colon + 3));
  }
  std::multiset<std::string> waiting;
  for (const auto& e : load_with_mtime(file()).entries) waiting.insert(e.message);

  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      const std::string msg = "w" + std::to_string(w) + "-" + std::to_string(i);
      if (i % 2 == 0) {
        EXPECT_EQ(fired.count(msg), 1u) << msg;
        EXPECT_EQ(waiting.count(msg), 0u) << msg;
      } else {
        EXPECT_EQ(fired.count(msg), 0u) << msg;
        EXPECT_EQ(waiting.count(msg), 1u) << msg;
      }
    }
  }
  // Four writers times 40 entries, halved: 80 fired and 80 waiting.
  EXPECT_EQ(fired.size(), static_cast<std::size_t>(kWriters * kPerWriter / 2));
  EXPECT_EQ(waiting.size(), static_cast<std::size_t>(kWriters * kPerWriter / 2));
}

}  // namespace
}  // namespace kiv::alarm
