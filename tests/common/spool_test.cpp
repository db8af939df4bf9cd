#include "common/spool.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/kivery.hpp"
#include "common/time.hpp"
#include "support/child.hpp"
#include "support/run.hpp"
#include "support/sqlite_opens.hpp"
#include "support/temp_home.hpp"

namespace kiv::spool {
namespace {

using kiv::test::fatal_message;

using test::TempHomeTest;

constexpr int kRw = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// Direct access to a spool file, for looking at and arranging rows.
struct Raw {
  sqlite::Db db;
  explicit Raw(const fs::path& file) {
    auto r = sqlite::Db::open(file, kRw);
    EXPECT_TRUE(r.ok()) << r.error().message;
    db = std::move(r.value());
    sqlite3_busy_timeout(db.get(), 5000);
  }
  void exec(const std::string& sql) {
    auto s = db.exec(sql.c_str());
    ASSERT_TRUE(s.ok()) << sql << ": " << s.error().message;
  }
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.ok()) << sql;
    if (!st) return out;
    while (st->step() == sqlite::Stmt::Step::Row) {
      std::vector<std::string> row;
      for (int i = 0; i < st->column_count(); ++i) {
        row.emplace_back(st->column_raw(i));
      }
      out.push_back(std::move(row));
    }
    return out;
  }
  std::string delivered_column() {
    std::string s;
    for (auto& r : rows("SELECT delivered FROM messages ORDER BY id")) s += r[0];
    return s;
  }
};

class SpoolTest : public TempHomeTest {
 protected:
  fs::path root() { return kivery::kivery_dir(); }
  fs::path db_file(const std::string& perch = "p") { return spool_path(perch, root()); }
  // Perch "p" anew, with a spool file made by `sql` alone.
  void spool_made_by_hand(const std::vector<std::string>& sql) {
    fs::remove_all(root() / "p");
    fs::create_directories(root() / "p");
    Raw raw(db_file());
    for (const auto& statement : sql) raw.exec(statement);
  }
  void store(const std::string& from, const std::string& body, bool deferred = false,
             const std::string& perch = "p") {
    auto s = deferred ? spool_message_deferred(perch, from, body, root())
                      : spool_message(perch, from, body, root());
    ASSERT_TRUE(s.ok()) << s.error().message;
  }
  std::vector<SpoolEntry> peek(const std::string& perch = "p") {
    auto r = peek_all(perch, root());
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r ? r.value() : std::vector<SpoolEntry>{};
  }
  // The bodies peek_all() hands back, in its order.
  std::vector<std::string> peek_bodies() {
    std::vector<std::string> bodies;
    for (auto& e : peek()) bodies.push_back(e.body);
    return bodies;
  }
  std::uint64_t count(bool non_deferred = false) {
    auto r = non_deferred ? pending_count_non_deferred("p", root()) : pending_count("p", root());
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r ? r.value() : 0;
  }
};

TEST_F(SpoolTest, CreationStatementIsTheStoredSchema) {
  EXPECT_EQ(kCreateTable.size(), 355u);
  EXPECT_EQ(count(), 0u);  // first operation creates directory, file and table
  ASSERT_TRUE(fs::exists(db_file()));
  Raw raw(db_file());
  auto sql = raw.rows("SELECT sql FROM sqlite_master WHERE name = 'messages'");
  ASSERT_EQ(sql.size(), 1u);
  // SQLite stores the statement without "IF NOT EXISTS".
  std::string expected(kCreateTable);
  expected.replace(0, std::string("CREATE TABLE IF NOT EXISTS").size(), "CREATE TABLE");
  EXPECT_EQ(sql[0][0], expected);
  EXPECT_EQ(raw.rows("PRAGMA journal_mode")[0][0], "wal");
  // No index besides the primary key.
  EXPECT_TRUE(raw.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")
                  .empty());
}

TEST_F(SpoolTest, StoresRowsWithTheirFlagsAndTime) {
  std::int64_t before = time::now_epoch();
  store("a", "one");
  store("b", "two", /*deferred=*/true);
  std::int64_t after = time::now_epoch();

  Raw raw(db_file());
  auto rows = raw.rows(
      "SELECT id, from_id, body, created_at, ttl_seconds, delivered, deferred FROM messages "
      "ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "1");
  EXPECT_EQ(rows[1][0], "2");
  EXPECT_EQ(rows[0][6], "0");
  EXPECT_EQ(rows[1][6], "1");
  for (auto& r : rows) {
    EXPECT_GE(std::stoll(r[3]), before);
    EXPECT_LE(std::stoll(r[3]), after);
    EXPECT_EQ(r[4], "0");
    EXPECT_EQ(r[5], "0");
  }
  EXPECT_TRUE(fs::exists(kivery::kivery_dir() / "p" / ".has-messages"));
}

TEST_F(SpoolTest, PeekIsOrderedAndConsumesNothing) {
  store("a", "first");
  store("", "second", /*deferred=*/true);
  auto one = peek();
  auto two = peek();
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one, two);
  EXPECT_LT(one[0].id, one[1].id);
  EXPECT_EQ(one[0].from_id, "a");
  EXPECT_EQ(one[0].body, "first");
  EXPECT_EQ(one[1].from_id, "");
  EXPECT_EQ(one[1].body, "second");
  EXPECT_EQ(count(), 2u);

  auto non_deferred = peek_non_deferred("p", root());
  ASSERT_TRUE(non_deferred.ok());
  ASSERT_EQ(non_deferred->size(), 1u);
  EXPECT_EQ((*non_deferred)[0].body, "first");
}

std::vector<std::string> bodies(const std::vector<SpoolEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.body);
  return out;
}

TEST_F(SpoolTest, HeldReaderPagesThroughNonDeferredRowsAndMarksThem) {
  for (const char* body : {"a", "b", "c", "d", "e"}) store("", body);
  store("", "later", /*deferred=*/true);
  Reader reader("p", root());
  auto first = reader.peek_non_deferred(std::numeric_limits<std::int64_t>::min(), 2, true);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(bodies(*first), (std::vector<std::string>{"a", "b"}));
  auto second = reader.peek_non_deferred(first->back().id, 10, false);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(bodies(*second), (std::vector<std::string>{"c", "d", "e"}));

  const std::vector<std::int64_t> ids{(*first)[0].id, (*second)[1].id};
  ASSERT_TRUE(reader.mark_delivered(ids).ok());
  // The marks are committed: a separate connection sees them.
  EXPECT_EQ(bodies(peek()), (std::vector<std::string>{"b", "c", "e", "later"}));
  auto left = reader.pending_count();
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, 4u);
  EXPECT_EQ(bodies(*reader.peek_non_deferred(std::numeric_limits<std::int64_t>::min(), 10, false)),
            (std::vector<std::string>{"b", "c", "e"}));
}

