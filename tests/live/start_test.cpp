/*
 * Checks the start module's helpers. relocate_log_file moves a psyche log into an archive
 * directory. session_name_at and archived_log_name build names from epoch seconds. started_line
 * and listen_line give the one-line start texts, and render_rows draws the agents table. The
 * RelocateLog fixture fixes one source log and one deep destination under the temp home. FixedZone
 * sets TZ to UTC and calls tzset so that names built from local time are predictable.
 */
#include "live/start.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <ctime>
#include <optional>
#include <string>

#include "support/temp_home.hpp"

namespace kiv::live::start {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class RelocateLog : public test::TempHomeTest {
 protected:
  fs::path source = home.root() / "logs" / "psyche-alice.log";
  fs::path dest = home.root() / "logs" / "archive" / "deep";
};

// A missing or empty source is reported as ok but creates nothing. Otherwise the destination
// directories are created, the bytes move unchanged (NUL, CR and 0xff included) and replace any
// old target, and the source remains as an empty file.
TEST_F(RelocateLog, MovesTheContentOrLeavesEverythingAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> source_text;  // none: no source file
    std::optional<std::string> target_before;  // an existing target file
    bool copied;
  };
  const Case cases[] = {
      {"missing source", std::nullopt, std::nullopt, false},
      {"empty source", "", std::nullopt, false},
      {"two lines into a new directory", "first line\nsecond line\n", std::nullopt, true},
      {"existing target replaced", "new\n", "old content that is longer\n", true},
      {"bytes kept as they are", std::string("a\0b\r\n\xff", 6), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole logs tree is removed so each case starts without the destination directories.
    fs::remove_all(home.root() / "logs");
    if (c.source_text) write_file(source, *c.source_text);
    if (c.target_before) write_file(dest / "old.log", *c.target_before);

    EXPECT_TRUE(relocate_log_file(source, dest, "old.log").ok());

    if (c.copied) {
      EXPECT_EQ(read_file(dest / "old.log"), *c.source_text);
      ASSERT_TRUE(fs::exists(source));
      EXPECT_EQ(fs::file_size(source), 0u);
    } else {
      EXPECT_FALSE(fs::exists(dest)) << "nothing may be created";
      EXPECT_EQ(fs::exists(source), c.source_text.has_value());
      if (c.source_text) {
        EXPECT_EQ(read_file(source), *c.source_text);
      }
    }
  }
}

// A failure's message starts with the path that could not be made or replaced, followed by ": ",
// and the source keeps its content. A FIFO at the source is refused and left in place, and no
// target is created.
TEST_F(RelocateLog, AFailureIsToldAndKeepsTheSource) {
  write_file(source, "precious\n");
  struct Case {
    const char* what;
    fs::path dir;
    std::function<void()> make;
    std::string says;  // the failure's message begins with it
  };
  const Case cases[] = {
      // The destination "directory" is a file: it cannot be created.
      {"a file in the way of the directory", home.root() / "blocker" / "sub",
       [&] { write_file(home.root() / "blocker", "x"); }, (home.root() / "blocker" / "sub").string() + ": "},
      // A target name that is a directory cannot be replaced either.
      {"a directory at the target", dest, [&] { fs::create_directories(dest / "old.log"); },
       (dest / "old.log").string() + ": "},
  };
  for (const auto& c : cases) {
    c.make();
    const auto st = relocate_log_file(source, c.dir, "old.log");
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_TRUE(st.error().message.starts_with(c.says)) << c.what << ": " << st.error().message;
    EXPECT_EQ(read_file(source), "precious\n") << c.what;
  }
  // The directory that blocked the target is left as it was.
  EXPECT_TRUE(fs::is_directory(dest / "old.log"));
  // Something that is no log where the log belongs is left alone, and told.
  fs::remove(source);
  ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
  const auto fifo = relocate_log_file(source, dest, "fifo.log");
  EXPECT_FALSE(fifo.ok());
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(source)));
  EXPECT_FALSE(fs::exists(dest / "fifo.log"));
}

TEST_F(RelocateLog, TheLogIsMovedNotCopied) {
  write_file(source, "a line\n");
  struct stat before {};
  ASSERT_EQ(::stat(source.c_str(), &before), 0);
  ASSERT_TRUE(relocate_log_file(source, dest, "old.log").ok());
  struct stat moved {};
  ASSERT_EQ(::stat((dest / "old.log").c_str(), &moved), 0);
  // The same inode before and after shows the file was renamed, not copied.
  EXPECT_EQ(moved.st_ino, before.st_ino);
  EXPECT_EQ(read_file(dest / "old.log"), "a line\n");
  // symlink_status confirms that the new source is a plain empty file, not a link.
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(source)));
  EXPECT_EQ(fs::file_size(source), 0u);
}

