// The per-perch message spool: messages that wait in <root>/<perch>/spool.db
// until a reader of the perch takes them. Every free function opens its own
// connection and closes it before it returns; a reader that passes over the
// same spool again and again (a poll) keeps one open in a spool::Reader.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/file_lock.hpp"
#include "common/sqlite_db.hpp"

namespace kiv::spool {

namespace fs = std::filesystem;

// One waiting message, read without consuming it.
struct SpoolEntry {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;

  bool operator==(const SpoolEntry&) const = default;
};

// SQLite open flags of a spool: read-write, create, URI names, no mutex.
inline constexpr int kOpenFlags = 0x8046;

// The table of a spool, as created by a new spool.
extern const std::string_view kCreateTable;
extern const std::string_view kMigrateDelivered;
extern const std::string_view kMigrateDeferred;

// "__REPLY_TO__:<from_id>\n<body>", or <body> alone when from_id is empty.
std::string drained_text(std::string_view from_id, std::string_view body);

// <root>/<perch_id>/spool.db (a path only; nothing is checked or created).
fs::path spool_path(std::string_view perch_id, const fs::path& root);

// <root>/<perch_id>/spool.db.take-lock. A reader that prints what it takes
// (peek, print, mark_delivered) holds an exclusive file_lock on it from its
// peek to its mark, and every other taker of the same perch takes the lock
// around its drain, so that no message is handed out twice.
fs::path take_lock_path(std::string_view perch_id, const fs::path& root);

// <root>/<perch_id>/spool.db.printed: the print record (PrintRecord below).
fs::path print_record_path(std::string_view perch_id, const fs::path& root);

// Internals, exposed for the tests and the benchmark.
// Creates <root>/<perch_id> when missing, opens spool.db, sets the pragmas,
// creates the table and runs the two migrations (their errors discarded).
Result<sqlite::Db> open_spool(std::string_view perch_id, const fs::path& root);
// Opens (creating when missing) the spool at `file` with the whole set-up:
// WAL, busy time-out, table, migrations. A table that is no plain table or
// lacks one of the first columns (misfit) is refused before anything is
// written.
Result<sqlite::Db> open_with_setup(const fs::path& file);
// Deletes the rows whose positive ttl has run out by now.
Status purge_expired(sqlite::Db& db);
// Writes the empty <kivery_dir>/<perch_id>/.has-messages; errors discarded,
// the directory is never created here.
void mark_has_messages(std::string_view perch_id);

// Stores one ordinary (deferred 0) message with ttl 0, then writes the marker.
// A perch directory that was moved away to be removed after its spool was
// opened takes nothing: the error kPerchGone.
Status spool_message(std::string_view perch_id, std::string_view from_id, std::string_view body,
                     const fs::path& root);
// The same with deferred 1.
Status spool_message_deferred(std::string_view perch_id, std::string_view from_id,
                              std::string_view body, const fs::path& root);

// The error of a store into a spool whose perch was removed meanwhile.
inline constexpr std::string_view kPerchGone = "the perch was removed while the message was stored";
bool perch_gone(const Error& error);

// For the removal of a perch whose directory has just been moved away from
// its name (now <root>/<perch_id>): waits until every sender that opened its
// spool before has committed or given up. No sender stores anything into it
// after this returns, and what they stored before is there to be read.
Status settle_senders(std::string_view perch_id, const fs::path& root);

// Moves every message that waits in the spool of `from` (under
// `from_root`) into the spool of `to` (under `to_root`), under the take lock
// of `from` waited for as `patience` allows. What a reader of `from` handed
// out and never marked is marked, not moved. Each row goes over as it is
// stored: sender, body, time, ttl and deferred, bytes that are not UTF-8
// too; rows set aside as unreadable go over as waiting rows, byte for byte.
// One transaction on each side: the rows arrive in `to` together with the
// token of the move, then are marked delivered in `from`; a move cut short
// in between is finished by the next one without doubling a row. Nothing
// arrives in a spool that was moved away from its path (kPerchGone).
Status move_waiting(std::string_view from, const fs::path& from_root, std::string_view to, const fs::path& to_root,
                    file_lock::Patience patience);
// Whether anything waits in the spool of `perch_id` (under `root`), rows set
// aside as unreadable included; false when it has no spool.
Result<bool> holds_messages(std::string_view perch_id, const fs::path& root);
// Internals: whether the spool file that `db` holds open is no longer the
// one at its path.
bool spool_moved(sqlite::Db& db);

// Live undelivered messages, deferred ones included.
Result<std::uint64_t> pending_count(std::string_view perch_id, const fs::path& root);
// Live undelivered messages that are not deferred.
Result<std::uint64_t> pending_count_non_deferred(std::string_view perch_id, const fs::path& root);

// pending_count() for a reader that looks at many spools (`list`), without
// opening a spool whose files show that nothing waits in it:
//  - no spool.db: nothing waits (and no spool is created);
//  - spool.db and spool.db-wal are the very files (inode, size and
//    modification time) that an earlier count found with nothing waiting, as
//    recorded in spool.db.quiet beside them: nothing waits, since every
//    change of a message, by kiv or by another program writing through
//    SQLite, writes one of the two files and so moves its modification time.
// Otherwise the spool is opened and counted; a spool whose table is no
// spool's (misfit) is counted by name (waiting_by_name). A count of nothing is recorded
// in spool.db.quiet when the files did not change while it ran and were last
// written more than kQuietSettleNs before `now_ns` (Unix nanoseconds): a
// file written within the same tick of the file-system clock could be
// written again without its time moving.
// The files are looked at relative to `root_fd` when it is the open `root`
// (a scan of the kivery directory), else (-1) by their paths. `now_ns`
// stands in for the current time.
Result<std::uint64_t> waiting_count(std::string_view perch_id, const fs::path& root, int root_fd = -1,
                                    std::optional<std::int64_t> now_ns = std::nullopt);
inline constexpr std::int64_t kQuietSettleNs = 2'000'000'000;
// <root>/<perch_id>/spool.db.quiet.
fs::path quiet_stamp_path(std::string_view perch_id, const fs::path& root);

// Every undelivered message after the purge, ascending id; marks nothing.

// A row that cannot be read (a text column that is not valid UTF-8, a
// column of another type than the table declares) never holds back the rows
// after it. The first reader that meets it sets it aside: in one transaction
// its columns are copied, byte for byte, into the side table `set_aside` of
// the same spool, together with the reason, and the row is marked
// delivered. The reader then goes on with the next row. The table
// `messages` keeps its form; `doctor` reports what was set aside and
// `doctor --fix` exports it (export_set_aside). When the set-aside cannot be
// written, the row is only stepped over, as the reading operations always
// did, and the next reader tries again.
inline constexpr std::string_view kSetAsideTable = "set_aside";

// Every undelivered message after the purge, ascending id; marks nothing
// (but sets unreadable rows aside).
Result<std::vector<SpoolEntry>> peek_all(std::string_view perch_id, const fs::path& root);
// The undelivered messages whose deferred is 0, ascending id; marks nothing.
// The non-deferred counterpart of peek_all, for readers that print before
// they confirm with mark_delivered.
Result<std::vector<SpoolEntry>> peek_non_deferred(std::string_view perch_id, const fs::path& root);

// Take every undelivered message (all / only the non-deferred ones) and mark
// them delivered. The select and all the marks are one write transaction, so
// two readers never take the same message, and the texts are returned only
// after the commit: either every returned message is marked or none is.
Result<std::vector<std::string>> drain_all(std::string_view perch_id, const fs::path& root);
Result<std::vector<std::string>> drain_non_deferred(std::string_view perch_id,
                                                    const fs::path& root);
// Takes the waiting message with the lowest id that can be read (deferred
// or not); none when nothing waits.
Result<std::optional<std::string>> drain_one(std::string_view perch_id, const fs::path& root);

// Marks the listed messages delivered, all of them or none. An empty list
// touches nothing at all.
Status mark_delivered(std::string_view perch_id, std::span<const std::int64_t> ids,
                      const fs::path& root);

// One perch's spool held open for a reader's whole life (sqlite::HeldDb:
// reopened when the file at the spool's path is replaced). Same statements,
// same transactions as the free functions above.
// Its marks are written with synchronous=NORMAL: a mark only records that a
// message was handed on, so a power cut that loses one hands it on again,
// and no message is ever lost by it.
class Reader {
 public:
  Reader(std::string perch_id, fs::path root);

