/*
 * Tests for the SQLite registry that maps an agent id to a listening address and a process id,
 * kept in the .registry file in the kivery directory. register_agent writes a row holding the
 * caller's pid. The lookups read rows back and reject values of the wrong type or range. Held,
 * stored_rows and remove_stored_row remove only the exact row that was seen, even after the file
 * has been replaced. health and reset_if_damaged detect a file or agents table that the code did
 * not make and move it aside whole. Symlinked registry files are refused, and address text is
 * parsed strictly.
 */
#include "common/registry.hpp"

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/kivery.hpp"
#include "support/temp_home.hpp"

namespace kiv::registry {
namespace {

using test::TempHomeTest;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Each helper opens its own connection, so what it sees is what another process would see on disk.
class RegistryTest : public TempHomeTest {
 protected:
  fs::path dir() { return kivery::kivery_dir(); }
  void exec(const std::string& sql) {
    auto db = open_registry(dir());
    ASSERT_TRUE(db.ok()) << db.error().message;
    auto s = db->exec(sql.c_str());
    ASSERT_TRUE(s.ok()) << s.error().message;
  }
  // Every column is read as raw text, so numbers come back in their decimal form, for example a
  // pid of 7 as "7".
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    auto db = open_registry(dir());
    EXPECT_TRUE(db.ok());
    if (!db) return out;
    auto st = db->prepare(sql);
    EXPECT_TRUE(st.ok());
    while (st->step() == sqlite::Stmt::Step::Row) {
      std::vector<std::string> row;
      for (int i = 0; i < st->column_count(); ++i) row.emplace_back(st->column_raw(i));
      out.push_back(row);
    }
    return out;
  }
};

TEST_F(RegistryTest, LookupsWithoutARow) {
  fs::path missing = home.root() / "no" / "such" / "dir";
  EXPECT_FALSE(lookup_address("p", missing));
  EXPECT_FALSE(lookup_pid("p", missing));
  EXPECT_FALSE(lookup_listener("p", missing));
  // A lookup in a directory that does not exist must not create it.
  EXPECT_FALSE(fs::exists(missing));

  // An existing directory without a registry gets an empty one.
  EXPECT_FALSE(lookup_address("p", dir()));
  EXPECT_TRUE(fs::exists(dir() / ".registry"));
  auto schema = rows("SELECT sql FROM sqlite_master WHERE name = 'agents'");
  ASSERT_EQ(schema.size(), 1u);
  std::string expected(kCreateTable);
  // The schema text SQLite stores starts with plain CREATE TABLE, so the expected text swaps that
  // prefix out of kCreateTable.
  expected.replace(0, std::string("CREATE TABLE IF NOT EXISTS").size(), "CREATE TABLE");
  EXPECT_EQ(schema[0][0], expected);
  EXPECT_EQ(rows("PRAGMA journal_mode")[0][0], "wal");
  EXPECT_TRUE(rows("SELECT * FROM agents").empty());
}

TEST_F(RegistryTest, RegisterReplacesAndLooksUp) {
  ASSERT_TRUE(register_agent("p", loopback(4000), dir()).ok());
  // Stale pid and started values are planted so that the second register is seen to overwrite
  // them.
  exec("UPDATE agents SET pid = 7, started = 'old' WHERE id = 'p'");
  ASSERT_TRUE(register_agent("p", loopback(5001), dir()).ok());

  auto all = rows("SELECT id, address, pid, started FROM agents");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0][1], "127.0.0.1:5001");
  EXPECT_EQ(all[0][2], std::to_string(getpid()));
  // The started stamp is a local date and time followed by a Pacific zone label.
  EXPECT_TRUE(std::regex_match(all[0][3],
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")))
      << all[0][3];
  EXPECT_EQ(lookup_address("p", dir()).value_or(""), "127.0.0.1:5001");
  EXPECT_EQ(lookup_pid("p", dir()), std::optional<std::uint32_t>(getpid()));
  const auto listener = lookup_listener("p", dir());
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->address, "127.0.0.1:5001");
  EXPECT_EQ(listener->pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_FALSE(lookup_address("other", dir()));
  EXPECT_FALSE(lookup_listener("other", dir()));
}

TEST_F(RegistryTest, BindingAnAddressDropsOtherPerchesStaleRowsForIt) {
  // "old" died without its listener's end; the system then gave its port to
  // "new". Messages for "old" must not reach "new".
  ASSERT_TRUE(register_agent("old", loopback(4100), dir()).ok());
  ASSERT_TRUE(register_agent("other", loopback(4101), dir()).ok());
  // Port 4100 is now bound by "new", so the row "old" has for that port must go, while "other" on
  // 4101 is kept.
  ASSERT_TRUE(register_agent("new", loopback(4100), dir()).ok());
  EXPECT_FALSE(lookup_address("old", dir()));
  EXPECT_EQ(lookup_address("new", dir()).value_or(""), "127.0.0.1:4100");
  EXPECT_EQ(lookup_address("other", dir()).value_or(""), "127.0.0.1:4101");
  // Re-registering a perch at its own address keeps its row.
  ASSERT_TRUE(register_agent("new", loopback(4100), dir()).ok());
  EXPECT_EQ(lookup_address("new", dir()).value_or(""), "127.0.0.1:4100");
}

// Covers the edges of the uint32 range: 0 and 4294967295 are accepted; -1, 4294967296 (2^32),
// non-numeric text and a real number all read as no pid.
TEST_F(RegistryTest, PidRange) {
  // The column's integer affinity turns "1234" into 1234 on the way in, so
  // only text that is no number stays text.
  struct Case {
    const char* value;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {"0", 0u},       {"4294967295", 4294967295u}, {"-1", std::nullopt},
      {"4294967296", std::nullopt}, {"'1234x'", std::nullopt}, {"12.5", std::nullopt},
  };
  ASSERT_TRUE(register_agent("p", loopback(1), dir()).ok());
  for (const auto& c : cases) {
    // The value is spliced in as SQL on purpose, so that it is stored with whatever type SQLite
    // gives it.
    exec(std::string("UPDATE agents SET pid = ") + c.value + " WHERE id = 'p'");
    EXPECT_EQ(lookup_pid("p", dir()), c.expected) << c.value;
    // The row as a whole is only as good as its pid.
    const auto listener = lookup_listener("p", dir());
    EXPECT_EQ(listener ? std::optional<std::uint32_t>(listener->pid) : std::nullopt, c.expected)
        << c.value;
  }
  // An address that is not text is none as well (the column's text affinity
  // turns numbers into text, so a blob stands for the other types).
  exec("UPDATE agents SET pid = 1, address = X'3432' WHERE id = 'p'");
  // A blob address counts as no address even though the pid is valid.
  EXPECT_FALSE(lookup_address("p", dir()));
  EXPECT_FALSE(lookup_listener("p", dir()));
}

TEST_F(RegistryTest, RemoveAgent) {
  // Removing an id with no row still succeeds.
  EXPECT_TRUE(remove_agent("never", dir()).ok());
  ASSERT_TRUE(register_agent("p", loopback(1), dir()).ok());
  ASSERT_TRUE(register_agent("q", loopback(2), dir()).ok());
  ASSERT_TRUE(remove_agent("p", dir()).ok());
  EXPECT_FALSE(lookup_address("p", dir()));
  EXPECT_TRUE(lookup_address("q", dir()));
}

// ids_with_address must use the same rules as lookup_address, so an id with a blob address and a
// removed id are both left out.
TEST_F(RegistryTest, IdsWithAddressAreTheIdsThatLookupAddressFinds) {
  EXPECT_TRUE(ids_with_address(home.root() / "no" / "such" / "dir").empty());
  EXPECT_TRUE(ids_with_address(dir()).empty());
  ASSERT_TRUE(register_agent("a", loopback(4200), dir()).ok());
  ASSERT_TRUE(register_agent("b", loopback(4201), dir()).ok());
  ASSERT_TRUE(register_agent("blob-address", loopback(4202), dir()).ok());
  ASSERT_TRUE(register_agent("gone", loopback(4203), dir()).ok());
  ASSERT_TRUE(remove_agent("gone", dir()).ok());
  exec("UPDATE agents SET address = X'3432' WHERE id = 'blob-address'");
  const std::set<std::string> ids = ids_with_address(dir());
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
  for (const char* id : {"a", "b", "blob-address", "gone", "never"}) {
    EXPECT_EQ(ids.contains(id), lookup_address(id, dir()).has_value()) << id;
  }
}

TEST_F(RegistryTest, HeldRegistryRemovesRowsAndFollowsAReplacedFile) {
  ASSERT_TRUE(register_agent("a", loopback(5001), dir()).ok());
  ASSERT_TRUE(register_agent("b", loopback(5002), dir()).ok());
  // Held keeps one connection open across calls, unlike the free functions, which each open their
  // own.
  Held held(dir());
  ASSERT_TRUE(held.open().ok());
  // Lookups by other connections go on while it is held.
  EXPECT_EQ(lookup_address("a", dir()), "127.0.0.1:5001");
  const auto me = static_cast<std::uint32_t>(::getpid());
  // Only the row that still names the address and the process goes.
  ASSERT_TRUE(held.remove_row("a", "127.0.0.1:5009", me).ok());
  ASSERT_TRUE(held.remove_row("a", "127.0.0.1:5001", me + 1).ok());
  EXPECT_EQ(lookup_address("a", dir()), "127.0.0.1:5001");
  // Both the address and the pid match, so only now is the row deleted, and row b is left alone.
  ASSERT_TRUE(held.remove_row("a", "127.0.0.1:5001", me).ok());
  EXPECT_EQ(lookup_address("a", dir()), std::nullopt);
  EXPECT_EQ(lookup_address("b", dir()), "127.0.0.1:5002");

  // The file moved aside and a new registry started in its place: the held
  // connection writes to the new one, never to the file set aside.
  auto aside = sqlite::set_aside(dir() / ".registry");
  ASSERT_TRUE(aside.ok()) << aside.error().message;
  ASSERT_TRUE(register_agent("c", loopback(5003), dir()).ok());
  // The held connection must act on the new file, where c lives, rather than on the file it opened
  // before.
  ASSERT_TRUE(held.remove_row("c", "127.0.0.1:5003", me).ok());
  EXPECT_EQ(lookup_address("c", dir()), std::nullopt);
  // The file set aside still holds b, so the held connection wrote nothing into it.
  auto old = sqlite::Db::open(*aside, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(old.ok());
  auto st = old->prepare("SELECT COUNT(*) FROM agents WHERE id = 'b'");
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->step(), sqlite::Stmt::Step::Row);
  EXPECT_EQ(st->column_int64(0), 1);
}

TEST_F(RegistryTest, RemoveStaleRowLeavesARowWrittenSince) {
  const auto me = static_cast<std::uint32_t>(::getpid());
  ASSERT_TRUE(register_agent("p", loopback(1), dir()).ok());
  // A row that names another address or process is not the stale one.
  const struct {
    const char* address;
    std::uint32_t pid;
    bool removed;
  } cases[] = {
      {"127.0.0.1:2", me, false},
      {"127.0.0.1:1", me + 1, false},
      {"127.0.0.1:1", me, true},
  };
  // The cases run in order against the same row: the first two mismatches must leave it for the
  // third case to remove.
  for (const auto& c : cases) {
    ASSERT_TRUE(remove_stale_row("p", c.address, c.pid, dir()).ok());
    EXPECT_EQ(lookup_address("p", dir()).has_value(), !c.removed) << c.address << " " << c.pid;
  }
  // Removing a stale row for an unknown id succeeds and does nothing.
  EXPECT_TRUE(remove_stale_row("never", "127.0.0.1:1", me, dir()).ok());
}

// A row read by stored_rows is removed as that row, whatever its id holds,
// and never once a new listener has written the perch's row in its place.
TEST_F(RegistryTest, StoredRowsAreRemovedAsTheRowsThatWereRead) {
  // Three rows, written straight into the table: one with a blob id, one with a text id, and one
  // with a NULL id and a text pid.
  exec("INSERT INTO agents VALUES (X'616c696365', '127.0.0.1:9', 7, 'x'), ('alice', '127.0.0.1:9', 7, 'x'), "
       "(NULL, '127.0.0.1:9', 'seven', 'x')");
  auto read = stored_rows(dir());
  ASSERT_TRUE(read.ok()) << read.error().message;
  ASSERT_EQ(read->size(), 3u);
  // A NULL id reads as an empty string, and a pid that is not an integer reads as none.
  EXPECT_EQ((*read)[0].id, "");
  EXPECT_FALSE((*read)[0].pid);
  EXPECT_EQ((*read)[1].id, "alice");
  EXPECT_EQ((*read)[2].id, "alice");
  EXPECT_EQ((*read)[2].pid, 7);
  for (const auto& row : *read) {
    auto removed = remove_stored_row(row, dir());
    ASSERT_TRUE(removed.ok());
    // Each row is removed by what was read from it, including the rows whose id is a blob or NULL.
    EXPECT_TRUE(*removed) << row.rowid;
  }
  EXPECT_TRUE(rows("SELECT * FROM agents").empty());

  // The row that was read goes away and the perch registers again, under
  // the same rowid: the new row stays.
  exec("INSERT INTO agents VALUES ('p', '127.0.0.1:1', 7, 'x')");
  const auto old = stored_rows(dir());
  ASSERT_TRUE(old.ok() && old->size() == 1u);
  ASSERT_TRUE(remove_agent("p", dir()).ok());
  ASSERT_TRUE(register_agent("p", loopback(2), dir()).ok());
  // The new row takes the same rowid as the one removed, so rowid alone cannot tell the two apart.
  ASSERT_EQ(stored_rows(dir())->at(0).rowid, (*old)[0].rowid);
  auto removed = remove_stored_row((*old)[0], dir());
  ASSERT_TRUE(removed.ok());
  // The removal reports that nothing matched and leaves the newly registered row in place.
  EXPECT_FALSE(*removed);
  EXPECT_EQ(lookup_address("p", dir()), "127.0.0.1:2");
}

TEST_F(RegistryTest, MissingDirectoryOrBrokenFile) {
  fs::path missing = home.root() / "missing";
  EXPECT_FALSE(register_agent("p", loopback(1), missing).ok());
  // Registering does not create a missing directory; it fails instead.
  EXPECT_FALSE(fs::exists(missing));

  // 200 bytes of 'x' are no SQLite database, so every use fails and each lookup finds nothing.
  test::write_file(dir() / ".registry", std::string(200, 'x'));
  EXPECT_FALSE(register_agent("p", loopback(1), dir()).ok());
  EXPECT_FALSE(remove_agent("p", dir()).ok());
  EXPECT_FALSE(lookup_address("p", dir()));
  EXPECT_FALSE(lookup_pid("p", dir()));
}

// Each case builds an agents object by hand that is not a plain rowid table with the four columns.
// No use may write to it, and it must be reported as damaged, with the verdict text given.
TEST_F(RegistryTest, AnAgentsTableKivDidNotMakeIsNeverWrittenAndIsReplaced) {
  const fs::path file = dir() / ".registry";
  struct Case {
    const char* what;
    std::vector<std::string> sql;
    const char* verdict;
  };
  // A row for p that a lookup through the table would find.
  const std::string columns = "id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, started TEXT NOT NULL";
  // A row that a lookup would find if the table were trusted.
  const std::string row = " VALUES ('p', '127.0.0.1:9', 1, 'then')";
  const Case cases[] = {
      {"made by hand with one column", {"CREATE TABLE agents (x)"},
       "table agents lacks the column(s) id, address, pid, started"},
      {"two of the columns, in WAL mode",
       {"PRAGMA journal_mode = WAL", "CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT)",
        "INSERT INTO agents VALUES ('p', '127.0.0.1:9')"},
       "table agents lacks the column(s) pid, started"},
      {"a view of a registry's table",
       {"CREATE TABLE kept (" + columns + ")", "INSERT INTO kept" + row, "CREATE VIEW agents AS SELECT * FROM kept"},
       "agents is a view, not a plain table"},
      {"a view, in WAL mode",
       {"PRAGMA journal_mode = WAL", "CREATE TABLE kept (" + columns + ")", "INSERT INTO kept" + row,
        "CREATE VIEW agents AS SELECT * FROM kept"},
       "agents is a view, not a plain table"},
      {"a virtual table with the columns, in WAL mode",
       {"PRAGMA journal_mode = WAL", "CREATE VIRTUAL TABLE agents USING fts5(id, address, pid, started)",
        "INSERT INTO agents" + row},
       "agents is a virtual table, not a plain one"},
      {"a virtual table of a module this SQLite lacks",
       {"PRAGMA writable_schema = ON",
        "INSERT INTO sqlite_schema VALUES ('table', 'agents', 'agents', 0, "
        "'CREATE VIRTUAL TABLE agents USING elsewhere(id, address, pid, started)')"},
       "agents is a virtual table, not a plain one"},
      {"the table WITHOUT ROWID, in WAL mode",
       {"PRAGMA journal_mode = WAL", "CREATE TABLE agents (" + columns + ") WITHOUT ROWID",
        "INSERT INTO agents" + row},
       "table agents is WITHOUT ROWID, not a plain one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<fs::path> old;
    // The whole directory is emptied, including any -wal or -shm files left by the previous case.
    for (const auto& e : fs::directory_iterator(dir())) old.push_back(e.path());
    for (const auto& p : old) fs::remove(p);
    {
      // The file is built through the raw SQLite wrapper, bypassing the registry's own schema
      // checks.
      auto raw = sqlite::Db::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ASSERT_TRUE(raw.ok());
      for (const auto& sql : c.sql) ASSERT_TRUE(raw->exec(sql.c_str()).ok()) << sql;
    }
    // A byte snapshot of the file, used to prove that the registry calls leave it untouched.
    const std::string before = test::read_file(file);
    const std::string verdict = c.verdict;

    // No listener is known, and nothing is written to it.
    EXPECT_EQ(lookup_address("p", dir()), std::nullopt);
    EXPECT_EQ(lookup_pid("p", dir()), std::nullopt);
    EXPECT_FALSE(lookup_listener("p", dir()));
    auto registered = register_agent("p", loopback(1), dir());
    ASSERT_FALSE(registered.ok());
    EXPECT_EQ(registered.error().message, verdict);
    EXPECT_FALSE(remove_agent("p", dir()).ok());
    EXPECT_EQ(test::read_file(file), before);

    // It counts as damaged: moved aside whole, and a new one serves.
    const sqlite::Health found = health(dir());
    EXPECT_TRUE(found.damaged);
    EXPECT_EQ(found.verdict, verdict);
    // The reset returns the verdict and the path of the file moved aside, whose bytes must match
    // the snapshot exactly.
    auto reset = reset_if_damaged(dir());
    ASSERT_TRUE(reset.ok()) << reset.error().message;
    ASSERT_TRUE(reset->has_value());
    EXPECT_EQ((*reset)->verdict, verdict);
    EXPECT_EQ(test::read_file((*reset)->aside), before);
    ASSERT_TRUE(register_agent("p", loopback(1), dir()).ok());
    EXPECT_EQ(lookup_address("p", dir()), "127.0.0.1:1");
    EXPECT_FALSE(health(dir()).damaged);
    // After the fresh registry is in place, a second reset finds nothing to do and returns an
    // empty optional.
    auto again = reset_if_damaged(dir());
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->has_value());
  }
}

// Each of 30 rounds starts with a garbage file and forks five children: child 0 resets once, child
// 1 registers ten times, and children 2 to 4 look up the pid ten times.
TEST_F(RegistryTest, AResetRacingOtherUsesKeepsTheDamagedFileAndStartsASoundOne) {
  // Processes that look up, register and reset while a damaged registry is
  // replaced: a use that opened the old file must never take the new
  // registry's journal or WAL for its own, which would empty or overwrite
  // the file moved aside, or damage the new one.
  const std::string garbage(4096, 'x');
  const fs::path file = dir() / ".registry";
  int lost = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::vector<fs::path> old;
    for (const auto& e : fs::directory_iterator(dir())) old.push_back(e.path());
    for (const auto& p : old) fs::remove(p);
    test::write_file(file, garbage);
    std::vector<pid_t> kids;
    for (int k = 0; k < 5; ++k) {
      const pid_t pid = fork();
      if (pid == 0) {
        if (k == 0) _exit(reset_if_damaged(dir()).ok() ? 0 : 1);
        for (int i = 0; i < 10; ++i) {
          if (k == 1) {
            (void)register_agent("p", loopback(1), dir());
          } else {
            (void)lookup_pid("p", dir());
          }
        }
        _exit(0);
      }
      kids.push_back(pid);
    }
    for (pid_t pid : kids) {
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir())) {
      const std::string name = e.path().filename().string();
      // ".registry.corrupt-" is 18 characters long, so a further '-' from index 18 on marks a
      // companion file such as a journal, and those are skipped.
      if (name.rfind(".registry.corrupt-", 0) == 0 && name.find('-', 18) == std::string::npos) {
        aside.push_back(e.path());
      }
    }
    // Exactly one aside file per round: concurrent resets must not move the file twice.
    ASSERT_EQ(aside.size(), 1u);
    // Rounds where the aside file differs from the garbage are counted rather than failed at once,
    // and the total must be zero.
    if (test::read_file(aside[0]) != garbage) ++lost;
    EXPECT_FALSE(health(dir()).damaged) << health(dir()).verdict;
    ASSERT_TRUE(register_agent("p", loopback(2), dir()).ok());
    EXPECT_EQ(lookup_address("p", dir()), "127.0.0.1:2");
  }
  EXPECT_EQ(lost, 0);
}