TEST_F(SpoolTest, HeldReaderPurgesExpiredRowsOnlyWhenAsked) {
  store("", "fresh");
  {
    Raw raw(db_file());
    raw.exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('', 'old', 1, 5)");
  }
  Reader reader("p", root());
  const auto min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(bodies(*reader.peek_non_deferred(min, 10, false)), (std::vector<std::string>{"fresh", "old"}));
  EXPECT_EQ(bodies(*reader.peek_non_deferred(min, 10, true)), (std::vector<std::string>{"fresh"}));
  EXPECT_EQ(Raw(db_file()).rows("SELECT body FROM messages").size(), 1u);
}

TEST_F(SpoolTest, HeldReaderFollowsASpoolFileReplacedOrRemoved) {
  store("", "in the old file");
  Reader reader("p", root());
  const auto min = std::numeric_limits<std::int64_t>::min();
  ASSERT_EQ(bodies(*reader.peek_non_deferred(min, 10, true)), (std::vector<std::string>{"in the old file"}));

  // Another spool put in its place (as a repair does).
  store("", "in the new file", false, "q");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path from = db_file("q"), to = db_file("p");
    from += suffix;
    to += suffix;
    std::error_code ec;
    fs::rename(from, to, ec);
    ASSERT_TRUE(!ec || std::string(suffix) != "") << ec.message();
  }
  EXPECT_EQ(bodies(*reader.peek_non_deferred(min, 10, true)), (std::vector<std::string>{"in the new file"}));

  // The perch's files removed: a fresh, empty spool, and stores land in it.
  fs::remove_all(root() / "p");
  EXPECT_TRUE(reader.peek_non_deferred(min, 10, true)->empty());
  store("", "after the removal");
  EXPECT_EQ(bodies(*reader.peek_non_deferred(min, 10, true)), (std::vector<std::string>{"after the removal"}));
  auto left = reader.pending_count();
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, 1u);
}

TEST_F(SpoolTest, DrainedTextForms) {
  struct Case {
    std::string from, body, text;
  } cases[] = {
      {"agent-a", "hi", "__REPLY_TO__:agent-a\nhi"},
      {"", "hi", "hi"},
      {" ", "hi", "__REPLY_TO__: \nhi"},
      {"x", "", "__REPLY_TO__:x\n"},
      {"", "line\n", "line\n"},
      {"ü", "multi\nline", "__REPLY_TO__:ü\nmulti\nline"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drained_text(c.from, c.body), c.text);
    store(c.from, c.body);
    auto r = drain_one("p", root());
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, c.text);
  }
}

TEST_F(SpoolTest, DrainAllTakesEverythingOnceAndKeepsRows) {
  store("", "deferred first", /*deferred=*/true);
  store("s", "ordinary");
  auto r = drain_all("p", root());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), (std::vector<std::string>{"deferred first", "__REPLY_TO__:s\nordinary"}));
  Raw raw(db_file());
  EXPECT_EQ(raw.delivered_column(), "11");
  auto again = drain_all("p", root());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(count(), 0u);
}

TEST_F(SpoolTest, DrainNonDeferredLeavesDeferredWaiting) {
  store("", "d", /*deferred=*/true);
  store("", "o");
  auto r = drain_non_deferred("p", root());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), std::vector<std::string>{"o"});
  auto left = peek();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].body, "d");

  // Only deferred messages: nothing is taken, nothing is marked.
  store("", "d2", /*deferred=*/true);
  auto none = drain_non_deferred("p", root());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(Raw(db_file()).delivered_column(), "010");
}

TEST_F(SpoolTest, EmptyViewsWithoutStorageAreStoredAsEmptyText) {
  // A default-constructed view has no data pointer; it must still be the
  // empty sender and body, never SQL NULL (which the table refuses).
  ASSERT_TRUE(spool_message("p", std::string_view{}, "hi", root()).ok());
  ASSERT_TRUE(spool_message_deferred("p", "x", std::string_view{}, root()).ok());
  auto texts = drain_all("p", root());
  ASSERT_TRUE(texts.ok()) << texts.error().message;
  EXPECT_EQ(*texts, (std::vector<std::string>{"hi", "__REPLY_TO__:x\n"}));
}

TEST_F(SpoolTest, CountsWithAndWithoutDeferred) {
  store("", "d1", true);
  store("", "o", false);
  store("", "d2", true);
  EXPECT_EQ(count(), 3u);
  EXPECT_EQ(count(/*non_deferred=*/true), 1u);
  std::int64_t first = peek()[0].id;
  ASSERT_TRUE(mark_delivered("p", std::vector<std::int64_t>{first}, root()).ok());
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(count(true), 1u);
}

TEST_F(SpoolTest, DrainOneTakesTheLowestId) {
  auto empty = drain_one("p", root());
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());

  store("", "a", /*deferred=*/true);
  store("", "b");
  auto r = drain_one("p", root());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value_or(""), "a");
  EXPECT_EQ(Raw(db_file()).delivered_column(), "10");
}

TEST_F(SpoolTest, MarkDeliveredConfirmsById) {
  // An empty list touches nothing at all.
  ASSERT_TRUE(mark_delivered("fresh", std::vector<std::int64_t>{}, root()).ok());
  EXPECT_FALSE(fs::exists(root() / "fresh"));

  store("", "one");
  store("", "two");
  auto entries = peek();
  ASSERT_TRUE(mark_delivered("p", std::vector<std::int64_t>{entries[0].id, 999}, root()).ok());
  auto left = peek();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].body, "two");
}

