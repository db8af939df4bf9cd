// `list` over many perches: a perch with nothing waiting costs no database
// open once its spool has been quiet for a moment, and a message that waits
// is still counted, whoever wrote it and whether or not the `.has-messages`
// marker tells of it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/sqlite_db.hpp"
#include "kiv/list.hpp"
#include "support/perches.hpp"
#include "support/run.hpp"
#include "support/sqlite_opens.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Another program writing a spool through SQLite with its defaults: it
// writes no marker, and its last close folds the WAL into the database file
// and removes it.
void foreign_write(const fs::path& spool_file, const std::string& sql) {
  auto db = sqlite::Db::open(spool_file, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db.ok()) << db.error().message;
  sqlite3_busy_timeout(db->get(), 5000);
  auto s = db->exec(sql.c_str());
  ASSERT_TRUE(s.ok()) << sql << ": " << s.error().message;
}

class ListScale : public TempHomeTest {
 protected:
  CountedOpens counted;

  fs::path root() { return kivery::kivery_dir(); }

  void idle_perch(const std::string& id, bool with_spool = true) {
    write_perch(id, perch_record(id, "ended", PerchState::Working));
    if (!with_spool) return;
    // A spool whose message was taken long ago.
    ASSERT_TRUE(spool::spool_message(id, "owner", "done", root()).ok());
    ASSERT_TRUE(spool::drain_all(id, root()).ok());
  }

  struct Listing {
    std::map<std::string, std::uint64_t> waiting;
    int opens = 0;
  };
  Listing listing() {
    Listing l;
    const int before = counted.count();
    for (const auto& row : list::collect(false)) l.waiting[row.id] = row.waiting;
    l.opens = counted.count() - before;
    return l;
  }

  // Lists until a listing opens no database: the spools of idle perches
  // have settled once their files have not changed for a moment.
  Listing settled_listing() {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    Listing l = listing();
    while (l.opens > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      l = listing();
    }
    return l;
  }
};

TEST_F(ListScale, IdlePerchesCostNoDatabaseOpenOnceTheirSpoolsHaveSettled) {
  for (int i = 1; i <= 5; ++i) idle_perch("owner-w" + std::to_string(i));
  idle_perch("never-spooled", false);
  ASSERT_TRUE(spool::open_spool("empty-spool", root()).ok());
  write_perch("empty-spool", perch_record("empty-spool", "ended", PerchState::Listener));

  const Listing l = settled_listing();
  EXPECT_EQ(l.opens, 0) << "a listing of idle perches still opens their spools";
  EXPECT_EQ(l.waiting.size(), 7u);
  for (const auto& [id, n] : l.waiting) EXPECT_EQ(n, 0u) << id;
  EXPECT_FALSE(fs::exists(spool::spool_path("never-spooled", root())));
  // The next listing does the same.
  EXPECT_EQ(listing().opens, 0);
}

TEST_F(ListScale, MessagesWrittenAfterTheSpoolSettledAreCountedByAnyWriter) {
  struct Case {
    std::string id;
    const char* how;
    void (*write)(const std::string& id, const fs::path& spool_file);
    std::uint64_t waiting;
  };
  const std::vector<Case> cases = {
      {"by-kiv", "kiv spools one",
       [](const std::string& id, const fs::path&) {
         ASSERT_TRUE(spool::spool_message(id, "a", "one", kivery::kivery_dir()).ok());
       },
       1},
      {"deferred", "kiv spools one deferred and one ordinary",
       [](const std::string& id, const fs::path&) {
         ASSERT_TRUE(spool::spool_message_deferred(id, "a", "later", kivery::kivery_dir()).ok());
         ASSERT_TRUE(spool::spool_message(id, "a", "now", kivery::kivery_dir()).ok());
       },
       2},
      {"marker-gone", "kiv spools one, and its marker goes (a soft stop, a reader killed mid-pass)",
       [](const std::string& id, const fs::path&) {
         ASSERT_TRUE(spool::spool_message(id, "a", "one", kivery::kivery_dir()).ok());
         ASSERT_EQ(::unlink((kivery::perch_dir(id) / ".has-messages").c_str()), 0);
       },
       1},
      {"foreign-insert", "another program inserts a row",
       [](const std::string&, const fs::path& file) {
         foreign_write(file,
                       "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                       "VALUES ('c', 'from elsewhere', strftime('%s', 'now'), 0, 0)");
       },
       1},
      {"foreign-undeliver", "another program marks the delivered row undelivered again",
       [](const std::string&, const fs::path& file) {
         foreign_write(file, "UPDATE messages SET delivered = 0");
       },
       1},
      {"untouched", "nothing is written", [](const std::string&, const fs::path&) {}, 0},
  };
  for (const auto& c : cases) idle_perch(c.id);
  ASSERT_EQ(settled_listing().opens, 0);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    c.write(c.id, spool::spool_path(c.id, root()));
  }
  const Listing l = listing();
  for (const auto& c : cases) EXPECT_EQ(l.waiting.at(c.id), c.waiting) << c.how;
  // Once more, now that the counts are known: still counted.
  const Listing again = listing();
  for (const auto& c : cases) EXPECT_EQ(again.waiting.at(c.id), c.waiting) << c.how;
}

