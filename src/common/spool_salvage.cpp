// The repair of a damaged spool (salvage): every row that can still be read,
// delivered or not, is copied with its id into a fresh spool, which takes
// the damaged file's place; the damaged file and its -wal and -shm are kept
// aside, never deleted. Ids handed out before the damage are never handed
// out again, and a spool a sender started meanwhile is added to, never
// replaced.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>

#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"

namespace kiv::spool {

namespace {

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
  std::string named;  // the same list, each named after its column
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
    if (!out.named.empty()) out.named += ", ";
    out.list += has(column) ? column : fallback;
    out.named += std::string(has(column) ? column : fallback) + " AS " + column;
  }
  out.id = has("id") ? "id" : "rowid";
  return out;
}

// The names of the columns of table `messages`; none when it cannot be read.
std::vector<std::string> table_columns(sqlite::Db& db) {
  std::vector<std::string> present;
  if (auto st = db.prepare("SELECT name FROM pragma_table_info('messages')")) {
    while (st->step() == sqlite::Stmt::Step::Row) present.emplace_back(st->column_raw(0));
  }
  return present;
}

Readable read_what_remains(const fs::path& file) {
  Readable out;
  auto db = sqlite::Db::open(file, SQLITE_OPEN_READONLY);
  if (!db) return out;
  sqlite::wait_when_busy(db->get());
  if (auto columns = stored_columns(table_columns(*db))) {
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

Result<std::uint64_t> waiting_by_name(const fs::path& file) {
  auto db = sqlite::Db::open(file, SQLITE_OPEN_READONLY);
  if (!db) return db.error();
  sqlite::wait_when_busy(db->get());
  const auto columns = stored_columns(table_columns(*db));
  if (!columns) return Error{"table messages has no body column"};
  // The rows salvage() saves (an integer id and a body), with the values it
  // writes, counted as pending_count() counts them in the fresh spool.
  const std::string sql =
      "SELECT COUNT(*) FROM (SELECT " + columns->named +
      " FROM messages) WHERE typeof(id) = 'integer' AND body IS NOT NULL AND "
      "IFNULL(CAST(delivered AS INTEGER), 0) = 0 AND (IFNULL(CAST(ttl_seconds AS INTEGER), 0) > 0 AND "
      "IFNULL(CAST(created_at AS INTEGER), 0) + IFNULL(CAST(ttl_seconds AS INTEGER), 0) < ?1) IS NOT TRUE";
  auto st = db->prepare(sql);
  if (!st) return st.error();
  const std::int64_t now = time::now_epoch();
  for (int i = 1; i <= sqlite3_bind_parameter_count(st->get()); ++i) {
    if (auto s = st->bind_int64(i, now); !s) return s.error();
  }
  if (st->step() != sqlite::Stmt::Step::Row) return Error{st->last_error()};
  return static_cast<std::uint64_t>(st->column_int64(0).value_or(0));
}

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

}  // namespace kiv::spool