TEST_F(SpoolTest, MarkDeliveredIsAllOrNothing) {
  store("", "one");
  store("", "two");
  store("", "three");
  {
    Raw raw(db_file());
    raw.exec(
        "CREATE TRIGGER refuse_two BEFORE UPDATE ON messages WHEN old.id = 2 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  auto s = mark_delivered("p", std::vector<std::int64_t>{1, 2, 3}, root());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message.find("refused"), std::string::npos);
  EXPECT_EQ(Raw(db_file()).delivered_column(), "000");
}

TEST_F(SpoolTest, FailedDrainMarksNothingAndReturnsNothing) {
  store("", "one");
  store("", "two");
  store("", "three");
  {
    Raw raw(db_file());
    raw.exec(
        "CREATE TRIGGER refuse_three BEFORE UPDATE ON messages WHEN old.id = 3 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  auto r = drain_all("p", root());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Raw(db_file()).delivered_column(), "000");
  EXPECT_EQ(peek().size(), 3u);
}

TEST_F(SpoolTest, ExpiryBoundary) {
  // A row with created_at + ttl == now is live; one second older has expired.
  // The clock may tick between arranging and checking: retry on a new second.
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::remove_all(root() / "p");
    store("", "edge");
    store("", "gone");
    store("", "gone-delivered");
    std::int64_t now = time::now_epoch();
    {
      Raw raw(db_file());
      raw.exec("UPDATE messages SET ttl_seconds = 30, created_at = " + std::to_string(now - 30) +
               " WHERE id = 1");
      raw.exec("UPDATE messages SET ttl_seconds = 30, created_at = " + std::to_string(now - 31) +
               " WHERE id IN (2, 3)");
      raw.exec("UPDATE messages SET delivered = 1 WHERE id = 3");
    }
    std::uint64_t counted = count();
    auto left = peek();
    if (time::now_epoch() != now) continue;
    EXPECT_EQ(counted, 1u);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].body, "edge");
    // The purge deleted both expired rows, delivered or not.
    EXPECT_EQ(Raw(db_file()).rows("SELECT id FROM messages").size(), 1u);
    return;
  }
  FAIL() << "the clock kept ticking";
}

TEST_F(SpoolTest, ZeroOrNegativeTtlNeverExpires) {
  store("", "zero");
  store("", "negative");
  {
    Raw raw(db_file());
    raw.exec("UPDATE messages SET created_at = 0");
    raw.exec("UPDATE messages SET ttl_seconds = -5 WHERE id = 2");
  }
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(peek().size(), 2u);
}

TEST_F(SpoolTest, ARowThePurgeKeepsIsCountedWhateverItsTypes) {
  // A spool whose table another program made without column types.
  fs::create_directories(root() / "p");
  {
    Raw raw(db_file());
    raw.exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id, body, created_at, "
             "ttl_seconds, delivered, deferred)");
    raw.exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) VALUES "
             "('a', 'no ttl', 5, NULL, 0, 0), ('b', 'no time', NULL, 30, 0, 0), "
             "('c', 'deferred, no ttl', 5, NULL, 0, 1), ('d', 'expired', 5, 30, 0, 0)");
  }
  const std::uint64_t waiting = count();
  const std::uint64_t waiting_now = count(true);
  // The peek purges: every row but the expired one is kept, and it shows
  // the one it can read.
  const auto shown = peek();
  EXPECT_EQ(Raw(db_file()).rows("SELECT id FROM messages").size(), 3u);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].body, "no ttl");
  EXPECT_EQ(waiting, 3u);
  EXPECT_EQ(waiting_now, 2u);
}

TEST_F(SpoolTest, MigratesAnOldTable) {
  fs::create_directories(root() / "p");
  {
    Raw raw(db_file());
    raw.exec(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)");
    raw.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'kept', 1)");
  }
  EXPECT_EQ(count(), 1u);
  {
    Raw raw(db_file());
    auto cols = raw.rows("SELECT name FROM pragma_table_info('messages') ORDER BY cid");
    ASSERT_EQ(cols.size(), 7u);
    EXPECT_EQ(cols[5][0], "delivered");
    EXPECT_EQ(cols[6][0], "deferred");
    EXPECT_EQ(raw.rows("SELECT delivered, deferred FROM messages")[0],
              (std::vector<std::string>{"0", "0"}));
  }
  store("", "new", /*deferred=*/true);
  auto r = drain_non_deferred("p", root());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), std::vector<std::string>{"__REPLY_TO__:old\nkept"});
}

TEST_F(SpoolTest, ReopeningAFullTableKeepsRows) {
  store("", "one");
  EXPECT_EQ(count(), 1u);  // second and third openings: both migrations fail quietly
  {
    Raw raw(db_file());
    raw.exec(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
        "VALUES ('x', 'explicit', 5, 0, 0, 1)");
  }
  auto all = peek();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].body, "explicit");
  EXPECT_EQ(all[1].created_at, 5);
  EXPECT_EQ(count(true), 1u);
}

// Row 1 was delivered before; rows 2 to 4 cannot be read: a blob body, a
// body that is not UTF-8, a sender that is a blob. Each reading
// operation steps over them to the
// good rows behind, sets them aside (raw bytes and reason in the side
// table, the row marked delivered) and counts them no more.
TEST_F(SpoolTest, UnreadableRowsAreSetAsideAndHoldNothingBack) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> read;  // bodies it hands back
    std::string delivered_after;                     // the delivered column
  };
  const std::vector<Case> cases = {
      {"peek_all", [&] { return peek_bodies(); },
       "111100"},
      {"held reader, one row at a time",
       [&] {
         Reader reader("p", root());
         auto got = reader.peek_non_deferred(std::numeric_limits<std::int64_t>::min(), 1, true);
         EXPECT_TRUE(got.ok());
         std::vector<std::string> b;
         for (auto& e : *got) b.push_back(e.body);
         return b;
       },
       "111100"},
      {"drain_all",
       [&] {
         auto r = drain_all("p", root());
         EXPECT_TRUE(r.ok());
         return r ? *r : std::vector<std::string>{};
       },
       "111111"},
      {"drain_one",
       [&] {
         auto r = drain_one("p", root());
         EXPECT_TRUE(r.ok()) << r.error().message;
         return r && *r ? std::vector<std::string>{**r} : std::vector<std::string>{};
       },
       "111110"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "p");
    store("", "first");
    for (const char* b : {"blob", "bad-utf8", "bad-from", "good", "last"}) store("", b);
    {
      Raw raw(db_file());
      raw.exec("UPDATE messages SET delivered = 1 WHERE id = 1");
      raw.exec("UPDATE messages SET body = X'0102' WHERE id = 2");
      raw.exec("UPDATE messages SET body = CAST(X'66FF' AS TEXT) WHERE id = 3");
      raw.exec("UPDATE messages SET from_id = X'6F6B' WHERE id = 4");
    }
    const auto got = c.read();
    if (std::string(c.name) == "peek_all" || std::string(c.name) == "drain_all") {
      EXPECT_EQ(got, (std::vector<std::string>{"good", "last"}));
    } else {
      EXPECT_EQ(got, std::vector<std::string>{"good"});
    }
    EXPECT_EQ(Raw(db_file()).delivered_column(), c.delivered_after);
    Raw raw(db_file());
    EXPECT_EQ(raw.rows("SELECT id, hex(from_id), hex(body) FROM set_aside ORDER BY id"),
              (std::vector<std::vector<std::string>>{
                  {"2", "", "0102"}, {"3", "", "66FF"}, {"4", "6F6B", "6261642D66726F6D"}}));
    EXPECT_EQ(raw.rows("SELECT count(*) FROM set_aside s JOIN messages m USING (id) "
                       "WHERE s.created_at = m.created_at")[0][0],
              "3");
    EXPECT_EQ(raw.rows("SELECT reason FROM set_aside ORDER BY id"),
              (std::vector<std::vector<std::string>>{
                  {"Invalid column type Blob at index: 2, name: body"},
                  {"invalid utf-8 sequence of 1 bytes from index 1"},
                  {"Invalid column type Blob at index: 1, name: from_id"}}));
    // The table `messages` keeps its form: the same seven columns.
    EXPECT_EQ(raw.rows("SELECT count(*) FROM pragma_table_info('messages')")[0][0], "7");
  }
}

