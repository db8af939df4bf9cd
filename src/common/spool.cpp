// The spool's table: how a spool is opened and set up, and the statements
// that store, count, look at, take and mark its messages. Every taking
// operation marks what it takes in the same transaction, or leaves it
// waiting; a row that cannot be read is set aside and never holds back the
// rows behind it. Salvage, the quiet stamp and the print record live beside
// this file (spool_salvage.cpp, spool_quiet.cpp, spool_printed.cpp).
#include "common/spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/fileio.hpp"
#include "common/kivery.hpp"
#include "common/time.hpp"

namespace kiv::spool {

const std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages ("
    "\n            id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "\n            from_id TEXT NOT NULL,"
    "\n            body TEXT NOT NULL,"
    "\n            created_at INTEGER NOT NULL,"
    "\n            ttl_seconds INTEGER NOT NULL DEFAULT 0,"
    "\n            delivered INTEGER NOT NULL DEFAULT 0,"
    "\n            deferred INTEGER NOT NULL DEFAULT 0"
    "\n        )";
const std::string_view kMigrateDelivered =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
const std::string_view kMigrateDeferred =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";

namespace {

constexpr std::string_view kInsertOrdinary =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view kInsertDeferred =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 1)";
// A row counts while the purge would keep it: the purge's condition is not
// true (for a value of another type or NULL it may be neither true nor false).
constexpr std::string_view kCountAll =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds > 0 AND created_at + ttl_seconds < ?1) IS NOT TRUE";
constexpr std::string_view kCountNonDeferred =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds > 0 AND created_at + ttl_seconds < ?1) IS NOT TRUE";
constexpr std::string_view kPurge =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
// Every statement that reads rows selects the row id last: a row that
// cannot be read, its id included, is set aside by it (in a spool's own
// table the row id is the id).
constexpr std::string_view kPeekAll =
    "SELECT id, from_id, body, created_at, rowid FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kPeekNonDeferred =
    "SELECT id, from_id, body, created_at, rowid FROM messages WHERE delivered = 0 AND deferred = 0 "
    "ORDER BY id ASC";
constexpr std::string_view kPeekNonDeferredAfter =
    "SELECT id, from_id, body, created_at, rowid FROM messages WHERE delivered = 0 AND deferred = 0 "
    "AND id > ?1 ORDER BY id ASC LIMIT ?2";
// The first rows of kPeekNonDeferred, for the same parameters as the one
// above (?1 is not used): no bound on the id, so that rows whose id is no
// integer (NULL comes before every number) are met too.
constexpr std::string_view kPeekNonDeferredFirst =
    "SELECT id, from_id, body, created_at, rowid FROM messages WHERE delivered = 0 AND deferred = 0 "
    "ORDER BY id ASC LIMIT ?2";
// The same two with deferred rows included.
constexpr std::string_view kPeekAllAfter =
    "SELECT id, from_id, body, created_at, rowid FROM messages WHERE delivered = 0 "
    "AND id > ?1 ORDER BY id ASC LIMIT ?2";
constexpr std::string_view kPeekAllFirst =
    "SELECT id, from_id, body, created_at, rowid FROM messages WHERE delivered = 0 "
    "ORDER BY id ASC LIMIT ?2";
constexpr std::string_view kSelectAll =
    "SELECT id, from_id, body, rowid FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kSelectNonDeferred =
    "SELECT id, from_id, body, rowid FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view kMarkOne = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kMarkRow = "UPDATE messages SET delivered = 1 WHERE rowid = ?1";
constexpr std::string_view kCreateSetAside =
    "CREATE TABLE IF NOT EXISTS set_aside ("
    "id INTEGER PRIMARY KEY, from_id BLOB, body BLOB, created_at, "
    "reason TEXT NOT NULL, set_aside_at INTEGER NOT NULL)";
constexpr std::string_view kCopyToSetAside =
    "INSERT OR IGNORE INTO set_aside (id, from_id, body, created_at, reason, set_aside_at) "
    "SELECT rowid, CAST(from_id AS BLOB), CAST(body AS BLOB), created_at, ?2, ?3 "
    "FROM messages WHERE rowid = ?1";