TEST_F(RegistryTest, ARegistryFileThatIsALinkIsNeverOpened) {
  const fs::path elsewhere = home.root() / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_TRUE(register_agent("theirs", loopback(7), elsewhere).ok());
  fs::create_symlink(elsewhere / ".registry", dir() / ".registry");
  // Every kind of use must throw FatalError with exactly this text, before anything is opened
  // through the link.
  const std::string refusal = "UNSAFE_DATA_HOME: " + (dir() / ".registry").string() + " is a symbolic link";
  const std::pair<const char*, std::function<void()>> uses[] = {
      {"lookup", [&] { (void)lookup_address("theirs", dir()); }},
      {"register", [&] { (void)register_agent("mine", loopback(8), dir()); }},
      {"remove", [&] { (void)remove_agent("theirs", dir()); }},
      {"health", [&] { (void)health(dir()); }},
  };
  for (const auto& [what, use] : uses) {
    SCOPED_TRACE(what);
    std::string said = "<no fatal error>";
    try {
      use();
    } catch (const FatalError& e) {
      said = e.what();
    }
    EXPECT_EQ(said, refusal);
  }
  // The linked registry in the other directory keeps its row and gains none.
  EXPECT_EQ(lookup_address("theirs", elsewhere), "127.0.0.1:7");
  EXPECT_EQ(lookup_address("mine", elsewhere), std::nullopt);
}