// A table with a spool's columns whose id is not the row id can hold ids
// that are no integers (NULL, a real, a text, a blob): such a row cannot be
// read, marked or named by its id. Every reader sets it aside under its row
// id, the poll's reader from the first row on included (NULL comes before
// every number), and it no longer counts as waiting.
TEST_F(SpoolTest, RowsWhoseIdIsNoIntegerAreSetAsideByEveryReader) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> read;  // bodies it hands back
    std::uint64_t waiting_after;
  };
  const std::vector<Case> cases = {
      {"peek_all", [&] { return peek_bodies(); },
       2},
      {"held reader, one row at a time from the first",
       [&] {
         Reader reader("p", root());
         std::vector<std::string> b;
         for (std::int64_t after = std::numeric_limits<std::int64_t>::min();;) {
           auto got = reader.peek_non_deferred(after, 1, b.empty());
           EXPECT_TRUE(got.ok());
           if (!got || got->empty()) break;
           b.push_back(got->front().body);
           after = got->front().id;
         }
         return b;
       },
       2},
      {"drain_all",
       [&] {
         auto r = drain_all("p", root());
         EXPECT_TRUE(r.ok());
         return r ? *r : std::vector<std::string>{};
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sql = {
        "CREATE TABLE messages (id, from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
        "ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, "
        "deferred INTEGER NOT NULL DEFAULT 0)"};
    for (const char* id : {"NULL", "1", "1.5", "'x'", "X'07'", "2"}) {
      sql.push_back(std::string("INSERT INTO messages (id, from_id, body, created_at) VALUES (") + id +
                    ", '', 'id ' || quote(" + id + "), 10)");
    }
    spool_made_by_hand(sql);
    ASSERT_EQ(misfit(db_file()), std::nullopt);
    EXPECT_EQ(c.read(), (std::vector<std::string>{"id 1", "id 2"}));
    Raw raw(db_file());
    EXPECT_EQ(raw.rows("SELECT id, CAST(body AS TEXT), reason FROM set_aside ORDER BY id"),
              (std::vector<std::vector<std::string>>{
                  {"1", "id NULL", "Invalid column type Null at index: 0, name: id"},
                  {"3", "id 1.5", "Invalid column type Real at index: 0, name: id"},
                  {"4", "id 'x'", "Invalid column type Text at index: 0, name: id"},
                  {"5", "id X'07'", "Invalid column type Blob at index: 0, name: id"}}));
    EXPECT_EQ(raw.rows("SELECT group_concat(delivered, '') FROM (SELECT delivered FROM messages ORDER BY rowid)"),
              (std::vector<std::vector<std::string>>{{c.waiting_after == 0 ? "111111" : "101110"}}));
    EXPECT_EQ(count(), c.waiting_after);
  }
}

// A reader that has taken what waits removes the marker only when nothing
// waits any more, deferred messages included; expired ones do not count.
TEST_F(SpoolTest, TheMarkerIsClearedOnlyWhenNothingWaits) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool cleared;
  };
  const std::vector<Case> cases = {
      {"an ordinary message waits", [&] { store("", "m"); }, false},
      {"a deferred message waits", [&] { store("", "m", true); }, false},
      {"everything was taken",
       [&] {
         store("", "m");
         ASSERT_TRUE(drain_all("p", root()).ok());
       },
       true},
      {"only an expired message is left",
       [&] {
         store("", "m");
         Raw(db_file()).exec("UPDATE messages SET ttl_seconds = 1, created_at = 5");
       },
       true},
  };
  const fs::path marker = kivery::perch_dir("p") / ".has-messages";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root() / "p");
    c.arrange();
    ASSERT_TRUE(fs::exists(marker));
    Reader reader("p", root());
    EXPECT_EQ(reader.clear_marker_unless_waiting(), c.cleared);
    EXPECT_EQ(fs::exists(marker), !c.cleared);
  }
}

// A set-aside that cannot be written (here: a side table of another form)
// leaves the row waiting, and the rows behind it still come out.
TEST_F(SpoolTest, AnUnreadableRowThatCannotBeSetAsideIsSteppedOver) {
  store("", "bad");
  store("", "good");
  {
    Raw raw(db_file());
    raw.exec("UPDATE messages SET body = X'00' WHERE id = 1");
    raw.exec("CREATE TABLE set_aside (x)");
  }
  Reader reader("p", root());
  auto got = reader.peek_non_deferred(std::numeric_limits<std::int64_t>::min(), 1, false);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].body, "good");
  auto one = drain_one("p", root());
  ASSERT_TRUE(one.ok()) << one.error().message;
  EXPECT_EQ(**one, "good");
  EXPECT_EQ(Raw(db_file()).delivered_column(), "01");
}

