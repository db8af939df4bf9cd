// A thin RAII layer over the sqlite3 C API: one owned connection, one owned
// prepared statement. Values are always bound, never spliced into SQL text.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kiv::sqlite {

// Whether `bytes` is well-formed UTF-8 (no overlongs, no surrogates, at most
// U+10FFFF). On failure, `error` (when given) receives a description such as
// "invalid utf-8 sequence of 1 bytes from index 5".
bool valid_utf8(std::string_view bytes, std::string* error = nullptr);

class Stmt;

// How long a statement that meets a lock held by another connection waits
// for it before it fails with SQLite's busy error ("database is locked").
inline constexpr int kBusyTimeoutMs = 5000;

// Makes every statement on `db` that meets a lock wait for it up to
// kBusyTimeoutMs on the clock, trying again about every millisecond.
// SQLite's own busy time-out sleeps ever longer between tries (up to 100 ms
// each), so that under many writers a waiter that has waited a while looks
// at the lock a few times a second and loses it, release after release, to
// newcomers that try every few milliseconds, until its time is up. Trying
// at a short, even pace gives every waiter the same chance at each release.
void wait_when_busy(sqlite3* db);

// The columns that a table of kiv's must have for kiv's statements on it.
struct TableShape {
  const char* table;
  std::span<const char* const> columns;
};

// Whether `file` starts with an SQLite header that names WAL mode, so that a
// connection opened on it runs in WAL mode without being asked to. False for
// a file that is missing, shorter than the header or in another mode.
bool is_wal_file(const std::filesystem::path& file);

// Whether an SQLite result code says that the file is damaged or not a
// database at all (SQLITE_CORRUPT, SQLITE_NOTADB).
bool is_damage_code(int code);

// What a read-only `PRAGMA quick_check` finds in `file`: `damaged` when
// SQLite calls the file corrupt or not a database, or the check lists
// faults; `verdict` is "ok" or what was found. A file that cannot be checked
// for another reason (missing, locked) is not called damaged.
struct Health {
  bool damaged = false;
  std::string verdict;
};
Health check_health(const std::filesystem::path& file);
// Db::misfit of the database at `file`, read without writing anything; none
// also when it cannot be opened.
std::optional<std::string> misfit(const std::filesystem::path& file, const TableShape& shape);

// Moves `file` and its -wal and -shm files aside to
// `<file>.corrupt-<UTC stamp>` (and that name's -wal and -shm) and returns
// the new name of the main file. A -wal or -shm that is missing is skipped.
Result<std::filesystem::path> set_aside(const std::filesystem::path& file);

