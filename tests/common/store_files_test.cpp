// The files the spool and the registry leave behind: their WAL files stay
// between uses, a registry lookup writes nothing at all, and what is stored
// keeps its form, so that a plain SQLite client that runs the stated
// statements (open flags 0x8046, WAL and busy-time-out pragmas, creation and
// migration statements, then the operation's statement) reads and writes
// the same files, and kiv reads what such a client wrote.
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "support/temp_home.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// A client that knows only the stated statements and the raw C API.
class PlainClient {
 public:
  // Opens `file` and runs the set-up `setup` (pragmas and creation
  // statements, in order; errors of the statements listed in `may_fail`
  // are discarded).
  PlainClient(const fs::path& file, const std::vector<std::string>& setup,
              const std::vector<std::string>& may_fail = {}) {
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db_, 0x8046, nullptr), SQLITE_OK);
    for (const auto& sql : setup) EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    for (const auto& sql : may_fail) sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }
  ~PlainClient() { sqlite3_close(db_); }
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;

  // Runs `sql` with text and integer parameters (?1, ?2 ...); every row as
  // texts.
  std::vector<std::vector<std::string>> run(const std::string& sql,
                                            const std::vector<std::string>& texts = {},
                                            const std::vector<std::int64_t>& ints = {}) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
    int i = 1;
    for (const auto& t : texts) sqlite3_bind_text(st, i++, t.c_str(), -1, SQLITE_TRANSIENT);
    for (auto n : ints) sqlite3_bind_int64(st, i++, n);
    std::vector<std::vector<std::string>> rows;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const auto* p = sqlite3_column_text(st, c);
        row.emplace_back(p != nullptr ? reinterpret_cast<const char*>(p) : "NULL");
      }
      rows.push_back(row);
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<std::string> spool_setup() {
  return {"PRAGMA journal_mode = WAL", "PRAGMA busy_timeout = 5000", std::string(spool::kCreateTable)};
}
std::vector<std::string> spool_migrations() {
  return {std::string(spool::kMigrateDelivered), std::string(spool::kMigrateDeferred)};
}
std::vector<std::string> registry_setup() {
  return {"PRAGMA journal_mode = WAL", "PRAGMA busy_timeout = 5000",
          std::string(registry::kCreateTable)};
}

sockaddr_in loopback(std::uint16_t port) {
  return *registry::parse_socket_address("127.0.0.1:" + std::to_string(port))->ipv4();
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

fs::path with(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

class StoreFiles : public test::TempHomeTest {
 protected:
  void SetUp() override {
    root = home.root() / "kivery";
    fs::create_directories(root);
  }
  fs::path root;
};

TEST_F(StoreFiles, WalFilesStayBetweenUsesAndTheStoreStaysInWalMode) {
  ASSERT_TRUE(spool::spool_message("p", "a", "one", root).ok());
  ASSERT_TRUE(registry::register_agent("p", loopback(4000), root).ok());
  for (const fs::path& file : {spool::spool_path("p", root), root / ".registry"}) {
    SCOPED_TRACE(file.string());
    EXPECT_TRUE(file_exists(with(file, "-wal")));
    EXPECT_TRUE(file_exists(with(file, "-shm")));
    PlainClient plain(file, {});
    EXPECT_EQ(plain.run("PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"wal"}}));
  }
}

TEST_F(StoreFiles, FilesKivLeftServeAPlainClientAndKivReadsWhatItWrote) {
  const fs::path spool_file = spool::spool_path("p", root);
  ASSERT_TRUE(spool::spool_message("p", "a", "first", root).ok());
  ASSERT_TRUE(spool::spool_message_deferred("p", "b", "later", root).ok());
  ASSERT_TRUE(spool::drain_non_deferred("p", root).ok());  // "first" is now delivered
  ASSERT_TRUE(registry::register_agent("p", loopback(4001), root).ok());

  {
    PlainClient plain(spool_file, spool_setup(), spool_migrations());
    EXPECT_EQ(plain.run("SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 "
                        "ORDER BY id ASC")
                  .size(),
              1u);
    EXPECT_EQ(plain.run("SELECT id, from_id, body, deferred, delivered FROM messages ORDER BY id ASC"),
              (std::vector<std::vector<std::string>>{{"1", "a", "first", "0", "1"},
                                                     {"2", "b", "later", "1", "0"}}));
    plain.run("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
              "VALUES (?1, ?2, ?3, ?4, 0)",
              {"c", "from outside"}, {1700000000, 0});
  }
  {
    PlainClient plain(root / ".registry", registry_setup());
    EXPECT_EQ(plain.run("SELECT address FROM agents WHERE id = ?1", {"p"}),
              (std::vector<std::vector<std::string>>{{"127.0.0.1:4001"}}));
    plain.run("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)",
              {"q", "127.0.0.1:4002"}, {77, 0});
  }
  // The plain client was the last to close: it checkpointed and removed the
  // WAL files, as SQLite does by default. kiv reads the files all the same.
  EXPECT_FALSE(file_exists(with(root / ".registry", "-wal")));
  EXPECT_EQ(registry::lookup_address("q", root), "127.0.0.1:4002");
  EXPECT_EQ(registry::lookup_pid("q", root), 77u);
  EXPECT_EQ(registry::lookup_address("p", root), "127.0.0.1:4001");
  auto waiting = spool::peek_all("p", root);
  ASSERT_TRUE(waiting.ok()) << waiting.error().message;
  ASSERT_EQ(waiting->size(), 2u);
  EXPECT_EQ((*waiting)[0].body, "later");
  EXPECT_EQ((*waiting)[1], (spool::SpoolEntry{3, "c", "from outside", 1700000000}));
  ASSERT_TRUE(spool::spool_message("p", "d", "after", root).ok());
  EXPECT_EQ(spool::pending_count("p", root).value(), 3u);
}

// A plain client that keeps its connection open while kiv works beside it
// sees kiv's writes, and kiv sees its writes, through the shared WAL.
TEST_F(StoreFiles, KivAndAPlainClientShareTheFilesAtTheSameTime) {
  ASSERT_TRUE(registry::register_agent("p", loopback(4010), root).ok());
  ASSERT_TRUE(spool::spool_message("p", "a", "one", root).ok());
  PlainClient reg(root / ".registry", registry_setup());
  PlainClient sp(spool::spool_path("p", root), spool_setup(), spool_migrations());
  ASSERT_TRUE(registry::register_agent("p", loopback(4011), root).ok());
  EXPECT_EQ(reg.run("SELECT address FROM agents WHERE id = ?1", {"p"}),
            (std::vector<std::vector<std::string>>{{"127.0.0.1:4011"}}));
  reg.run("DELETE FROM agents WHERE id = ?1", {"p"});
  EXPECT_EQ(registry::lookup_address("p", root), std::nullopt);
  sp.run("UPDATE messages SET delivered = 1 WHERE id = ?1", {}, {1});
  EXPECT_EQ(spool::pending_count("p", root).value(), 0u);
  ASSERT_TRUE(spool::spool_message("p", "a", "two", root).ok());
  EXPECT_EQ(sp.run("SELECT body FROM messages WHERE delivered = 0"),
            (std::vector<std::vector<std::string>>{{"two"}}));
}

// Every operation opens and closes its own connection, so each one finds
// no other connection open; the WAL must still stay short, or every opening
// would read all of it.
TEST_F(StoreFiles, TheWalStaysShortAcrossManyOpenings) {
  const std::uintmax_t bound =
      32 + static_cast<std::uintmax_t>(sqlite::Db::kCheckpointPages + 8) * (4096 + 24);
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(spool::spool_message("p", "a", std::string(300, 'm'), root).ok());
    ASSERT_TRUE(registry::register_agent("r" + std::to_string(i), loopback(5000), root).ok());
    ASSERT_TRUE(registry::remove_agent("r" + std::to_string(i), root).ok());
  }
  EXPECT_LE(fs::file_size(with(spool::spool_path("p", root), "-wal")), bound);
  EXPECT_LE(fs::file_size(with(root / ".registry", "-wal")), bound);
  EXPECT_EQ(spool::pending_count("p", root).value(), 60u);
}

// Name, size, modification time and bytes of every file in `dir`.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string bytes;
    if (FILE* f = std::fopen(e.path().c_str(), "rb")) {
      std::array<char, 4096> buf{};
      std::size_t n;
      while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) bytes.append(buf.data(), n);
      std::fclose(f);
    }
    out[e.path().filename().string()] = std::to_string(st.st_size) + " " +
                                        std::to_string(st.st_mtim.tv_sec) + "." +
                                        std::to_string(st.st_mtim.tv_nsec) + " " + bytes;
  }
  return out;
}