// doctor's view: what was set aside and what still waits unread, without
// changing anything; the export writes the stored bytes and empties the
// side table, the rows themselves stay.
TEST_F(SpoolTest, UnreadableRowsAreListedThenExportedByteForByte) {
  store("", "aside");
  store("bob", "waits");
  store("", "fine");
  {
    Raw raw(db_file());
    raw.exec("UPDATE messages SET body = CAST(X'61FE62' AS TEXT) WHERE id = 1");
    raw.exec("UPDATE messages SET body = X'0A00FF', from_id = 'b' || char(233) WHERE id = 2");
  }
  // A held reader that reads one row at a time sets row 1 aside, stops at 3.
  {
    Reader reader("p", root());
    ASSERT_EQ(reader.peek_non_deferred(std::numeric_limits<std::int64_t>::min(), 1, false)->size(), 1u);
  }
  {
    Raw raw(db_file());
    raw.exec("UPDATE messages SET delivered = 0 WHERE id = 2");
    raw.exec("DELETE FROM set_aside WHERE id = 2");
  }
  auto rows = unreadable_rows("p", root());
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, 1);
  EXPECT_TRUE((*rows)[0].set_aside);
  EXPECT_EQ((*rows)[0].reason, "invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ((*rows)[1].id, 2);
  EXPECT_FALSE((*rows)[1].set_aside);
  EXPECT_EQ(Raw(db_file()).delivered_column(), "100");

  const fs::path out = root() / "p" / "set-aside";
  auto exported = export_set_aside("p", root(), out);
  ASSERT_TRUE(exported.ok()) << exported.error().message;
  EXPECT_EQ(*exported, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(test::read_file(out / "1.txt"), std::string("a\xFE" "b"));
  EXPECT_EQ(test::read_file(out / "2.txt"), std::string("__REPLY_TO__:b\xC3\xA9\n\n\0\xFF", 20));
  EXPECT_EQ(Raw(db_file()).delivered_column(), "110");
  EXPECT_TRUE(unreadable_rows("p", root())->empty());
  EXPECT_EQ(peek().size(), 1u);
  // Nothing more to export; a spool that never set anything aside has none.
  EXPECT_TRUE(export_set_aside("p", root(), out)->empty());
  store("", "x", false, "q");
  EXPECT_TRUE(unreadable_rows("q", root())->empty());
  EXPECT_TRUE(unreadable_rows("none", root())->empty());
}

// The print record keeps the ids noted for the spool file in place, drops
// those of another file, and ignores what is torn.
TEST_F(SpoolTest, PrintRecordKeepsTheIdsOfItsOwnSpoolFile) {
  store("", "m");
  {
    PrintRecord record("p", root());
    EXPECT_TRUE(record.noted().empty());
    for (std::int64_t id : {5, 3, 5, -2}) EXPECT_TRUE(record.note(id));
  }
  const fs::path file = print_record_path("p", root());
  {
    PrintRecord record("p", root());
    EXPECT_EQ(record.noted(), (std::vector<std::int64_t>{-2, 3, 5}));
  }
  // A torn entry (an id without its check) and a stray one are no ids.
  {
    std::string bytes = test::read_file(file);
    ASSERT_EQ(bytes.size(), 40 + PrintRecord::kSlots * 16);
    const std::int64_t torn[2] = {7, 0};
    bytes.replace(40 + 4 * 16, 16, reinterpret_cast<const char*>(torn), 16);
    bytes.replace(40 + 6 * 16, 16, std::string(16, '\x01'));
    test::write_file(file, bytes);
    PrintRecord record("p", root());
    EXPECT_EQ(record.noted(), (std::vector<std::int64_t>{-2, 3, 5}));
    record.clear();
    EXPECT_TRUE(record.noted().empty());
    EXPECT_TRUE(record.note(9));
    EXPECT_EQ(record.noted(), std::vector<std::int64_t>{9});
  }
  // The spool removed and made anew: the old ids are not the new file's,
  // even where the new file gets the old inode number.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_file().string() + suffix);
  store("", "new");
  PrintRecord record("p", root());
  EXPECT_TRUE(record.noted().empty());
  EXPECT_TRUE(record.note(1));
  EXPECT_EQ(record.noted(), std::vector<std::int64_t>{1});
  // Full: a note past the last slot is not recorded, the others stay.
  for (std::size_t i = 1; i < PrintRecord::kSlots; ++i) ASSERT_TRUE(record.note(static_cast<std::int64_t>(i) + 1));
  EXPECT_FALSE(record.note(999999));
  EXPECT_EQ(record.noted().size(), PrintRecord::kSlots);
  // A file of another form is no record: it is read as none and made anew.
  test::write_file(file, "not a record");
  EXPECT_TRUE(record.noted().empty());
  EXPECT_TRUE(record.note(4));
  EXPECT_EQ(PrintRecord("p", root()).noted(), std::vector<std::int64_t>{4});
}

// try_marks tells whether the marks can be written and commits none.
TEST_F(SpoolTest, TryMarksWritesNothing) {
  store("", "one");
  store("", "two");
  Reader reader("p", root());
  EXPECT_TRUE(reader.try_marks(std::vector<std::int64_t>{1, 2}).ok());
  EXPECT_EQ(Raw(db_file()).delivered_column(), "00");
  Raw(db_file()).exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(reader.try_marks(std::vector<std::int64_t>{1}).ok());
  EXPECT_EQ(Raw(db_file()).delivered_column(), "00");
}

TEST_F(SpoolTest, MarkerGoesToTheKiveryPerchWhateverTheRoot) {
  fs::path other = home.root() / "elsewhere";
  // The perch has no directory in the kivery: no marker, storing succeeds.
  ASSERT_TRUE(spool_message("q", "", "m", other).ok());
  EXPECT_TRUE(fs::exists(other / "q" / "spool.db"));
  EXPECT_FALSE(fs::exists(root() / "q"));

  fs::create_directories(root() / "q");
  test::write_file(root() / "q" / ".has-messages", "stale");
  ASSERT_TRUE(spool_message_deferred("q", "", "m", other).ok());
  EXPECT_EQ(test::read_file(root() / "q" / ".has-messages"), "");
  EXPECT_FALSE(fs::exists(root() / "q" / "spool.db"));
}

TEST_F(SpoolTest, RefusesIdsThatLeaveTheRoot) {
  for (std::string bad : {"", ".", "..", "../x", "a/b", "a\\b", "c:d"}) {
    EXPECT_FALSE(spool_message(bad, "", "m", root()).ok()) << bad;
    EXPECT_FALSE(pending_count(bad, root()).ok()) << bad;
    EXPECT_FALSE(drain_all(bad, root()).ok()) << bad;
  }
  EXPECT_FALSE(fs::exists(home.zem_home() / "x"));
  EXPECT_FALSE(fs::exists(root() / "a"));
}

TEST_F(SpoolTest, ASpoolFileThatIsALinkIsNeverOpened) {
  // Somebody else's spool, one message waiting in it.
  const fs::path elsewhere = home.root() / "elsewhere";
  ASSERT_TRUE(spool_message("v", "", "theirs", elsewhere).ok());
  const fs::path victim = spool_path("v", elsewhere);
  fs::create_directories(root() / "p");
  fs::create_symlink(victim, db_file());
  const std::string refusal = "UNSAFE_DATA_HOME: " + db_file().string() + " is a symbolic link";
  const std::pair<const char*, std::function<void()>> uses[] = {
      {"store", [&] { (void)spool_message("p", "", "mine", root()); }},
      {"count", [&] { (void)pending_count("p", root()); }},
      {"drain", [&] { (void)drain_all("p", root()); }},
      {"held reader", [&] { Reader reader("p", root()); (void)reader.pending_count(); }},
      {"salvage", [&] { (void)salvage("p", root()); }},
  };
  for (const auto& [what, use] : uses) {
    SCOPED_TRACE(what);
    EXPECT_EQ(fatal_message(use), refusal);
  }
  EXPECT_TRUE(fs::is_symlink(db_file()));
  auto theirs = peek_all("v", elsewhere);
  ASSERT_TRUE(theirs.ok());
  ASSERT_EQ(theirs->size(), 1u) << "the linked spool was written to or drained";
  EXPECT_EQ((*theirs)[0].body, "theirs");

  // A link to nothing yet: nothing is created where it points.
  fs::remove(db_file());
  fs::create_symlink(home.root() / "nowhere.db", db_file());
  EXPECT_EQ(fatal_message(uses[0].second), refusal);
  EXPECT_FALSE(fs::exists(home.root() / "nowhere.db"));

  // SQLite never opens a -wal file through a link either.
  fs::remove(db_file());
  store("", "mine");
  const fs::path wal = db_file().string() + "-wal";
  ASSERT_TRUE(fs::exists(wal));
  fs::remove(wal);
  test::write_file(home.root() / "victim.txt", "precious");
  fs::create_symlink(home.root() / "victim.txt", wal);
  EXPECT_FALSE(spool_message("p", "", "more", root()).ok());
  EXPECT_EQ(test::read_file(home.root() / "victim.txt"), "precious");
}

// A table that is no spool's: one that lacks columns, and one that has them
// all but is no plain table (a view, a virtual table, a table WITHOUT
// ROWID), in WAL mode or not. Every operation refuses it without writing to
// it, and the repair saves what can be read of it.
TEST_F(SpoolTest, ATableThatIsNoSpoolsIsRefusedWithoutAWrite) {
  const std::string spool_columns =
      "id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
      "ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL "
      "DEFAULT 0";
  const std::string old_row = "INSERT INTO %s (id, from_id, body, created_at) VALUES (1, 'a', 'old', 10)";
  const auto insert_into = [&](const std::string& table) {
    std::string sql = old_row;
    return sql.replace(sql.find("%s"), 2, table);
  };
  struct Case {
    const char* what;
    std::vector<std::string> sql;
    std::string verdict;
    std::uint64_t saved;  // rows the repair saves
  };
  const std::vector<Case> cases = {
      {"one column of its own",
       {"CREATE TABLE messages (x)", "INSERT INTO messages VALUES ('old')"},
       "table messages lacks the column(s) id, from_id, body, created_at, ttl_seconds",
       0},
      {"a view of a spool's table",
       {"CREATE TABLE kept (" + spool_columns + ")", insert_into("kept"),
        "CREATE VIEW messages AS SELECT * FROM kept"},
       "messages is a view, not a plain table",
       1},
      {"a view, in WAL mode",
       {"PRAGMA journal_mode = WAL", "CREATE TABLE kept (" + spool_columns + ")", insert_into("kept"),
        "CREATE VIEW messages AS SELECT * FROM kept"},
       "messages is a view, not a plain table",
       1},
      {"a virtual table with a spool's columns, in WAL mode",
       {"PRAGMA journal_mode = WAL",
        "CREATE VIRTUAL TABLE messages USING fts5(id, from_id, body, created_at, ttl_seconds, delivered, deferred)",
        "INSERT INTO messages VALUES (1, 'a', 'old', 10, 0, 0, 0)"},
       "messages is a virtual table, not a plain one",
       1},
      {"a virtual table of a module this SQLite lacks",
       {"PRAGMA writable_schema = ON",
        "INSERT INTO sqlite_schema VALUES ('table', 'messages', 'messages', 0, "
        "'CREATE VIRTUAL TABLE messages USING elsewhere(id, from_id, body, created_at, ttl_seconds, delivered, "
        "deferred)')"},
       "messages is a virtual table, not a plain one",
       0},
      {"a spool's table WITHOUT ROWID, in WAL mode",
       {"PRAGMA journal_mode = WAL",
        "CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id TEXT NOT NULL, body TEXT NOT NULL, created_at "
        "INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, "
        "deferred INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID",
        insert_into("messages")},
       "table messages is WITHOUT ROWID, not a plain one",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    spool_made_by_hand(c.sql);
    const std::string before = test::read_file(db_file());
    auto stored = spool_message("p", "", "m", root());
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().message, c.verdict);
    auto counted = pending_count("p", root());
    ASSERT_FALSE(counted.ok());
    EXPECT_EQ(counted.error().message, c.verdict);
    EXPECT_FALSE(drain_all("p", root()).ok());
    EXPECT_FALSE(Reader("p", root()).peek_non_deferred(std::numeric_limits<std::int64_t>::min(), 10, true).ok());
    // Not migrated, not switched to WAL: the file is as it was.
    EXPECT_EQ(test::read_file(db_file()), before);
    EXPECT_EQ(misfit(db_file()), c.verdict);

    // The repair saves what can be read, keeping its id.
    auto saved = salvage("p", root());
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    EXPECT_EQ(saved->saved, c.saved);
    EXPECT_EQ(test::read_file(saved->aside), before);
    EXPECT_EQ(misfit(db_file()), std::nullopt);
    const auto waiting = peek();
    ASSERT_EQ(waiting.size(), c.saved);
    if (c.saved == 1) {
      EXPECT_EQ(waiting[0], (SpoolEntry{1, "a", "old", 10}));
    }
  }

  // A table of the first spools is none: it is migrated instead.
  fs::remove_all(root() / "p");
  fs::create_directories(root() / "p");
  {
    Raw raw(db_file());
    raw.exec(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)");
  }
  EXPECT_EQ(misfit(db_file()), std::nullopt);
  EXPECT_EQ(count(), 0u);
}

TEST_F(SpoolTest, SalvageReadsAWrongTableByColumnNameAndKeepsIds) {
  constexpr std::int64_t kNow = -1;  // created_at taken from the time of the repair
  struct Case {
    const char* what;
    std::vector<std::string> sql;
    std::uint64_t saved;
    std::vector<SpoolEntry> waiting;
  };
  const std::vector<Case> cases = {
      {"columns in another order, the newer ones missing",
       {"CREATE TABLE messages (body TEXT, created_at INTEGER, from_id TEXT, id INTEGER PRIMARY KEY)",
        "INSERT INTO messages VALUES ('four', 100, 'a', 4)", "INSERT INTO messages VALUES ('nine', 200, '', 9)",
        "INSERT INTO messages VALUES (NULL, 300, 'b', 6)"},
       2,
       {{4, "a", "four", 100}, {9, "", "nine", 200}}},
      {"no ttl, a delivered row stays delivered",
       {"CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT, body TEXT, "
        "created_at INTEGER, delivered INTEGER, deferred INTEGER)",
        "INSERT INTO messages VALUES (1, 'a', 'taken', 10, 1, 0)",
        "INSERT INTO messages VALUES (2, 'b', 'waiting', 20, 0, 1)"},
       2,
       {{2, "b", "waiting", 20}}},
      {"a body and nothing else",
       {"CREATE TABLE messages (body TEXT)", "INSERT INTO messages VALUES ('x')",
        "INSERT INTO messages VALUES ('y')"},
       2,
       {{1, "", "x", kNow}, {2, "", "y", kNow}}},
      {"no body at all", {"CREATE TABLE messages (x)", "INSERT INTO messages VALUES (1)"}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root() / "p");
    fs::create_directories(root() / "p");
    {
      Raw raw(db_file());
      for (const auto& sql : c.sql) raw.exec(sql);
    }
    ASSERT_NE(misfit(db_file()), std::nullopt);
    const std::int64_t before = time::now_epoch();
    auto saved = salvage("p", root());
    const std::int64_t after = time::now_epoch();
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    EXPECT_EQ(saved->saved, c.saved);
    EXPECT_TRUE(fs::exists(saved->aside));
    EXPECT_EQ(misfit(db_file()), std::nullopt);
    const auto waiting = peek();
    ASSERT_EQ(waiting.size(), c.waiting.size());
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      SpoolEntry want = c.waiting[i];
      if (want.created_at == kNow) {
        EXPECT_GE(waiting[i].created_at, before);
        EXPECT_LE(waiting[i].created_at, after);
        want.created_at = waiting[i].created_at;
      }
      EXPECT_EQ(waiting[i], want);
    }
    // The next message takes an id after every one kept.
    store("", "next");
    std::int64_t highest = 0;
    for (const auto& e : c.waiting) highest = std::max(highest, e.id);
    EXPECT_GT(peek().back().id, highest);
  }
}