  // At most `limit` undelivered non-deferred messages with an id above
  // `after_id`, ascending id; unreadable rows are set aside and do not count
  // against `limit`. With `purge`, expired rows are deleted first.
  Result<std::vector<SpoolEntry>> peek_non_deferred(std::int64_t after_id, std::size_t limit,
                                                    bool purge);
  // peek_non_deferred(), with `with_deferred` the deferred rows too.
  Result<std::vector<SpoolEntry>> peek_waiting(std::int64_t after_id, std::size_t limit, bool purge,
                                               bool with_deferred);
  // peek_all() on the held connection.
  Result<std::vector<SpoolEntry>> peek_all();
  // A number that changes whenever another connection (a sender, a hook,
  // another reader) commits a change to the spool; this reader's own marks
  // leave it as it is. Its cost does not grow with the spool. None when the
  // spool cannot be asked.
  std::optional<std::int64_t> data_version();
  // mark_delivered() on the held connection.
  Status mark_delivered(std::span<const std::int64_t> ids);
  // Whether the marks of `ids` can be written now: they are written into
  // the log without a commit, then rolled back. The space they took stays
  // with the log, so the real marks right after rarely fail where this
  // succeeded. For a reader that hands out a whole block at once and must
  // not hand out what it cannot mark (a full disk).
  Status try_marks(std::span<const std::int64_t> ids);
  // pending_count() on the held connection.
  Result<std::uint64_t> pending_count();
  // Removes the perch's `.has-messages` marker when no live message waits
  // (pending_count() is 0), and leaves it in place otherwise or when
  // anything fails. The count and the removal happen under the spool's
  // write lock: a message stored meanwhile, whose sender writes the marker
  // only once its insert is committed, is either counted here or writes the
  // marker after the removal. A reader that takes messages calls it only
  // once its marks are committed, so that a reader killed at any point
  // leaves the marker in place while messages wait. Whether it was removed.
  bool clear_marker_unless_waiting();