class Db {
 public:
  Db() = default;
  ~Db();
  Db(Db&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // sqlite3_open_v2 with the given flags and SQLITE_OPEN_NOFOLLOW; on
  // failure the half-open handle is closed and SQLite's message returned.
  // Every database kiv opens lies in the data home: SQLite is given the path
  // that kivery::database_path makes of `file`, and a symbolic link in it
  // below the data home (the database file itself, or a directory on the
  // way) is the fatal error kivery::kUnsafeDataHome naming the link. With a
  // `uri_query` the file is opened by its URI with that query
  // ("readonly_shm=1").
  static Result<Db> open(const std::filesystem::path& file, int flags,
                         std::string_view uri_query = {});
  // The set-up that both kinds of database share before their tables: open,
  // the busy wait (wait_when_busy) from the very first statement (switching
  // a brand-new file to WAL needs a lock that a concurrent creator may hold),
  // keep_wal_files, then journal mode WAL.
  // With a `shape`, a database whose table does not fit it (misfit) is
  // refused before anything is written to it.
  static Result<Db> open_wal(const std::filesystem::path& file, int flags,
                             const TableShape* shape = nullptr);

  // Runs one statement (no parameters) to its end.
  Status exec(const char* sql);
  // "PRAGMA journal_mode = WAL". Switching a new database to WAL takes an
  // exclusive lock, and SQLite reports a competing opener's lock at once as
  // "database is locked" instead of calling the busy handler; that case is
  // retried here for up to `patience_ms`.
  Status set_wal(int patience_ms = 5000);
  // Leaves the -wal and -shm files in place when the last connection closes
  // (persistent WAL) and closes without a checkpoint. Instead, a commit that
  // leaves `checkpoint_pages` pages or more in the WAL checkpoints it and
  // truncates it to nothing, without waiting for any lock (it would hold the
  // write lock while it waited, and every writer behind it would wait as
  // long; what it cannot do now the next commit does): every connection that finds no other one open
  // (and every read-only reader) reads the whole WAL to index it, and a
  // passive checkpoint would never let the next process start the WAL over,
  // so only a truncated WAL keeps each opening cheap. Nothing stored changes
  // form: the next opener finds the same database, in the file or the WAL.
  void keep_wal_files(int checkpoint_pages = kCheckpointPages);
  static constexpr int kCheckpointPages = 16;
  // Whether the table of `shape` exists in the main database, is no view,
  // has row ids and every one of its columns. Loads the schema when it is
  // not loaded yet, and runs no statement. A virtual table shows no columns
  // here until a statement on this connection has used it.
  bool has_columns(const TableShape& shape);
  // has_columns(), and the table is a plain one (see misfit). The one
  // statement that tells costs a read transaction.
  bool fits(const TableShape& shape);
  // Why the table that `shape` names does not fit it: "agents is a view,
  // not a plain table", "table agents lacks the column(s) id, pid". Only a
  // plain table is kiv's: an ordinary table with row ids, never a view, a
  // virtual table (or one of a virtual table's own) or a table WITHOUT
  // ROWID. None when it fits, when there is no such table yet (the caller
  // creates it), or when the schema cannot be read (the statements that
  // follow report that).
  std::optional<std::string> misfit(const TableShape& shape);
  Result<Stmt> prepare(std::string_view sql);

  // SQLite's message for the last failure on this connection.
  std::string last_error() const;
  // SQLite's primary result code of the last failure on this connection.
  int last_code() const { return db_ != nullptr ? (sqlite3_errcode(db_) & 0xff) : SQLITE_NOMEM; }
  sqlite3* get() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(Stmt&& other) noexcept : st_(other.st_), db_(other.db_) { other.st_ = nullptr; }
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Status bind_text(int index, std::string_view text);
  Status bind_int64(int index, std::int64_t value);

  enum class Step { Row, Done, Failed };
  // One sqlite3_step. After Failed, last_error() holds the reason.
  Step step();
  // Steps a statement that returns no rows (or whose rows are not wanted).
  Status run();
  Status reset();

  int column_type(int col) const { return sqlite3_column_type(st_, col); }
  int column_count() const { return sqlite3_column_count(st_); }
  // The integer of a column that holds one; none for NULL, text, real, blob.
  std::optional<std::int64_t> column_int64(int col) const;
  // The text of a column of type TEXT that is valid UTF-8; none otherwise.
  std::optional<std::string> column_text(int col) const;
  // The bytes of a column as SQLite's text form, unchecked.
  std::string_view column_raw(int col) const;

  std::string last_error() const;
  sqlite3_stmt* get() const { return st_; }

 private:
  friend class Db;
  Stmt(sqlite3_stmt* st, sqlite3* db) : st_(st), db_(db) {}
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
};

// A connection held for a process's whole life to the database at one path.
// Before each use it checks that the file at the path is still the one it
// holds (a repair may have put a fresh file in its place, a clean-up removed
// it) and opens the path again with `open` when not.
class HeldDb {
 public:
  HeldDb(std::filesystem::path file, std::function<Result<Db>()> open)
      : file_(std::move(file)), open_(std::move(open)) {}
  Result<Db*> get();
  // How many times a connection was opened: a new one is another connection
  // for everything that counts per connection.
  std::uint64_t generation() const { return generation_; }

 private:
  std::filesystem::path file_;
  std::uint64_t generation_ = 0;
  std::function<Result<Db>()> open_;
  std::optional<Db> db_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace kiv::sqlite
