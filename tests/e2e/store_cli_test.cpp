// The spool and registry files that kiv leaves behind, shared with the
// sqlite3 command-line program running the stated set-up and statements:
// each reads what the other wrote, and kiv keeps both files in WAL mode with
// their -wal and -shm files in place.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "support/child.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

class StoreCli : public TempHomeTest {
 protected:
  fs::path kivery() const { return home.zem_home() / "kivery"; }

  // Runs `sql` through the sqlite3 program on `file`, after the set-up every
  // opener runs; its output in the program's default list form.
  std::string sqlite3(const fs::path& file, const std::string& setup, const std::string& sql) {
    RunOptions opts;
    // The pragmas print their new values; only the statements' rows count.
    opts.input = ".output /dev/null\n" + setup + ";\n.output stdout\n" + sql + ";\n";
    const auto r = run_program("sqlite3", {"-batch", "-bail", file.string()}, opts);
    EXPECT_EQ(r.exit_code, 0) << "sqlite3 " << file << ": " << r.err;
    return r.out;
  }

  static std::string spool_setup() {
    return "PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000; " + std::string(spool::kCreateTable);
  }
  static std::string registry_setup() {
    return "PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000; " +
           std::string(registry::kCreateTable);
  }
};

TEST_F(StoreCli, ASpoolKivWroteIsReadAndExtendedByTheSqlite3Program) {
  ASSERT_EQ(run_kiv({"send", "p", "a"}, {.input = "first\n"}).exit_code, 0);
  const fs::path spool_file = spool::spool_path("p", kivery());
  ASSERT_TRUE(fs::exists(spool_file.string() + "-wal"));
  ASSERT_TRUE(fs::exists(spool_file.string() + "-shm"));

  EXPECT_EQ(sqlite3(spool_file, spool_setup(),
                    "SELECT from_id, body, delivered, deferred FROM messages ORDER BY id"),
            "a|first|0|0\n");
  sqlite3(spool_file, spool_setup(),
          "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
          "VALUES ('c', 'from the command line', strftime('%s', 'now'), 0, 0)");

  // The poll takes both, in order, and marks both delivered.
  const auto first = run_kiv({"poll", "p", "--once"});
  const auto second = run_kiv({"poll", "p", "--once"});
  EXPECT_EQ(first.out, "<EVENT type=\"msg\" from=\"a\">first</EVENT>\n") << first.err;
  EXPECT_EQ(second.out, "<EVENT type=\"msg\" from=\"c\">from the command line</EVENT>\n")
      << second.err;
  EXPECT_EQ(sqlite3(spool_file, spool_setup(), "SELECT COUNT(*) FROM messages WHERE delivered = 0"),
            "0\n");
  EXPECT_EQ(sqlite3(spool_file, spool_setup(), "PRAGMA journal_mode"), "wal\n");
}

TEST_F(StoreCli, ARowTheSqlite3ProgramAddsToASpoolThatListSawQuietIsCounted) {
  ASSERT_EQ(run_kiv({"send", "p", "a"}, {.input = "first\n"}).exit_code, 0);
  ASSERT_EQ(run_kiv({"poll", "p", "--once"}).exit_code, 0);
  // Listings until one has found the spool quiet long enough to say so
  // beside it; from then on a listing opens it no more.
  const fs::path spool_file = spool::spool_path("p", kivery());
  const fs::path stamp = spool::quiet_stamp_path("p", kivery());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!fs::exists(stamp) && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(run_kiv({"list"}).exit_code, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(fs::exists(stamp));
  EXPECT_NE(run_kiv({"list"}).out.find("0 waiting"), std::string::npos);

  sqlite3(spool_file, spool_setup(),
          "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
          "VALUES ('c', 'from the command line', strftime('%s', 'now'), 0, 0)");
  const auto listed = run_kiv({"list"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("1 waiting"), std::string::npos) << listed.out;
}

TEST_F(StoreCli, ARegistryRowTheSqlite3ProgramWroteIsFollowedAndCleared) {
  fs::create_directories(kivery());
  const fs::path registry_file = kivery() / ".registry";
  // A listener row whose process is gone: a send must not follow it, and
  // must remove it.
  sqlite3(registry_file, registry_setup(),
          "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES ('q', '127.0.0.1:9', " +
              std::to_string(dead_pid()) + ", '2026-01-01 00:00:00 PST')");
  const auto sent = run_kiv({"send", "q", "a"}, {.input = "waits\n"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.out, "SPOOLED:q\n");
  EXPECT_EQ(sqlite3(registry_file, registry_setup(), "SELECT COUNT(*) FROM agents WHERE id = 'q'"),
            "0\n");
  EXPECT_EQ(sqlite3(spool::spool_path("q", kivery()), spool_setup(),
                    "SELECT from_id, body FROM messages WHERE delivered = 0"),
            "a|waits\n");
}

// A spool whose table the sqlite3 program made again with every column but
// an id that is not the row id, holding rows whose id is no integer: the
// poll hands out the others and sets these aside, `list` stops counting
// them, and `doctor` reports them until `doctor --fix` exports them.
TEST_F(StoreCli, RowsWhoseIdIsNoIntegerAreSetAsideAndWaitNoLonger) {
  ASSERT_EQ(run_kiv({"send", "p"}, {.input = "first\n"}).exit_code, 0);
  const fs::path spool_file = spool::spool_path("p", kivery());
  sqlite3(spool_file, "PRAGMA busy_timeout = 5000",
          "DROP TABLE messages; CREATE TABLE messages (id, from_id TEXT NOT NULL, body TEXT NOT NULL, "
          "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL "
          "DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0); "
          "INSERT INTO messages (id, from_id, body, created_at) VALUES (NULL, '', 'no id', 1), "
          "(1.5, '', 'half', 1), (7, 'a', 'fine', 1), ('x', '', 'text', 1)");

  auto poll = start_kiv({"poll", "p"});
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"a\">fine</EVENT>");
  std::string listed;
  EXPECT_TRUE(wait_until([&] {
    listed = run_kiv({"list"}).out;
    return listed.starts_with("p ") && listed.ends_with(" 0 waiting\n");
  })) << listed;
  poll->send_signal(SIGTERM);
  EXPECT_EQ(poll->wait_exit(), 0);

  const std::string found = "spool of p holds 3 message(s) that cannot be read (ids 1, 2, 4; Invalid column type "
                            "Null at index: 0, name: id)";
  const auto doctor = run_kiv({"doctor"});
  EXPECT_NE(doctor.out.find("PROBLEM: " + found + "; `kiv doctor --fix` exports them\n"), std::string::npos)
      << doctor.out;
  const auto fixed = run_kiv({"doctor", "--fix"});
  EXPECT_NE(fixed.out.find("FIXED: spool of p held 3 message(s)"), std::string::npos) << fixed.out;
  EXPECT_EQ(read_file(kivery() / "p" / "set-aside" / "4.txt"), "text");
  EXPECT_NE(run_kiv({"doctor"}).out.find("OK: spools: 1 checked, all pass\n"), std::string::npos);
}

}  // namespace
}  // namespace kiv::test