TEST_F(RegistryTest, IdsAreBoundNotSpliced) {
  const std::string tricky = "p'; DROP TABLE agents; --";
  // The id contains a quote and SQL text, and it must be stored and matched verbatim as a bound
  // value.
  ASSERT_TRUE(register_agent(tricky, loopback(9), dir()).ok());
  EXPECT_EQ(lookup_address(tricky, dir()).value_or(""), "127.0.0.1:9");
  EXPECT_EQ(rows("SELECT id FROM agents")[0][0], tricky);
}

TEST(RegistryAddress, TextFormAndBack) {
  EXPECT_EQ(socket_addr_text(loopback(0)), "127.0.0.1:0");
  EXPECT_EQ(socket_addr_text(loopback(65535)), "127.0.0.1:65535");
  auto a = parse_socket_address("127.0.0.1:5001");
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->ipv4());
  // An IPv4 result has the length of a sockaddr_in.
  EXPECT_EQ(a->length, sizeof(sockaddr_in));
  EXPECT_EQ(socket_addr_text(*a->ipv4()), "127.0.0.1:5001");
}

TEST(RegistryAddress, ABracketedIpv6AddressIsRead) {
  // What a hand-written row may hold, read the same for every use of a row.
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
  };
  // inet_ntop writes the fully spelled-out form of ::1 in its short form, and keeps the
  // IPv4-mapped form as it is.
  for (const Case& c : {Case{"[::1]:80", "::1", 80}, Case{"[::1]:0", "::1", 0},
                        Case{"[0:0:0:0:0:0:0:1]:65535", "::1", 65535},
                        Case{"[::ffff:127.0.0.1]:4000", "::ffff:127.0.0.1", 4000}}) {
    SCOPED_TRACE(c.text);
    const auto a = parse_socket_address(c.text);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ipv4());
    ASSERT_EQ(a->get()->sa_family, AF_INET6);
    EXPECT_EQ(a->length, sizeof(sockaddr_in6));
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a->storage);
    char host[INET6_ADDRSTRLEN] = {};
    ASSERT_NE(inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host), nullptr);
    EXPECT_STREQ(host, c.host);
    EXPECT_EQ(ntohs(v6->sin6_port), c.port);
  }
}

