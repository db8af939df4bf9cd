#include "common/spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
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
constexpr std::string_view kPeekAll =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kPeekNonDeferred =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 "
    "ORDER BY id ASC";
constexpr std::string_view kPeekNonDeferredAfter =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 "
    "AND id > ?1 ORDER BY id ASC LIMIT ?2";
constexpr std::string_view kSelectAll =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kSelectNonDeferred =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view kSelectOne =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";
constexpr std::string_view kMarkOne = "UPDATE messages SET delivered = 1 WHERE id = ?1";

// Every column of a spool's table, and the ones that every spool had from
// the first: a table without one of these is no spool's, and the migrations
// cannot make it one.
constexpr const char* kColumns[] = {"id",          "from_id",   "body",    "created_at",
                                    "ttl_seconds", "delivered", "deferred"};
constexpr sqlite::TableShape kFullShape{"messages", kColumns};
constexpr sqlite::TableShape kFirstShape{"messages", std::span(kColumns).first(5)};

// A spool in WAL mode whose table has every column is opened as it is: the
// journal mode is kept in the file, and the creation and migration steps
// would change nothing.
std::optional<sqlite::Db> open_existing(const fs::path& file) {
  if (!sqlite::is_wal_file(file)) return std::nullopt;
  auto db = sqlite::Db::open(file, kOpenFlags & ~SQLITE_OPEN_CREATE);
  if (!db) return std::nullopt;
  sqlite3_busy_timeout(db->get(), 5000);
  db->keep_wal_files();
  if (!db->has_columns(kFullShape)) return std::nullopt;
  return std::move(*db);
}

// The whole set-up: WAL, busy time-out, table, migrations. A table that
// lacks one of the first columns is refused before anything is written.
Result<sqlite::Db> open_with_setup(const fs::path& file) {
  auto db = sqlite::Db::open_wal(file, kOpenFlags, &kFirstShape);
  if (!db) return db.error();
  if (auto s = db->exec(std::string(kCreateTable).c_str()); !s) return s.error();
  // On a spool that has both columns already these fail every time.
  (void)db->exec(std::string(kMigrateDelivered).c_str());
  (void)db->exec(std::string(kMigrateDeferred).c_str());
  return db;
}

struct Row {
  std::int64_t id;
  std::string from_id;
  std::string body;
};

// Reads (id, from_id, body) of the current row; the reason when a column
// cannot be read with its type.
Result<Row> read_row(const sqlite::Stmt& st) {
  static const char* const kNames[] = {"id", "from_id", "body"};
  static const char* const kTypes[] = {"Null", "Integer", "Real", "Text", "Blob"};
  auto type_error = [&](int col) {
    int t = st.column_type(col);
    const char* tn = t == SQLITE_INTEGER ? kTypes[1]
                     : t == SQLITE_FLOAT ? kTypes[2]
                     : t == SQLITE_TEXT  ? kTypes[3]
                     : t == SQLITE_BLOB  ? kTypes[4]
                                         : kTypes[0];
    return Error{std::string("Invalid column type ") + tn + " at index: " + std::to_string(col) +
                 ", name: " + kNames[col]};
  };
  auto id = st.column_int64(0);
  if (!id) return type_error(0);
  Row row{*id, {}, {}};
  for (int col = 1; col <= 2; ++col) {
    auto text = st.column_text(col);
    if (!text) {
      if (st.column_type(col) != SQLITE_TEXT) return type_error(col);
      std::string why;
      sqlite::valid_utf8(st.column_raw(col), &why);
      return Error{why};
    }
    (col == 1 ? row.from_id : row.body) = std::move(*text);
  }
  return row;
}