// Every column of a spool's table, and the ones that every spool had from
// the first: a table without one of these is no spool's, and the migrations
// cannot make it one.
constexpr const char* kColumns[] = {"id",          "from_id",   "body",    "created_at",
                                    "ttl_seconds", "delivered", "deferred"};
constexpr sqlite::TableShape kFullShape{"messages", kColumns};
constexpr sqlite::TableShape kFirstShape{"messages", std::span(kColumns).first(5)};

// A spool in WAL mode whose table is a plain one with every column is
// opened as it is: the journal mode is kept in the file, and the creation
// and migration steps would change nothing.
std::optional<sqlite::Db> open_existing(const fs::path& file) {
  if (!sqlite::is_wal_file(file)) return std::nullopt;
  auto db = sqlite::Db::open(file, kOpenFlags & ~SQLITE_OPEN_CREATE);
  if (!db) return std::nullopt;
  sqlite::wait_when_busy(db->get());
  db->keep_wal_files();
  if (!db->fits(kFullShape)) return std::nullopt;
  return std::move(*db);
}

// <kivery_dir>/<perch_id>/.has-messages, whatever root the spool lies
// under; empty for an id that names no perch.
fs::path marker_path(std::string_view perch_id) {
  if (!kivery::is_valid_perch_id(perch_id)) return {};
  return kivery::kivery_dir() / fs::path(std::string(perch_id)) / ".has-messages";
}

}  // namespace

Result<sqlite::Db> open_with_setup(const fs::path& file) {
  auto db = sqlite::Db::open_wal(file, kOpenFlags, &kFirstShape);
  if (!db) return db.error();
  if (auto s = db->exec(std::string(kCreateTable).c_str()); !s) return s.error();
  // On a spool that has both columns already these fail every time.
  (void)db->exec(std::string(kMigrateDelivered).c_str());
  (void)db->exec(std::string(kMigrateDeferred).c_str());
  return db;
}