TEST(RegistryAddress, AnythingElseIsNoAddress) {
  // Rejected inputs include a missing or empty port, ports over 65535, signs, trailing text, host
  // names, short IPv4 forms, unbracketed IPv6, scope ids, IPv4 inside brackets and empty brackets.
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:+1",
                          "127.0.0.1:80x", "localhost:80", "127.1:80", "127.0.0.1:123456", "::1:80", "[::1]",
                          "[::1]:", "[::1]80", "[::1:80", "[::1]:65536", "[::1%lo]:80", "[localhost]:80",
                          "[127.0.0.1]:80", "[]:80"}) {
    EXPECT_FALSE(parse_socket_address(bad)) << bad;
  }
  // A NUL ends the text for the C library, never for the address.
  using namespace std::string_view_literals;
  // string_view literals keep the embedded NUL, so the parser has to check the full length instead
  // of stopping at the first NUL.
  for (std::string_view bad : {"127.0.0.1\0=:00"sv, "127.0.0.1\0:80"sv, "127.0.0.1:8\0"sv, "\0127.0.0.1:80"sv,
                               "[::1\0junk]:80"sv, "[::1]:8\0"sv}) {
    EXPECT_FALSE(parse_socket_address(bad)) << bad.size();
  }
}

}  // namespace
}  // namespace kiv::registry
