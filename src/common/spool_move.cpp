// Moving what waits in one perch's spool into another's: the rows go over
// as they are stored (sender, body, time, ttl and deferred, bytes that are
// not UTF-8 too) in one transaction on each side, and a move cut short
// between the two sides is finished by the next one without doubling.
#include <sqlite3.h>
#include <sys/stat.h>

#include <random>

#include "common/file_lock.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"

namespace kiv::spool {

namespace {

// The move under way out of a spool: its token, and the last row of
// `messages` and of `set_aside` it takes. Written before the rows go over,
// removed with the marks that end it.
constexpr std::string_view kCreateMoving =
    "CREATE TABLE IF NOT EXISTS moving_out (token TEXT NOT NULL, last_row INTEGER NOT NULL, "
    "last_aside INTEGER NOT NULL)";
// The moves that arrived in a spool whose source has not marked its rows
// yet, by token.
constexpr std::string_view kCreateArrived = "CREATE TABLE IF NOT EXISTS moved_in (token TEXT PRIMARY KEY)";

// The waiting rows as they are stored; a row without a body is no message.
constexpr std::string_view kSelectWaiting =
    "SELECT IFNULL(from_id, ''), body, IFNULL(created_at, ?2), IFNULL(ttl_seconds, 0), IFNULL(deferred, 0) "
    "FROM messages WHERE delivered = 0 AND rowid <= ?1 AND body IS NOT NULL ORDER BY rowid";
// The rows a reader set aside, as text of the very bytes kept, with the
// ttl and deferred of their original rows.
constexpr std::string_view kSelectAside =
    "SELECT CAST(IFNULL(s.from_id, '') AS TEXT), CAST(s.body AS TEXT), IFNULL(s.created_at, ?2), "
    "IFNULL(m.ttl_seconds, 0), IFNULL(m.deferred, 0) "
    "FROM set_aside s LEFT JOIN messages m ON m.rowid = s.id WHERE s.id <= ?1 AND s.body IS NOT NULL "
    "ORDER BY s.id";
constexpr std::string_view kInsertMoved =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, ?5)";

bool has_table(sqlite::Db& db, const char* name) {
  auto st = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  return st && st->bind_text(1, name) && st->step() == sqlite::Stmt::Step::Row;
}

Result<std::int64_t> single_int(sqlite::Db& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return st.error();
  if (st->step() != sqlite::Stmt::Step::Row) return Error{st->last_error()};
  return st->column_int64(0).value_or(0);
}

std::string new_token() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 4; ++i) {
    const auto v = static_cast<std::uint32_t>(rd());
    for (int k = 0; k < 8; ++k) token += kHex[(v >> (4 * k)) & 0xF];
  }
  return token;
}

struct Move {
  std::string token;
  std::int64_t last_row = 0;
  std::int64_t last_aside = 0;
};

void end_transaction(sqlite::Db& db) { (void)db.exec("ROLLBACK"); }

// The move that an earlier attempt left in the source, or a new one over
// what waits now; none when nothing waits.
Result<std::optional<Move>> begin_move(sqlite::Db& src) {
  if (has_table(src, "moving_out")) {
    auto st = src.prepare("SELECT token, last_row, last_aside FROM moving_out LIMIT 1");
    if (!st) return st.error();
    if (st->step() == sqlite::Stmt::Step::Row) {
      return std::optional<Move>(
          Move{std::string(st->column_raw(0)), st->column_int64(1).value_or(0), st->column_int64(2).value_or(0)});
    }
  }
  Move move;
  auto last_row = single_int(src, "SELECT IFNULL(MAX(rowid), 0) FROM messages WHERE delivered = 0");
  if (!last_row) return last_row.error();
  move.last_row = *last_row;
  if (has_table(src, "set_aside")) {
    auto last_aside = single_int(src, "SELECT IFNULL(MAX(id), 0) FROM set_aside");
    if (!last_aside) return last_aside.error();
    move.last_aside = *last_aside;
  }
  if (move.last_row == 0 && move.last_aside == 0) return std::optional<Move>();
  move.token = new_token();
  if (auto s = src.exec("BEGIN IMMEDIATE"); !s) return s.error();
  Status s = src.exec(std::string(kCreateMoving).c_str());
  if (s) s = src.exec("DELETE FROM moving_out");
  if (s) {
    auto ins = src.prepare("INSERT INTO moving_out (token, last_row, last_aside) VALUES (?1, ?2, ?3)");
    if (!ins) s = ins.error();
    if (s) s = ins->bind_text(1, move.token);
    if (s) s = ins->bind_int64(2, move.last_row);
    if (s) s = ins->bind_int64(3, move.last_aside);
    if (s) s = ins->run();
  }
  if (s) s = src.exec("COMMIT");
  if (!s) {
    end_transaction(src);
    return s.error();
  }
  return std::optional<Move>(std::move(move));
}

// Copies the rows `select_sql` gives from `src` into the messages of `dst`,
// each value as stored. How many went over.
Result<std::size_t> copy_rows(sqlite::Db& src, sqlite::Db& dst, std::string_view select_sql, std::int64_t last) {
  auto sel = src.prepare(select_sql);
  if (!sel) return sel.error();
  if (auto s = sel->bind_int64(1, last); !s) return s.error();
  if (auto s = sel->bind_int64(2, time::now_epoch()); !s) return s.error();
  auto ins = dst.prepare(kInsertMoved);
  if (!ins) return ins.error();
  std::size_t n = 0;
  for (;;) {
    const auto step = sel->step();
    if (step == sqlite::Stmt::Step::Done) break;
    if (step != sqlite::Stmt::Step::Row) return Error{sel->last_error()};
    for (int col = 0; col < 5; ++col) {
      if (sqlite3_bind_value(ins->get(), col + 1, sqlite3_column_value(sel->get(), col)) != SQLITE_OK) {
        return Error{sqlite3_errmsg(dst.get())};
      }
    }
    if (auto s = ins->run(); !s) return s.error();
    if (auto s = ins->reset(); !s) return s.error();
    ++n;
  }
  return n;
}