namespace {

struct Row {
  std::int64_t id;
  std::string from_id;
  std::string body;
};

// The reason why column `col` (named `name`) of the current row cannot be
// read with the type wanted; none when it can.
std::optional<std::string> unreadable_column(const sqlite::Stmt& st, int col, const char* name,
                                             bool text) {
  const int t = st.column_type(col);
  if (text ? t == SQLITE_TEXT : t == SQLITE_INTEGER) {
    if (!text) return std::nullopt;
    std::string why;
    if (sqlite::valid_utf8(st.column_raw(col), &why)) return std::nullopt;
    return why;
  }
  const char* tn = t == SQLITE_INTEGER ? "Integer"
                   : t == SQLITE_FLOAT ? "Real"
                   : t == SQLITE_TEXT  ? "Text"
                   : t == SQLITE_BLOB  ? "Blob"
                                       : "Null";
  return std::string("Invalid column type ") + tn + " at index: " + std::to_string(col) +
         ", name: " + name;
}

// A row met by a reader that cannot be read, by its row id, with the reason.
struct BadRow {
  std::int64_t rowid;
  std::string reason;
};

// Reads the current row of a select whose columns are id, from_id, body,
// with `with_created` created_at, and the row id. A row that cannot be read,
// an id that is no integer included, is added to `bad` instead.
std::optional<SpoolEntry> read_entry(const sqlite::Stmt& st, bool with_created,
                                     std::vector<BadRow>& bad) {
  static const char* const kNames[] = {"id", "from_id", "body", "created_at"};
  const int last = with_created ? 3 : 2;
  for (int col = 0; col <= last; ++col) {
    if (auto why = unreadable_column(st, col, kNames[col], col == 1 || col == 2)) {
      bad.push_back({sqlite3_column_int64(st.get(), last + 1), std::move(*why)});
      return std::nullopt;
    }
  }
  const auto id = st.column_int64(0);
  SpoolEntry e{*id, std::string(st.column_raw(1)), std::string(st.column_raw(2)), 0};
  if (with_created) e.created_at = *st.column_int64(3);
  return e;
}

// Sets the rows `bad` aside (see kSetAsideTable): copies each into the side
// table and marks it delivered, all or none. Inside the caller's transaction
// (as a savepoint, so that a failure here leaves the caller's work intact)
// when `in_transaction`, else in a transaction of its own.
Status set_aside_rows(sqlite::Db& db, const std::vector<BadRow>& bad, bool in_transaction) {
  if (bad.empty()) return {};
  if (auto s = db.exec(in_transaction ? "SAVEPOINT set_aside" : "BEGIN IMMEDIATE"); !s) return s;
  auto fail = [&](Status s) {
    (void)db.exec(in_transaction ? "ROLLBACK TO set_aside" : "ROLLBACK");
    if (in_transaction) (void)db.exec("RELEASE set_aside");
    return s;
  };
  if (auto s = db.exec(std::string(kCreateSetAside).c_str()); !s) return fail(s);
  auto copy = db.prepare(kCopyToSetAside);
  if (!copy) return fail(copy.error());
  auto mark = db.prepare(kMarkRow);
  if (!mark) return fail(mark.error());
  const std::int64_t now = time::now_epoch();
  for (const BadRow& row : bad) {
    Status s = copy->bind_int64(1, row.rowid);
    if (s) s = copy->bind_text(2, row.reason);
    if (s) s = copy->bind_int64(3, now);
    if (s) s = copy->run();
    if (s) s = copy->reset();
    if (s) s = mark->bind_int64(1, row.rowid);
    if (s) s = mark->run();
    if (s) s = mark->reset();
    if (!s) return fail(s);
  }
  if (auto s = db.exec(in_transaction ? "RELEASE set_aside" : "COMMIT"); !s) return fail(s);
  return {};
}

void rollback(sqlite::Db& db);

// The insert runs under the spool's write lock, and only while the spool is
// still the one at its path. A removal moves the perch directory away first
// and takes the write lock after that (settle_senders): a sender either
// commits before the removal reads the spool, or finds the spool moved and
// stores nothing.
Status store(std::string_view perch_id, std::string_view from_id, std::string_view body,
             const fs::path& root, std::string_view insert_sql) {
  auto db = open_spool(perch_id, root);
  // A perch directory moved away between its look and the open of its
  // spool: once more, as a send that comes after it.
  if (!db) db = open_spool(perch_id, root);
  if (!db) return db.error();
  std::int64_t now = time::now_epoch();
  auto st = db->prepare(insert_sql);
  if (!st) return st.error();
  if (auto s = st->bind_text(1, from_id); !s) return s;
  if (auto s = st->bind_text(2, body); !s) return s;
  if (auto s = st->bind_int64(3, now); !s) return s;
  if (auto s = st->bind_int64(4, 0); !s) return s;
  if (auto s = db->exec("BEGIN IMMEDIATE"); !s) return s;
  Status s;
  if (spool_moved(*db)) s = Error{std::string(kPerchGone)};
  if (s) s = st->run();
  if (s) s = db->exec("COMMIT");
  if (!s) {
    rollback(*db);
    return s;
  }
  mark_has_messages(perch_id);
  return {};
}

Result<std::uint64_t> count_on(sqlite::Db& db, std::string_view sql) {
  std::int64_t now = time::now_epoch();
  auto st = db.prepare(sql);
  if (!st) return st.error();
  if (auto s = st->bind_int64(1, now); !s) return s.error();
  if (st->step() != sqlite::Stmt::Step::Row) return Error{st->last_error()};
  auto n = st->column_int64(0);
  if (!n) return Error{"Invalid column type at index: 0"};
  return static_cast<std::uint64_t>(*n);
}

Result<std::uint64_t> count(std::string_view perch_id, const fs::path& root,
                            std::string_view sql) {
  auto db = open_spool(perch_id, root);
  if (!db) return db.error();
  return count_on(*db, sql);
}

// Reads the rows of a prepared peek statement, at most `limit`; the
// unreadable ones go to `bad`. `scanned` counts every row stepped over.
std::vector<SpoolEntry> read_entries(sqlite::Stmt& st, std::vector<BadRow>& bad,
                                     std::size_t limit = SIZE_MAX, std::size_t* scanned = nullptr,
                                     std::int64_t* last_id = nullptr) {
  std::vector<SpoolEntry> out;
  while (out.size() < limit && st.step() == sqlite::Stmt::Step::Row) {
    if (scanned != nullptr) ++*scanned;
    if (last_id != nullptr) *last_id = st.column_int64(0).value_or(*last_id);
    if (auto e = read_entry(st, true, bad)) out.push_back(std::move(*e));
  }
  return out;
}

// Deletes the expired rows, then reads the rows `sql` selects and sets the
// unreadable ones aside.
Result<std::vector<SpoolEntry>> peek_on(sqlite::Db& db, std::string_view sql) {
  if (auto s = purge_expired(db); !s) return s.error();
  std::vector<BadRow> bad;
  std::vector<SpoolEntry> out;
  {
    auto st = db.prepare(sql);
    if (!st) return st.error();
    out = read_entries(*st, bad);
  }
  // A failure leaves them waiting, stepped over as before.
  (void)set_aside_rows(db, bad, false);
  return out;
}

Result<std::vector<SpoolEntry>> peek(std::string_view perch_id, const fs::path& root,
                                     std::string_view sql) {
  auto db = open_spool(perch_id, root);
  if (!db) return db.error();
  return peek_on(*db, sql);
}

// Ends an open transaction on a failure path; the connection's close would
// do the same, this only makes it explicit.
void rollback(sqlite::Db& db) { (void)db.exec("ROLLBACK"); }

// Marks `ids` delivered in one write transaction, all of them or none.
Status mark_on(sqlite::Db& db, std::span<const std::int64_t> ids) {
  if (auto s = db.exec("BEGIN IMMEDIATE"); !s) return s;
  auto up = db.prepare(kMarkOne);
  if (!up) {
    rollback(db);
    return up.error();
  }
  for (std::int64_t id : ids) {
    Status s = up->bind_int64(1, id);
    if (s) s = up->run();
    if (s) s = up->reset();
    if (!s) {
      rollback(db);
      return s;
    }
  }
  if (auto s = db.exec("COMMIT"); !s) {
    rollback(db);
    return s;
  }
  return {};
}

// Purges, runs `select_sql` and marks what it selected delivered, all in one
// write transaction taken before the select, so that no other reader can
// select the same rows before these are marked; the rows come back only once
// that has committed. At most `limit` readable rows are taken; the
// unreadable rows met on the way are set aside in the same transaction.
Result<std::vector<Row>> take(std::string_view perch_id, const fs::path& root,
                              std::string_view select_sql, std::size_t limit) {
  auto db = open_spool(perch_id, root);
  if (!db) return db.error();
  if (auto s = db->exec("BEGIN IMMEDIATE"); !s) return s.error();
  if (auto s = purge_expired(*db); !s) {
    rollback(*db);
    return s.error();
  }
  std::vector<Row> rows;
  std::vector<BadRow> bad;
  {
    auto st = db->prepare(select_sql);
    if (!st) {
      rollback(*db);
      return st.error();
    }
    while (rows.size() < limit && st->step() == sqlite::Stmt::Step::Row) {
      if (auto e = read_entry(*st, false, bad)) {
        rows.push_back(Row{e->id, std::move(e->from_id), std::move(e->body)});
      }
    }
  }
  // A failure leaves them waiting, stepped over as before.
  (void)set_aside_rows(*db, bad, true);
  if (!rows.empty()) {
    auto up = db->prepare(kMarkOne);
    if (!up) {
      rollback(*db);
      return up.error();
    }
    for (const Row& row : rows) {
      Status s = up->bind_int64(1, row.id);
      if (s) s = up->run();
      if (s) s = up->reset();
      if (!s) {
        rollback(*db);
        return s.error();
      }
    }
  }
  if (auto s = db->exec("COMMIT"); !s) {
    rollback(*db);
    return s.error();
  }
  return rows;
}

Result<std::vector<std::string>> drain(std::string_view perch_id, const fs::path& root,
                                       std::string_view select_sql) {
  auto rows = take(perch_id, root, select_sql, SIZE_MAX);
  if (!rows) return rows.error();
  std::vector<std::string> texts;
  texts.reserve(rows->size());
  for (const Row& row : *rows) texts.push_back(drained_text(row.from_id, row.body));
  return texts;
}
}  // namespace