Status store(std::string_view perch_id, std::string_view from_id, std::string_view body,
             const fs::path& root, std::string_view insert_sql) {
  auto db = open_spool(perch_id, root);
  if (!db) return db.error();
  std::int64_t now = time::now_epoch();
  auto st = db->prepare(insert_sql);
  if (!st) return st.error();
  if (auto s = st->bind_text(1, from_id); !s) return s;
  if (auto s = st->bind_text(2, body); !s) return s;
  if (auto s = st->bind_int64(3, now); !s) return s;
  if (auto s = st->bind_int64(4, 0); !s) return s;
  if (auto s = st->run(); !s) return s;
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

// Reads the rows of a prepared peek statement.
std::vector<SpoolEntry> read_entries(sqlite::Stmt& st) {
  std::vector<SpoolEntry> out;
  while (st.step() == sqlite::Stmt::Step::Row) {
    auto row = read_row(st);
    auto created = st.column_int64(3);
    if (!row || !created) continue;  // unreadable rows are left out and still wait
    out.push_back(SpoolEntry{row->id, std::move(row->from_id), std::move(row->body), *created});
  }
  return out;
}

// Deletes the expired rows, then reads the rows `sql` selects.
Result<std::vector<SpoolEntry>> peek_on(sqlite::Db& db, std::string_view sql) {
  if (auto s = purge_expired(db); !s) return s.error();
  auto st = db.prepare(sql);
  if (!st) return st.error();
  return read_entries(*st);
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
// that has committed. A row whose columns cannot be read is skipped (it still
// waits), or with `unreadable_fails` ends the take with its error.
Result<std::vector<Row>> take(std::string_view perch_id, const fs::path& root,
                              std::string_view select_sql, bool unreadable_fails) {
  auto db = open_spool(perch_id, root);
  if (!db) return db.error();
  if (auto s = db->exec("BEGIN IMMEDIATE"); !s) return s.error();
  if (auto s = purge_expired(*db); !s) {
    rollback(*db);
    return s.error();
  }
  std::vector<Row> rows;
  {
    auto st = db->prepare(select_sql);
    if (!st) {
      rollback(*db);
      return st.error();
    }
    while (st->step() == sqlite::Stmt::Step::Row) {
      auto row = read_row(*st);
      if (row) {
        rows.push_back(std::move(*row));
      } else if (unreadable_fails) {
        rollback(*db);
        return row.error();
      }
    }
  }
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
  auto rows = take(perch_id, root, select_sql, false);
  if (!rows) return rows.error();
  std::vector<std::string> texts;
  texts.reserve(rows->size());
  for (const Row& row : *rows) texts.push_back(drained_text(row.from_id, row.body));
  return texts;
}

// One row as stored, texts as their bytes.
struct StoredRow {
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  std::int64_t ttl_seconds = 0;
  std::int64_t delivered = 0;
  std::int64_t deferred = 0;
};

// What can still be read of a damaged spool: rows by id, and the highest id
// ever handed out when the sequence table still says so.
struct Readable {
  std::map<std::int64_t, StoredRow> rows;
  std::int64_t sequence = 0;
};

// Reads rows with `sql` (the stored columns in table order, ?1 a lower id
// bound, ?2 now) until the end or the first failure; a damaged page ends a
// pass, the rows before it are kept. A row without an integer id or without
// a body is no message.
void read_pass(sqlite::Db& db, const std::string& sql, std::int64_t above, Readable& out) {
  auto st = db.prepare(sql);
  if (!st || !st->bind_int64(1, above)) return;
  if (sqlite3_bind_parameter_count(st->get()) >= 2 && !st->bind_int64(2, time::now_epoch())) return;
  while (st->step() == sqlite::Stmt::Step::Row) {
    auto id = st->column_int64(0);
    if (!id || st->column_type(2) == SQLITE_NULL) continue;
    StoredRow row;
    row.from_id = std::string(st->column_raw(1));
    row.body = std::string(st->column_raw(2));
    row.created_at = sqlite3_column_int64(st->get(), 3);
    row.ttl_seconds = sqlite3_column_int64(st->get(), 4);
    row.delivered = sqlite3_column_int64(st->get(), 5);
    row.deferred = sqlite3_column_int64(st->get(), 6);
    out.rows.emplace(*id, std::move(row));
  }
}

// How to read the stored columns of a table holding the columns `present`:
// the expression of the id, and the select list of all seven by name, in
// table order. A missing column reads as its default: the row id for `id`,
// no sender, now (?2) for `created_at` and 0 for the rest. None when the
// table has no body to read.
struct StoredSelect {
  std::string id;
  std::string list;
};
std::optional<StoredSelect> stored_columns(const std::vector<std::string>& present) {
  const auto has = [&](const char* column) {
    return std::any_of(present.begin(), present.end(), [column](const std::string& name) {
      return sqlite3_stricmp(name.c_str(), column) == 0;
    });
  };
  if (!has("body")) return std::nullopt;
  static const std::pair<const char*, const char*> kDefaults[] = {
      {"id", "rowid"}, {"from_id", "''"},       {"body", ""},    {"created_at", "?2"},
      {"ttl_seconds", "0"}, {"delivered", "0"}, {"deferred", "0"}};
  StoredSelect out;
  for (const auto& [column, fallback] : kDefaults) {
    if (!out.list.empty()) out.list += ", ";
    out.list += has(column) ? column : fallback;
  }
  out.id = has("id") ? "id" : "rowid";
  return out;
}

Readable read_what_remains(const fs::path& file) {
  Readable out;
  auto db = sqlite::Db::open(file, SQLITE_OPEN_READONLY);
  if (!db) return out;
  sqlite3_busy_timeout(db->get(), 5000);
  std::vector<std::string> present;
  if (auto st = db->prepare("SELECT name FROM pragma_table_info('messages')")) {
    while (st->step() == sqlite::Stmt::Step::Row) present.emplace_back(st->column_raw(0));
  }
  if (auto columns = stored_columns(present)) {
    const std::string select = "SELECT " + columns->list + " FROM messages WHERE " + columns->id +
                               " > ?1 ORDER BY " + columns->id;
    // Forwards up to the damage, then backwards from the end down to it.
    read_pass(*db, select + " ASC", std::numeric_limits<std::int64_t>::min(), out);
    const std::int64_t last = out.rows.empty() ? std::numeric_limits<std::int64_t>::min()
                                               : out.rows.rbegin()->first;
    read_pass(*db, select + " DESC", last, out);
  }
  if (auto st = db->prepare("SELECT seq FROM sqlite_sequence WHERE name = 'messages'");
      st && st->step() == sqlite::Stmt::Step::Row) {
    out.sequence = st->column_int64(0).value_or(0);
  }
  return out;
}

void remove_with_wal(const fs::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path p = file;
    p += suffix;
    ::unlink(p.c_str());
  }
}

// Writes `readable` into a new spool at `file`, checkpointed into the main
// file so that it can be moved alone. The number of rows written.
Result<std::uint64_t> write_fresh(const fs::path& file, const Readable& readable) {
  remove_with_wal(file);
  std::uint64_t saved = 0;
  {
    auto db = open_with_setup(file);
    if (!db) return db.error();
    if (auto s = db->exec("BEGIN IMMEDIATE"); !s) return s.error();
    auto st = db->prepare(
        "INSERT INTO messages (id, from_id, body, created_at, ttl_seconds, delivered, deferred) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!st) return st.error();
    for (const auto& [id, row] : readable.rows) {
      Status s = st->bind_int64(1, id);
      if (s) s = st->bind_text(2, row.from_id);
      if (s) s = st->bind_text(3, row.body);
      if (s) s = st->bind_int64(4, row.created_at);
      if (s) s = st->bind_int64(5, row.ttl_seconds);
      if (s) s = st->bind_int64(6, row.delivered);
      if (s) s = st->bind_int64(7, row.deferred);
      if (s) s = st->run();
      if (s) ++saved;
      (void)st->reset();
    }
    // Ids handed out before the damage are not handed out again.
    if (readable.sequence > 0) {
      auto seq = db->prepare(
          "UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'messages' AND seq < ?1");
      if (seq && seq->bind_int64(1, readable.sequence)) (void)seq->run();
    }
    if (auto s = db->exec("COMMIT"); !s) return s.error();
    if (auto s = db->exec("PRAGMA wal_checkpoint(TRUNCATE)"); !s) return s.error();
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path p = file;
    p += suffix;
    ::unlink(p.c_str());
  }
  return saved;
}

}  // namespace

Result<Salvage> salvage(std::string_view perch_id, const fs::path& root) {
  if (!kivery::is_valid_perch_id(perch_id)) {
    return Error{"invalid perch id: " + std::string(perch_id)};
  }
  const fs::path file = spool_path(perch_id, root);
  if (!kivery::is_private_perch_dir(file.parent_path())) {
    return Error{std::string(kivery::kUnsafeDataHome) + ": " + file.parent_path().string() +
                 " is not a private directory"};
  }
  fs::path fresh = file;
  fresh += ".salvage";
  const Readable readable = read_what_remains(file);
  auto saved = write_fresh(fresh, readable);
  if (!saved) {
    remove_with_wal(fresh);
    return saved.error();
  }
  auto aside = sqlite::set_aside(file);
  if (!aside) {
    remove_with_wal(fresh);
    return aside.error();
  }
  // A sender may have started a new spool since the move: never replace it,
  // add the saved rows to it instead.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EEXIST) {
      const std::string why = std::strerror(errno);
      return Error{"cannot put the fresh spool in place of " + file.string() + " (the saved rows are in " +
                   fresh.string() + "): " + why};
    }
    auto db = open_spool(perch_id, root);
    if (!db) return db.error();
    auto attach = db->prepare("ATTACH DATABASE ?1 AS salvaged");
    if (!attach || !attach->bind_text(1, fresh.string())) return Error{db->last_error()};
    if (auto s = attach->run(); !s) return s.error();
    if (auto s = db->exec(
            "INSERT INTO main.messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
            "SELECT from_id, body, created_at, ttl_seconds, delivered, deferred "
            "FROM salvaged.messages ORDER BY id");
        !s) {
      return s.error();
    }
    (void)db->exec("DETACH DATABASE salvaged");
    remove_with_wal(fresh);
  }
  if (*saved > 0) mark_has_messages(perch_id);
  return Salvage{*saved, *aside};
}