// The rows of `move` into `dst`, unless they arrived there already; in one
// transaction, and only while `dst` is still the spool at its path.
Result<std::size_t> arrive(sqlite::Db& src, sqlite::Db& dst, const Move& move) {
  if (auto s = dst.exec("BEGIN IMMEDIATE"); !s) return s.error();
  std::size_t n = 0;
  const auto fail = [&](Error e) -> Result<std::size_t> {
    end_transaction(dst);
    return e;
  };
  if (spool_moved(dst)) return fail(Error{std::string(kPerchGone)});
  if (auto s = dst.exec(std::string(kCreateArrived).c_str()); !s) return fail(s.error());
  {
    auto seen = dst.prepare("SELECT 1 FROM moved_in WHERE token = ?1");
    if (!seen) return fail(seen.error());
    if (auto s = seen->bind_text(1, move.token); !s) return fail(s.error());
    if (seen->step() == sqlite::Stmt::Step::Row) {
      end_transaction(dst);
      return n;
    }
  }
  auto rows = copy_rows(src, dst, kSelectWaiting, move.last_row);
  if (!rows) return fail(rows.error());
  n += *rows;
  if (move.last_aside > 0) {
    auto aside = copy_rows(src, dst, kSelectAside, move.last_aside);
    if (!aside) return fail(aside.error());
    n += *aside;
  }
  auto note = dst.prepare("INSERT INTO moved_in (token) VALUES (?1)");
  if (!note) return fail(note.error());
  Status s = note->bind_text(1, move.token);
  if (s) s = note->run();
  if (s) s = dst.exec("COMMIT");
  if (!s) return fail(s.error());
  return n;
}

// The source side of `move`: its rows marked delivered, its set-aside rows
// and the move itself gone, in one transaction.
Status depart(sqlite::Db& src, const Move& move) {
  if (auto s = src.exec("BEGIN IMMEDIATE"); !s) return s;
  Status s;
  {
    auto mark = src.prepare("UPDATE messages SET delivered = 1 WHERE delivered = 0 AND rowid <= ?1");
    if (!mark) s = mark.error();
    if (s) s = mark->bind_int64(1, move.last_row);
    if (s) s = mark->run();
  }
  if (s && move.last_aside > 0) {
    auto forget = src.prepare("DELETE FROM set_aside WHERE id <= ?1");
    if (!forget) s = forget.error();
    if (s) s = forget->bind_int64(1, move.last_aside);
    if (s) s = forget->run();
  }
  if (s) s = src.exec("DELETE FROM moving_out");
  if (s) s = src.exec("COMMIT");
  if (!s) end_transaction(src);
  return s;
}

}  // namespace

Status move_waiting(std::string_view from, const fs::path& from_root, std::string_view to, const fs::path& to_root,
                    file_lock::Patience patience) {
  auto lock = file_lock::FileLock::acquire(take_lock_path(from, from_root), patience);
  if (!lock) return lock.error();
  {
    // What a reader handed out and never marked is marked, not moved.
    Reader reader{std::string(from), from_root};
    PrintRecord record(from, from_root);
    if (!settle_handed_out(reader, record)) return Error{"the rows handed out cannot be marked"};
  }
  auto src = open_spool(from, from_root);
  if (!src) return src.error();
  std::optional<sqlite::Db> dst;
  // Rows stored after a move began (a perch put back meanwhile) go with
  // the next one.
  constexpr int kMoves = 4;
  for (int round = 0; round < kMoves; ++round) {
    auto move = begin_move(*src);
    if (!move) return move.error();
    if (!*move) return {};
    if (!dst) {
      auto opened = open_spool(to, to_root);
      if (!opened) return opened.error();
      dst.emplace(std::move(*opened));
    }
    auto arrived = arrive(*src, *dst, **move);
    if (!arrived) return arrived.error();
    if (*arrived > 0) mark_has_messages(to);
    if (auto s = depart(*src, **move); !s) return s;
    // A token nobody asks for again: one left by a failure here is a line.
    if (auto forget = dst->prepare("DELETE FROM moved_in WHERE token = ?1")) {
      if (forget->bind_text(1, (*move)->token)) (void)forget->run();
    }
  }
  return Error{"messages kept arriving while they were moved"};
}

Result<bool> holds_messages(std::string_view perch_id, const fs::path& root) {
  struct stat st {};
  if (::lstat(spool_path(perch_id, root).c_str(), &st) != 0) return false;
  auto db = open_spool(perch_id, root);
  if (!db) return db.error();
  auto waiting = single_int(*db, "SELECT COUNT(*) FROM messages WHERE delivered = 0");
  if (!waiting) return waiting.error();
  if (*waiting > 0) return true;
  if (!has_table(*db, "set_aside")) return false;
  auto aside = single_int(*db, "SELECT COUNT(*) FROM set_aside");
  if (!aside) return aside.error();
  return *aside > 0;
}

}  // namespace kiv::spool