std::optional<std::string> misfit(const fs::path& file) { return sqlite::misfit(file, kFirstShape); }

// Its perch directory was moved away to be removed.
bool spool_moved(sqlite::Db& db) {
  int moved = 0;
  return sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

std::string drained_text(std::string_view from_id, std::string_view body) {
  if (from_id.empty()) return std::string(body);
  std::string out;
  out.reserve(13 + from_id.size() + 1 + body.size());
  out += "__REPLY_TO__:";
  out += from_id;
  out += '\n';
  out += body;
  return out;
}

fs::path spool_path(std::string_view perch_id, const fs::path& root) {
  return root / fs::path(std::string(perch_id)) / "spool.db";
}

fs::path take_lock_path(std::string_view perch_id, const fs::path& root) {
  return root / fs::path(std::string(perch_id)) / "spool.db.take-lock";
}
Result<sqlite::Db> open_spool(std::string_view perch_id, const fs::path& root) {
  if (!kivery::is_valid_perch_id(perch_id)) {
    return Error{"invalid perch id: " + std::string(perch_id)};
  }
  fs::path dir = root / fs::path(std::string(perch_id));
  if (auto err = kivery::make_private_dirs(dir)) return Error{err.message()};
  // Never a spool in a directory that a link or somebody else chose.
  if (!kivery::is_private_perch_dir(dir)) {
    return Error{std::string(kivery::kUnsafeDataHome) + ": " + dir.string() + " is not a private directory"};
  }
  if (auto db = open_existing(dir / "spool.db")) return std::move(*db);
  return open_with_setup(dir / "spool.db");
}

Status purge_expired(sqlite::Db& db) {
  std::int64_t now = time::now_epoch();
  auto st = db.prepare(kPurge);
  if (!st) return st.error();
  if (auto s = st->bind_int64(1, now); !s) return s;
  return st->run();
}

void mark_has_messages(std::string_view perch_id) {
  const fs::path marker = marker_path(perch_id);
  if (marker.empty()) return;
  (void)fileio::write_all(marker, "");
}

Status spool_message(std::string_view perch_id, std::string_view from_id, std::string_view body,
                     const fs::path& root) {
  return store(perch_id, from_id, body, root, kInsertOrdinary);
}

bool perch_gone(const Error& error) { return error.message == kPerchGone; }

Status settle_senders(std::string_view perch_id, const fs::path& root) {
  auto db = open_spool(perch_id, root);
  if (!db) return db.error();
  if (auto s = db->exec("BEGIN IMMEDIATE"); !s) return s;
  rollback(*db);
  return {};
}

Status spool_message_deferred(std::string_view perch_id, std::string_view from_id,
                              std::string_view body, const fs::path& root) {
  return store(perch_id, from_id, body, root, kInsertDeferred);
}

Result<std::uint64_t> pending_count(std::string_view perch_id, const fs::path& root) {
  return count(perch_id, root, kCountAll);
}

Result<std::uint64_t> pending_count_non_deferred(std::string_view perch_id, const fs::path& root) {
  return count(perch_id, root, kCountNonDeferred);
}
Result<std::vector<SpoolEntry>> peek_all(std::string_view perch_id, const fs::path& root) {
  return peek(perch_id, root, kPeekAll);
}

Result<std::vector<SpoolEntry>> peek_non_deferred(std::string_view perch_id,
                                                  const fs::path& root) {
  return peek(perch_id, root, kPeekNonDeferred);
}

Result<std::vector<std::string>> drain_all(std::string_view perch_id, const fs::path& root) {
  return drain(perch_id, root, kSelectAll);
}

Result<std::vector<std::string>> drain_non_deferred(std::string_view perch_id,
                                                    const fs::path& root) {
  return drain(perch_id, root, kSelectNonDeferred);
}

Result<std::optional<std::string>> drain_one(std::string_view perch_id, const fs::path& root) {
  auto rows = take(perch_id, root, kSelectAll, 1);
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(drained_text(rows->front().from_id, rows->front().body));
}

Status mark_delivered(std::string_view perch_id, std::span<const std::int64_t> ids,
                      const fs::path& root) {
  if (ids.empty()) return {};
  auto db = open_spool(perch_id, root);
  if (!db) return db.error();
  return mark_on(*db, ids);
}

Reader::Reader(std::string perch_id, fs::path root)
    : perch_id_(perch_id),
      db_(spool_path(perch_id, root), [id = perch_id, root = root]() -> Result<sqlite::Db> {
        auto db = open_spool(id, root);
        if (db) (void)db->exec("PRAGMA synchronous = NORMAL");
        return db;
      }) {}

Result<std::vector<SpoolEntry>> Reader::peek_non_deferred(std::int64_t after_id, std::size_t limit,
                                                          bool purge) {
  return peek_waiting(after_id, limit, purge, false);
}

Result<std::vector<SpoolEntry>> Reader::peek_waiting(std::int64_t after_id, std::size_t limit, bool purge,
                                                     bool with_deferred) {
  auto db = db_.get();
  if (!db) return db.error();
  if (purge) {
    if (auto s = purge_expired(**db); !s) return s.error();
  }
  // From the lowest id on, the rows whose id is no integer are read too.
  constexpr std::int64_t kFirst = std::numeric_limits<std::int64_t>::min();
  std::optional<sqlite::Stmt> first, after;
  std::vector<SpoolEntry> out;
  // Rows set aside do not count: ask again for what they took up, from the
  // last row seen on, until `limit` rows are read or the spool ends.
  while (out.size() < limit) {
    std::optional<sqlite::Stmt>& st = after_id == kFirst ? first : after;
    if (!st) {
      const bool from_first = after_id == kFirst;
      auto made = (*db)->prepare(with_deferred ? (from_first ? kPeekAllFirst : kPeekAllAfter)
                                               : (from_first ? kPeekNonDeferredFirst : kPeekNonDeferredAfter));
      if (!made) return made.error();
      st.emplace(std::move(*made));
    }
    const std::size_t want = limit - out.size();
    const auto capped = static_cast<std::int64_t>(
        std::min<std::size_t>(want, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())));
    if (auto s = st->bind_int64(1, after_id); !s) return s.error();
    if (auto s = st->bind_int64(2, capped); !s) return s.error();
    std::vector<BadRow> bad;
    std::size_t scanned = 0;
    const std::int64_t before = after_id;
    auto got = read_entries(*st, bad, want, &scanned, &after_id);
    (void)st->reset();
    for (auto& e : got) out.push_back(std::move(e));
    if (bad.empty()) break;
    const bool set_aside = set_aside_rows(**db, bad, false).ok();
    if (scanned < want) break;  // the end of the spool
    // Rows that stay (their set-aside failed) and were all no further on
    // would be read again and again: they are stepped over by ending here.
    if (!set_aside && after_id == before) break;
  }
  return out;
}