std::optional<std::string> misfit(const fs::path& file) { return sqlite::misfit(file, kFirstShape); }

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
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error{ec.message()};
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
  if (!kivery::is_valid_perch_id(perch_id)) return;
  fs::path marker = kivery::kivery_dir() / fs::path(std::string(perch_id)) / ".has-messages";
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) ::close(fd);
}

Status spool_message(std::string_view perch_id, std::string_view from_id, std::string_view body,
                     const fs::path& root) {
  return store(perch_id, from_id, body, root, kInsertOrdinary);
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

namespace {

// What a quiet stamp records of a spool's files: spool.db and spool.db-wal,
// each as "<name> <dev>:<ino> <size> <mtime in ns>" or "<name> none", one
// line each. SQLite changes a database through write() and ftruncate(),
// which move the modification time. The change time is left out: SQLite run
// as root hands the -wal to the database's owner at every open, which moves
// it without any change to the file.
struct SpoolFiles {
  bool db_missing = false;
  std::string stamp;
  std::int64_t last_write_ns = 0;  // the later modification time of the two
};

std::int64_t ns_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The files of one spool, named relative to `at` (a directory descriptor or
// AT_FDCWD).
struct SpoolNames {
  int at;
  std::string db, wal, stamp;

  SpoolNames(int root_fd, std::string_view perch_id, const fs::path& root)
      : at(root_fd >= 0 ? root_fd : AT_FDCWD),
        db(root_fd >= 0 ? std::string(perch_id) : (root / std::string(perch_id)).native()) {
    db += "/spool.db";
    wal = db + "-wal";
    stamp = db + ".quiet";
  }
};

// Adds one file's line to `files`; false when it cannot be looked at.
// `missing` tells whether the file does not exist.
bool add_file(int at, const std::string& file, const char* name, SpoolFiles& files, bool& missing) {
  files.stamp += name;
  struct stat st {};
  missing = ::fstatat(at, file.c_str(), &st, 0) != 0;
  if (missing) {
    const bool absent = errno == ENOENT;
    files.stamp += " none\n";
    return absent;
  }
  const std::int64_t written = ns_of(st.st_mtim);
  files.stamp += ' ' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ' ' +
                 std::to_string(st.st_size) + ' ' + std::to_string(written) + '\n';
  files.last_write_ns = std::max(files.last_write_ns, written);
  return true;
}

// None when a file cannot be looked at (then only a count can tell).
std::optional<SpoolFiles> look_at_files(const SpoolNames& names) {
  SpoolFiles files;
  bool missing = false;
  if (!add_file(names.at, names.db, "spool.db", files, missing)) return std::nullopt;
  if (missing) {
    files.db_missing = true;
    return files;
  }
  if (!add_file(names.at, names.wal, "spool.db-wal", files, missing)) return std::nullopt;
  return files;
}

// Whether the stamp file holds exactly `stamp`. One read: a stamp that
// comes back short does not match, which costs only a count.
bool stamp_matches(const SpoolNames& names, const std::string& stamp) {
  const int fd = ::openat(names.at, names.stamp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = stamp.size() < sizeof buf ? ::read(fd, buf, sizeof buf) : -1;
  ::close(fd);
  return n == static_cast<ssize_t>(stamp.size()) && std::memcmp(buf, stamp.data(), stamp.size()) == 0;
}

std::int64_t realtime_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

}  // namespace

fs::path quiet_stamp_path(std::string_view perch_id, const fs::path& root) {
  return root / fs::path(std::string(perch_id)) / "spool.db.quiet";
}

Result<std::uint64_t> waiting_count(std::string_view perch_id, const fs::path& root, int root_fd,
                                    std::optional<std::int64_t> now_ns) {
  if (!kivery::is_valid_perch_id(perch_id)) {
    return Error{"invalid perch id: " + std::string(perch_id)};
  }
  // Taken before the first look: the files must have been quiet for a
  // while already then (a count may wait for a lock much longer).
  const std::int64_t start_ns = now_ns.value_or(realtime_ns());
  const SpoolNames names(root_fd, perch_id, root);
  const auto before = look_at_files(names);
  if (before && before->db_missing) return 0;
  if (before && stamp_matches(names, before->stamp)) return 0;
  auto n = pending_count(perch_id, root);
  if (n && *n == 0 && before && before->last_write_ns < start_ns - kQuietSettleNs) {
    // Recorded only for the files that were counted: unchanged from the
    // first look to the end of the count.
    if (const auto after = look_at_files(names); after && after->stamp == before->stamp) {
      (void)fileio::write_all(quiet_stamp_path(perch_id, root), before->stamp);
    }
  }
  return n;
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
  auto rows = take(perch_id, root, kSelectOne, true);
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
    : db_(spool_path(perch_id, root),
          [id = perch_id, root = root] { return open_spool(id, root); }) {}

Result<std::vector<SpoolEntry>> Reader::peek_non_deferred(std::int64_t after_id, std::size_t limit,
                                                          bool purge) {
  auto db = db_.get();
  if (!db) return db.error();
  if (purge) {
    if (auto s = purge_expired(**db); !s) return s.error();
  }
  auto st = (*db)->prepare(kPeekNonDeferredAfter);
  if (!st) return st.error();
  const auto capped = static_cast<std::int64_t>(
      std::min<std::size_t>(limit, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())));
  if (auto s = st->bind_int64(1, after_id); !s) return s.error();
  if (auto s = st->bind_int64(2, capped); !s) return s.error();
  return read_entries(*st);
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

Result<std::uint64_t> Reader::pending_count() {
  auto db = db_.get();
  if (!db) return db.error();
  return count_on(**db, kCountAll);
}

}  // namespace kiv::spool
