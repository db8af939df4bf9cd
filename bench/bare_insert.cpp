// Baseline of a spooled send: one message stored the bare way by a whole
// process. Opens DB with the spool's flags, sets WAL and the busy time-out,
// inserts one row, closes. Usage: kiv_bare_insert DB TEXT (DB must hold the
// messages table). Exit 0 when the insert succeeded.
#include <sqlite3.h>
#include <time.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, 0x8046, nullptr) != SQLITE_OK) return 1;
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA busy_timeout = 5000", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                         "VALUES ('bench', ?1, ?2, 0, 0)",
                         -1, &st, nullptr) != SQLITE_OK) {
    return 1;
  }
  sqlite3_bind_text(st, 1, argv[2], -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(time(nullptr)));
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rc == SQLITE_DONE ? 0 : 1;
}