 private:
  std::string perch_id_;
  sqlite::HeldDb db_;
};

// Why the table of the spool at `file` is no spool's table ("messages is a
// view, not a plain table", "table messages lacks the column(s) ..."): one
// that is not a plain table (sqlite::Db::misfit) or lacks one of the
// columns every spool has had. None when it fits (or cannot be read). Every
// operation refuses such a spool without writing to it; salvage() repairs
// it.
std::optional<std::string> misfit(const fs::path& file);

// The print record of a perch: the ids of rows that a reader has handed on
// (printed) and not yet marked delivered, kept in
// <root>/<perch_id>/spool.db.printed. A reader notes each row as soon as its
// line is out and empties the record once the marks are committed. Every
// taker of the perch, under the take lock, first marks what the record holds
// instead of handing it on again: a reader that dies between a line and its
// mark doubles at most that one line, and one whose marks fail (a full disk)
// hands nothing on twice. The record names the spool file it belongs to;
// ids noted for another file (a spool replaced since) are dropped.
//
// The file has a fixed size (its room is taken when it is made, so that no
// later note needs any) and is mapped into memory: a note is a store into
// the page cache, which outlives the process, not a system call. A power cut
// may lose notes, which doubles lines but never loses a message. The record
// holds kSlots ids: a reader whose marks keep failing asks has_room() before
// each row and hands on no row that could not be noted.
class PrintRecord {
 public:
  static constexpr std::size_t kSlots = 4096;

  PrintRecord(std::string_view perch_id, const fs::path& root);
  ~PrintRecord();
  PrintRecord(const PrintRecord&) = delete;
  PrintRecord& operator=(const PrintRecord&) = delete;

  // The ids noted for the spool file now in place, ascending, each once.
  std::vector<std::int64_t> noted();
  // Whether one more id can be noted now: the record is made (or already
  // there for the spool file now in place) and has a free slot. False also
  // when the file cannot be made (a full disk).
  bool has_room();
  // Notes one handed-on id. False when it could not be recorded (no room).
  bool note(std::int64_t id);
  // Forgets every id noted (their marks are committed).
  void clear();

 private:
  bool attach(bool create);
  void detach();
  bool start_for_spool();

  fs::path file_;
  fs::path spool_;
  int fd_ = -1;
  char* map_ = nullptr;
  bool header_ok_ = false;
  std::size_t next_slot_ = 0;
};

// What the record holds (handed out and never marked) is marked delivered
// through `reader` and the record cleared: the first step of every taker
// under the take lock. False when the marks fail; the record keeps them.
bool settle_handed_out(Reader& reader, PrintRecord& record);

// A row that cannot be read, for `doctor`.
struct UnreadableRow {
  std::int64_t id = 0;  // its row id: in a spool's own table, its id
  std::string reason;
  bool set_aside = false;  // false: it still waits, no reader met it yet
};
// Changes nothing (a read-only connection): the rows in the side table,
// then the undelivered rows that cannot be read and are not set aside yet,
// each list in ascending id.
Result<std::vector<UnreadableRow>> unreadable_rows(std::string_view perch_id, const fs::path& root);
// Sets aside every waiting row that cannot be read, then writes each row of
// the side table to <dir>/<id>.txt (created when missing), byte for byte as
// stored: "__REPLY_TO__:<from_id>" and a line feed when the sender is not
// empty, then the body. A row whose file is written is taken out of the
// side table; its original row stays in `messages`, marked delivered. The
// ids exported, ascending.
Result<std::vector<std::int64_t>> export_set_aside(std::string_view perch_id, const fs::path& root,
                                                   const fs::path& dir);

// What the repair of a damaged spool did.
struct Salvage {
  std::uint64_t saved = 0;  // rows copied into the fresh spool
  fs::path aside;           // where the damaged file now lies
};
// Copies every row of <root>/<perch_id>/spool.db that can still be read
// (delivered or not, with its id, so that ids are never reused) into a fresh
// spool, moves the damaged file and its -wal and -shm aside
// ("spool.db.corrupt-<UTC stamp>") and puts the fresh spool in its place.
// Columns are read by name: a table that lacks some (misfit) gives each
// missing one its default (the row id for the id, no sender, the time of
// the repair for created_at, 0 for the rest); a row without a body is no
// message. A file that is not a database at all, or a table without a body
// column, saves no row and is moved aside all the same.
Result<Salvage> salvage(std::string_view perch_id, const fs::path& root);
// The messages waiting in the spool at `file` as salvage() reads them (by
// column name, a missing column with its default), counted as
// pending_count() would count them once saved: for a table that misfits,
// which every other operation refuses. Changes nothing. An error when the
// table has no body column or cannot be read.
Result<std::uint64_t> waiting_by_name(const fs::path& file);

}  // namespace kiv::spool