TEST_F(SpoolTest, ReportsAnUnusableDirectory) {
  test::write_file(home.root() / "file", "not a directory");
  auto s = spool_message("p", "", "m", home.root() / "file");
  EXPECT_FALSE(s.ok());
  fs::create_directories(root() / "p");
  test::write_file(db_file(), "this is not a sqlite database, only text that is long enough....");
  EXPECT_FALSE(pending_count("p", root()).ok());
  EXPECT_FALSE(spool_message("p", "", "m", root()).ok());
}

// Runs `body` in `n` forked children at once and waits for all; each child's
// exit status is 0 when body returned true.
template <typename F>
void in_children(int n, F body) {
  std::vector<pid_t> kids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = false;
      try {
        ok = body(i);
      } catch (...) {
      }
      _exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid;
  }
}

// How many descriptors of this process have `file` open.
int open_count(const fs::path& file) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == file) ++n;
  }
  return n;
}

// A sender that opened the spool before its perch directory was moved away
// to be removed stores nothing there and says why; a sender after that
// stores into a spool at the perch's name again.
TEST_F(SpoolTest, ASenderWhosePerchMovedAwayStoresNothingInIt) {
  store("a", "before");
  const fs::path aside = home.root() / "aside";
  fs::create_directories(aside);
  Status sent;
  {
    Raw holder(db_file());
    holder.exec("BEGIN IMMEDIATE");  // the sender waits for the write lock
    std::thread sender([&] { sent = spool_message("p", "b", "during", root()); });
    const bool opened = test::wait_until([&] { return open_count(db_file()) >= 2; });
    fs::rename(root() / "p", aside / "p");
    holder.exec("ROLLBACK");
    sender.join();
    ASSERT_TRUE(opened);
  }
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(perch_gone(sent.error())) << sent.error().message;
  auto moved = peek_all("p", aside);
  ASSERT_TRUE(moved.ok());
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ(moved->front().body, "before");

  store("c", "after");
  ASSERT_EQ(peek().size(), 1u);
  EXPECT_EQ(peek().front().body, "after");

}

