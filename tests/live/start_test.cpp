#include "live/start.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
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
    fs::remove_all(home.root() / "logs");
    if (c.source_text) write_file(source, *c.source_text);
    if (c.target_before) write_file(dest / "old.log", *c.target_before);

    relocate_log_file(source, dest, "old.log");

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

TEST_F(RelocateLog, AFailedCopyKeepsTheSource) {
  write_file(source, "precious\n");
  // The destination "directory" is a file: it cannot be created and the copy fails.
  write_file(home.root() / "blocker", "x");
  relocate_log_file(source, home.root() / "blocker" / "sub", "old.log");
  EXPECT_EQ(read_file(source), "precious\n");
  // A target name that is a directory cannot be replaced either.
  fs::create_directories(dest / "old.log");
  relocate_log_file(source, dest, "old.log");
  EXPECT_EQ(read_file(source), "precious\n");
  EXPECT_TRUE(fs::is_directory(dest / "old.log"));
}

// Local time taken in a fixed zone for the duration of a test.
class FixedZone : public test::TempHomeTest {
 protected:
  FixedZone() {
    home.set_env("TZ", "UTC");
    tzset();
  }
  ~FixedZone() override { tzset(); }
};

TEST_F(FixedZone, SessionNameHasTheHourWithoutLeadingZero) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "alice-psyche-0-00-00"},                      // 1970-01-01 00:00:00
      {3 * 3600 + 14 * 60 + 30, "alice-psyche-3-14-30"},  // 03:14:30
      {86400 + 23 * 3600 + 5 * 60 + 9, "alice-psyche-23-05-09"},
  };
  for (const auto& [epoch, expected] : cases) EXPECT_EQ(session_name_at("alice", epoch), expected) << epoch;
}

TEST_F(FixedZone, ArchivedLogNameIsAFileNameSafeUtcStamp) {
  // 2026-12-14 18:00:53 UTC
  EXPECT_EQ(archived_log_name("bob-2", 1797271253), "psyche-bob-2-20261214T180053Z.log");
}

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

TEST(RenderRows, EmptyTableSaysSo) {
  EXPECT_EQ(render_rows({}, false), "No live agents.\n");
  EXPECT_EQ(render_rows({}, true), "No live agents.\n");
}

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