// A spool whose table lacks a column is refused by every reader until
// `doctor --fix` repairs it, but what waits in it still shows: counted by
// column name, as the repair reads it. A spool that cannot be counted at all
// shows "?", never 0.
TEST_F(ListScale, ASpoolWhoseTableLacksAColumnIsStillCountedOrMarkedUncounted) {
  struct Case {
    std::string id;
    // The table, then the rows ('a', 'one'), ('b', 'two') waiting and
    // ('c', 'old') delivered where the table can say so; none: a file that
    // is no database.
    const char* table;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"no-ttl",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT, body TEXT, "
       "created_at INTEGER, delivered INTEGER, deferred INTEGER)",
       "2 waiting"},
      {"no-id-no-created",
       "CREATE TABLE messages (from_id TEXT, body TEXT, ttl_seconds INTEGER, delivered INTEGER, "
       "deferred INTEGER)",
       "2 waiting"},
      {"no-delivered", "CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id TEXT, body TEXT)", "3 waiting"},
      {"no-body", "CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id TEXT, text TEXT, delivered INTEGER)",
       "? waiting"},
      {"no-database", nullptr, "? waiting"},
  };
  for (const auto& c : cases) {
    write_perch(c.id, perch_record(c.id, "ended", PerchState::Listener));
    const fs::path file = spool::spool_path(c.id, root());
    if (c.table == nullptr) {
      write_file(file, std::string(8192, 'x'));
      continue;
    }
    auto db = sqlite::Db::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec(c.table).ok()) << c.table;
    const std::string table = c.table;
    const std::string text = table.find(" body ") != std::string::npos ? "body" : "text";
    const bool has_delivered = table.find("delivered") != std::string::npos;
    for (const char* row : {"'a', 'one', 0", "'b', 'two', 0", "'c', 'old', 1"}) {
      std::string values = row;
      if (!has_delivered) values.erase(values.rfind(','));
      const std::string sql = "INSERT INTO messages (from_id, " + text + (has_delivered ? ", delivered" : "") +
                              ") VALUES (" + values + ")";
      ASSERT_TRUE(db->exec(sql.c_str()).ok()) << sql;
    }
  }

  const std::string shown = list::render(list::collect(false));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto at = shown.find(c.id + "  ");
    ASSERT_NE(at, std::string::npos) << shown;
    const std::string line = shown.substr(at, shown.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(std::string("  ") + c.shown)) << line;
  }
}

// A perch folder that kiv refuses is left out of the list, and the list says
// so on standard error, naming it and why; the others are listed as ever.
TEST_F(ListScale, PerchFoldersKivRefusesAreSkippedOutLoud) {
  const auto folders = make_refused_perches(home.root() / "elsewhere");
  const RunResult r = run_kiv({"list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::string> warnings;  // by id, as the list is sorted
  for (const auto& f : folders) {
    SCOPED_TRACE(f.id);
    EXPECT_EQ(r.out.find(f.id + "  ") != std::string::npos, !f.refusal) << r.out;
    if (f.refusal) warnings[f.id] = "WARNING: skipping perch " + f.id + ": " + *f.refusal + "\n";
  }
  EXPECT_GE(warnings.size(), 2u);
  std::string expected;
  for (const auto& [id, line] : warnings) expected += line;
  EXPECT_EQ(r.err, expected);
}

}  // namespace
}  // namespace kiv::test