Result<std::vector<SpoolEntry>> Reader::peek_all() {
  auto db = db_.get();
  if (!db) return db.error();
  return peek_on(**db, kPeekAll);
}

Status Reader::mark_delivered(std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  auto db = db_.get();
  if (!db) return db.error();
  return mark_on(**db, ids);
}

Status Reader::try_marks(std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  auto db = db_.get();
  if (!db) return db.error();
  sqlite::Db& d = **db;
  if (auto s = d.exec("BEGIN IMMEDIATE"); !s) return s;
  Status result;
  {
    auto up = d.prepare(kMarkOne);
    if (!up) result = up.error();
    for (std::size_t i = 0; result && i < ids.size(); ++i) {
      result = up->bind_int64(1, ids[i]);
      if (result) result = up->run();
      if (result) result = up->reset();
    }
  }
  // Writes the changed pages into the log, uncommitted: where the disk or
  // the file size limit has no room for them, this is where it shows.
  if (result) {
    if (const int rc = sqlite3_db_cacheflush(d.get()); rc != SQLITE_OK) {
      result = Error{std::string("cannot write the marks: ") + sqlite3_errstr(rc)};
    }
  }
  rollback(d);
  return result;
}

std::optional<std::int64_t> Reader::data_version() {
  auto db = db_.get();
  if (!db) return std::nullopt;
  auto st = (*db)->prepare("PRAGMA data_version");
  if (!st || st->step() != sqlite::Stmt::Step::Row) return std::nullopt;
  const auto version = st->column_int64(0);
  if (!version) return std::nullopt;
  // A connection opened anew since starts its own count: tell it apart.
  return *version ^ (static_cast<std::int64_t>(db_.generation()) << 32);
}