// Local time taken in a fixed zone for the duration of a test.
class FixedZone : public test::TempHomeTest {
 protected:
  FixedZone() {
    home.set_env("TZ", "UTC");
    // tzset rereads TZ so local-time conversions use UTC. The destructor calls it again so later
    // code rereads whatever TZ holds then.
    tzset();
  }
  ~FixedZone() override { tzset(); }
};

// The hour has no leading zero, while minutes and seconds always have two digits, and the day is
// not part of the name. For example, 86400 + 23·3600 + 5·60 + 9 falls on the second day at
// 23:05:09 and gives "23-05-09".
TEST_F(FixedZone, SessionNameHasTheHourWithoutLeadingZero) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "alice-psyche-0-00-00"},                      // 1970-01-01 00:00:00
      {3 * 3600 + 14 * 60 + 30, "alice-psyche-3-14-30"},  // 03:14:30
      {86400 + 23 * 3600 + 5 * 60 + 9, "alice-psyche-23-05-09"},
  };
  for (const auto& [epoch, expected] : cases) EXPECT_EQ(session_name_at("alice", epoch), expected) << epoch;
}

// The name is "psyche-", the agent id, a compact UTC stamp ending in Z, and ".log". It contains no
// colons, so it is safe as a file name.
TEST_F(FixedZone, ArchivedLogNameIsAFileNameSafeUtcStamp) {
  // 2026-12-14 18:00:53 UTC
  EXPECT_EQ(archived_log_name("bob-2", 1797271253), "psyche-bob-2-20261214T180053Z.log");
}

// started_line puts the tag before the id, then the wrapper pid and period in seconds. listen_line
// adds --live only when its flag is true.
TEST(StartLines, OutcomeAndListenLines) {
  StartOutcome o;
  o.id = "alice";
  o.wrapper_pid = 4321;
  o.period = 90;
  o.exe = "/opt/kiv/bin/kiv";
  EXPECT_EQ(started_line("LIVE_STARTED", o), "LIVE_STARTED:alice (psyche wrapper pid 4321, period 90s)");
  EXPECT_EQ(started_line("LIVE_REVIVED", o), "LIVE_REVIVED:alice (psyche wrapper pid 4321, period 90s)");
  EXPECT_EQ(listen_line(o.exe, "alice", true),
            "Listen (Monitor tool, persistent): /opt/kiv/bin/kiv poll alice listen --live");
  EXPECT_EQ(listen_line(o.exe, "bob", false), "Listen (Monitor tool, persistent): /opt/kiv/bin/kiv poll bob listen");
}

// An empty table gives the same sentence in either layout.
TEST(RenderRows, EmptyTableSaysSo) {
  EXPECT_EQ(render_rows({}, false), "No live agents.\n");
  EXPECT_EQ(render_rows({}, true), "No live agents.\n");
}

// Each column is as wide as its widest cell plus two spaces. For example, "alice" makes ID 7 wide,
// and "98765 (dead)" makes WRAPPER 14. A wrapper that is not alive shows "(dead)", and a missing
// gen or start time shows "-". The psyche layout uses other headers, with ONLINE taken from
// psyche_online, and shows "-" when there is no wrapper pid.
TEST(RenderRows, ColumnsAreAlignedToTheWidestCell) {
  AgentRow a;
  a.perch_id = "alice";
  a.self_id = "alice";
  a.self_online = true;
  a.psyche_online = false;
  a.wrapper_pid = 123;
  a.wrapper_alive = true;
  a.gen = 4;
  a.last_started = "2026-12-14T18:00:53Z";
  AgentRow b;
  b.perch_id = "bo";
  b.self_id = "bo";
  b.wrapper_pid = 98765;
  EXPECT_EQ(render_rows({a, b}, false),
            "ID     SELF     PSYCHE   WRAPPER       GEN  LAST_STARTED\n"
            "alice  online   offline  123 (alive)   4    2026-12-14T18:00:53Z\n"
            "bo     offline  offline  98765 (dead)  -    -\n");
  AgentRow p = a;
  p.perch_id = "alice-psyche";
  p.psyche_online = true;
  p.wrapper_pid.reset();
  EXPECT_EQ(render_rows({p}, true),
            "PSYCHE        SELF   ONLINE  WRAPPER  GEN  LAST_STARTED\n"
            "alice-psyche  alice  online  -        4    2026-12-14T18:00:53Z\n");
}

}  // namespace
}  // namespace kiv::live::start