// A sender that passed its check and holds the write lock with its row not
// yet committed when the perch is moved away: settling the senders waits
// for it, so that a reader right after finds its row.
TEST_F(SpoolTest, SettlingTheSendersWaitsForOneThatPassedItsCheck) {
  store("a", "before");
  const fs::path aside = home.root() / "aside";
  fs::create_directories(aside);
  std::vector<std::string> seen;
  Status settled;
  {
    Raw sender(db_file());
    sender.exec("BEGIN IMMEDIATE");
    sender.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('b', 'in flight', 1)");
    fs::rename(root() / "p", aside / "p");
    const fs::path moved_file = aside / "p" / "spool.db";
    std::thread settler([&] {
      settled = settle_senders("p", aside);
      // A plain read, which takes no lock a writer holds.
      Raw reader(moved_file);
      for (const auto& row : reader.rows("SELECT body FROM messages WHERE delivered = 0 ORDER BY id")) {
        seen.push_back(row.at(0));
      }
    });
    const bool opened = test::wait_until([&] { return open_count(moved_file) >= 2; });
    sender.exec("COMMIT");
    settler.join();
    ASSERT_TRUE(opened);
  }
  EXPECT_TRUE(settled.ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"before", "in flight"}));
}

// A spool file or companion that is a FIFO or a device is refused at once:
// SQLite's own open would wait on a FIFO for a writer that never comes.
TEST_F(SpoolTest, ASpoolFileThatIsNoRegularFileIsRefusedWithoutAWait) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(std::string("spool.db") + suffix);
    fs::remove_all(root() / "p");
    fs::create_directories(root() / "p");
    fs::permissions(root() / "p", fs::perms::owner_all, fs::perm_options::replace);
    fs::path planted = db_file();
    planted += suffix;
    ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    EXPECT_TRUE(test::returns_within(
        [&] {
          const Status sent = spool_message("p", "b", "hello", root());
          if (sent.ok() || sent.error().message.find("is not a regular file") == std::string::npos) std::_Exit(1);
          if (peek_all("p", root()).ok()) std::_Exit(1);
        },
        std::chrono::seconds(10)))
        << "a FIFO was opened as the spool, or its refusal did not say why";
  }
}