TEST_F(StoreFiles, ARegistryLookupChangesNoFile) {
  ASSERT_TRUE(registry::register_agent("p", loopback(4020), root).ok());
  ASSERT_TRUE(registry::register_agent("q", loopback(4021), root).ok());
  const auto before = snapshot(root);
  ASSERT_EQ(before.size(), 3u);  // .registry and its -wal and -shm
  EXPECT_EQ(registry::lookup_address("p", root), "127.0.0.1:4020");
  EXPECT_EQ(registry::lookup_pid("q", root), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(registry::lookup_address("none", root), std::nullopt);
  EXPECT_EQ(snapshot(root), before);
}

// A registry that only exists as its main file (its last user removed the
// WAL files) or does not exist yet still gets the full set-up on a lookup.
TEST_F(StoreFiles, LookupsOfAMissingRegistryCreateIt) {
  EXPECT_EQ(registry::lookup_address("p", root), std::nullopt);
  EXPECT_TRUE(file_exists(root / ".registry"));
  PlainClient plain(root / ".registry", {});
  EXPECT_EQ(plain.run("SELECT COUNT(*) FROM agents"), (std::vector<std::vector<std::string>>{{"0"}}));
}

// A spool made before the two newest columns, and a file without the table,
// are brought up to date by the next opening.
TEST_F(StoreFiles, OldOrEmptySpoolsStillGetTheirSetUp) {
  const fs::path old_file = spool::spool_path("old", root);
  fs::create_directories(old_file.parent_path());
  {
    PlainClient plain(old_file, {"PRAGMA journal_mode = WAL",
                                 "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                 "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER "
                                 "NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)"});
    plain.run("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'kept', 5)");
  }
  ASSERT_TRUE(spool::spool_message_deferred("old", "b", "new", root).ok());
  auto old_rows = spool::peek_all("old", root);
  ASSERT_TRUE(old_rows.ok()) << old_rows.error().message;
  ASSERT_EQ(old_rows->size(), 2u);
  EXPECT_EQ(spool::pending_count_non_deferred("old", root).value(), 1u);

  const fs::path empty_file = spool::spool_path("empty", root);
  fs::create_directories(empty_file.parent_path());
  { PlainClient plain(empty_file, {"PRAGMA journal_mode = WAL"}); }
  ASSERT_TRUE(spool::spool_message("empty", "a", "x", root).ok());
  EXPECT_EQ(spool::pending_count("empty", root).value(), 1u);
}

}  // namespace
}  // namespace kiv