Result<std::uint64_t> Reader::pending_count() {
  auto db = db_.get();
  if (!db) return db.error();
  return count_on(**db, kCountAll);
}

bool Reader::clear_marker_unless_waiting() {
  auto db = db_.get();
  if (!db) return false;
  sqlite::Db& d = **db;
  // The write lock keeps every sender's insert (and so its marker) after
  // the removal, or before the count.
  if (!d.exec("BEGIN IMMEDIATE")) return false;
  bool cleared = false;
  if (auto n = count_on(d, kCountAll); n && *n == 0) {
    const fs::path marker = marker_path(perch_id_);
    cleared = !marker.empty() && (::unlink(marker.c_str()) == 0 || errno == ENOENT);
  }
  rollback(d);  // nothing was written
  return cleared;
}
namespace {

constexpr std::string_view kSelectSetAside = "SELECT id, reason FROM set_aside ORDER BY id";

// The undelivered rows of `db` that cannot be read.
std::vector<BadRow> waiting_unreadable(sqlite::Db& db) {
  std::vector<BadRow> bad;
  if (auto st = db.prepare(kPeekAll)) (void)read_entries(*st, bad);
  return bad;
}

}  // namespace

Result<std::vector<UnreadableRow>> unreadable_rows(std::string_view perch_id, const fs::path& root) {
  const fs::path file = spool_path(perch_id, root);
  std::vector<UnreadableRow> out;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return out;
  auto db = sqlite::Db::open(file, SQLITE_OPEN_READONLY);
  if (!db) return db.error();
  sqlite::wait_when_busy(db->get());
  // A spool where no row was ever set aside has no side table.
  if (auto aside = db->prepare(kSelectSetAside)) {
    while (aside->step() == sqlite::Stmt::Step::Row) {
      out.push_back({aside->column_int64(0).value_or(0), std::string(aside->column_raw(1)), true});
    }
  }
  for (auto& row : waiting_unreadable(*db)) out.push_back({row.rowid, std::move(row.reason), false});
  return out;
}