TEST_F(SpoolTest, ConcurrentFirstStoresAllSucceed) {
  constexpr int kWriters = 8, kEach = 10;
  fs::path r = root();
  in_children(kWriters, [&](int i) {
    for (int k = 0; k < kEach; ++k) {
      if (!spool_message("fresh", "w" + std::to_string(i), std::to_string(k), r).ok()) {
        return false;
      }
    }
    return true;
  });
  auto n = pending_count("fresh", r);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), static_cast<std::uint64_t>(kWriters * kEach));
}

TEST_F(SpoolTest, ConcurrentReadersTakeEachMessageExactlyOnce) {
  constexpr int kReaders = 6, kMessages = 300;
  fs::path r = root();
  fs::path out = home.root() / "taken";
  fs::create_directories(out);
  store("", "warm-up");
  ASSERT_TRUE(drain_all("p", r).ok());

  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    bool ok = true;
    for (int k = 0; k < kMessages && ok; ++k) {
      ok = spool_message("p", "", "m" + std::to_string(k), r).ok();
    }
    if (ok) ok = spool_message("p", "", "STOP", r).ok();
    _exit(ok ? 0 : 1);
  }
  // Readers use all three taking operations; each records what it took and
  // stops when it sees STOP or when another reader has (a file says so).
  in_children(kReaders, [&](int i) {
    std::ofstream log(out / std::to_string(i));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<std::string> got;
      if (i % 3 == 0) {
        auto t = drain_all("p", r);
        if (!t) return false;
        got = t.value();
      } else if (i % 3 == 1) {
        auto t = drain_non_deferred("p", r);
        if (!t) return false;
        got = t.value();
      } else {
        auto t = drain_one("p", r);
        if (!t) return false;
        if (t->has_value()) got.push_back(**t);
      }
      bool stop = false;
      for (auto& g : got) {
        log << g << "\n";
        if (g == "STOP") stop = true;
      }
      log.flush();
      if (stop) {
        std::ofstream(out / "stopped") << "";
      }
      if (stop || fs::exists(out / "stopped")) {
        // One last pass so nothing stored before STOP is left behind.
        auto rest = drain_all("p", r);
        if (!rest) return false;
        for (auto& g : rest.value()) log << g << "\n";
        return true;
      }
    }
    return false;
  });
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::map<std::string, int> seen;
  for (int i = 0; i < kReaders; ++i) {
    std::ifstream in(out / std::to_string(i));
    for (std::string line; std::getline(in, line);) ++seen[line];
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kMessages + 1));
  for (auto& [text, n] : seen) EXPECT_EQ(n, 1) << text;
  EXPECT_EQ(pending_count("p", r).value(), 0u);
}


// waiting_count() reads a spool's files first and opens the spool only when
// they do not show it to hold nothing.
TEST_F(SpoolTest, WaitingCountOpensOnlyASpoolWhoseFilesAreNotKnownQuiet) {
  test::CountedOpens opens;
  const auto now_ns = [] {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  const auto settled = [&] { return now_ns() + kQuietSettleNs + 1'000'000'000; };
  // (messages waiting, databases opened) of one look.
  const auto look = [&](std::int64_t at_ns) {
    const int before = opens.count();
    const auto n = waiting_count("p", root(), -1, at_ns);
    EXPECT_TRUE(n.ok()) << n.error().message;
    return std::pair<std::uint64_t, int>(n ? n.value() : 99, opens.count() - before);
  };
  using Look = std::pair<std::uint64_t, int>;
  const fs::path stamp = quiet_stamp_path("p", root());

  // No spool: nothing waits, and nothing is created.
  EXPECT_EQ(look(settled()), Look(0, 0));
  EXPECT_FALSE(fs::exists(root() / "p"));

  store("a", "one");
  ASSERT_TRUE(drain_all("p", root()).ok());
  // Files changed a moment ago could change again within the same tick of
  // the file-system clock without their times moving: no stamp for them.
  EXPECT_EQ(look(now_ns()), Look(0, 1));
  EXPECT_FALSE(fs::exists(stamp));
  // Settled files get one, and the next look trusts it.
  EXPECT_EQ(look(settled()), Look(0, 1));
  ASSERT_TRUE(fs::exists(stamp));
  EXPECT_EQ(look(settled()), Look(0, 0));

  // A stamp that does not describe the files exactly is not trusted (torn,
  // doubled, emptied); the count then records a sound one again.
  const std::string recorded = test::read_file(stamp);
  for (const std::string& wrong : {recorded.substr(0, recorded.size() - 1), recorded + recorded, std::string()}) {
    test::write_file(stamp, wrong);
    EXPECT_EQ(look(settled()), Look(0, 1));
    EXPECT_EQ(look(settled()), Look(0, 0));
  }

  // A message stored after the stamp moves the files; a count that finds
  // something waiting records nothing.
  store("c", "three");
  EXPECT_EQ(look(settled()), Look(1, 1));
  EXPECT_EQ(look(settled()), Look(1, 1));
  EXPECT_EQ(count(), 1u);
}
}  // namespace
}  // namespace kiv::spool