Result<std::vector<std::int64_t>> export_set_aside(std::string_view perch_id, const fs::path& root,
                                                   const fs::path& dir) {
  auto db = open_spool(perch_id, root);
  if (!db) return db.error();
  if (auto s = set_aside_rows(*db, waiting_unreadable(*db), false); !s) return s.error();
  struct Aside {
    std::int64_t id;
    std::string text;
  };
  std::vector<Aside> rows;
  {
    auto st = db->prepare("SELECT id, from_id, body FROM set_aside ORDER BY id");
    if (!st) return std::vector<std::int64_t>{};  // nothing was ever set aside
    while (st->step() == sqlite::Stmt::Step::Row) {
      rows.push_back({st->column_int64(0).value_or(0),
                      drained_text(st->column_raw(1), st->column_raw(2))});
    }
  }
  std::vector<std::int64_t> exported;
  if (rows.empty()) return exported;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error{dir.string() + ": " + std::strerror(errno)};
  }
  if (!kivery::is_private_perch_dir(dir)) {
    return Error{std::string(kivery::kUnsafeDataHome) + ": " + dir.string() + " is not a private directory"};
  }
  auto forget = db->prepare("DELETE FROM set_aside WHERE id = ?1");
  if (!forget) return forget.error();
  for (const Aside& row : rows) {
    if (auto s = fileio::write_all(dir / (std::to_string(row.id) + ".txt"), row.text); !s) {
      return s.error();
    }
    Status s = forget->bind_int64(1, row.id);
    if (s) s = forget->run();
    if (s) s = forget->reset();
    if (!s) return s.error();
    exported.push_back(row.id);
  }
  return exported;
}

}  // namespace kiv::spool
