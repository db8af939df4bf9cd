// The agents registry: <dir>/.registry maps a perch id to the loopback address
// of its listener, the process that bound it and when. Every operation opens
// its own connection and closes it before it returns. The -wal and -shm files
// stay in place between uses, and a lookup reads an existing registry without
// writing anything, so that a full disk still lets a listener be found.
//
// SQLite finds a database's -journal, -wal and -shm files by name, never
// through the descriptor of the database it has open. A connection opened on
// a registry that a reset then moves aside would take the new registry's
// files for its own: roll the new one's journal back into the old file
// (emptying the file kept for inspection), or read and write the new one's
// WAL against the old file's pages. So every use holds a shared flock() on
// <dir> itself from before its open to after its close, and a reset moves the
// file aside only under the exclusive one, when no use is under way.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/file_lock.hpp"
#include "common/sqlite_db.hpp"

namespace kiv::registry {

namespace fs = std::filesystem;

extern const std::string_view kCreateTable;

// The standard text form of an IPv4 socket address: "127.0.0.1:5000".
std::string socket_addr_text(const sockaddr_in& addr);

// A listener's address as a registry row names it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // The IPv4 address; none for an IPv6 one.
  std::optional<sockaddr_in> ipv4() const;
};
// The one reader of a row's address, for senders and stops alike: the form
// socket_addr_text writes (a dotted-quad IPv4 address, a colon and a decimal
// port 0..65535), or an IPv6 address in brackets, a colon and the port
// ("[::1]:5000"), which a hand-written row may hold. None for anything else:
// a host name, a shorthand such as "127.1", a zone, a NUL anywhere.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The shared hold on the registry's directory that a use keeps while its
// connection is open; empty where the directory cannot be opened (there is
// no registry in it to guard then).
struct UseHold {
  std::optional<file_lock::FileLock> lock;
};

// A connection to the registry with the hold of its use: the connection is
// closed before the hold is let go.
class Connection : private UseHold, public sqlite::Db {
 public:
  Connection(UseHold hold, sqlite::Db db) : UseHold(std::move(hold)), sqlite::Db(std::move(db)) {}
};

// Opens (creating the file, never the directory) <dir>/.registry, sets WAL
// and the 5000 ms busy time-out and creates the table. An existing registry
// that is in WAL mode and has its table is opened without re-running those
// steps (WAL mode is kept in the file itself). A registry whose agents table
// is no plain table or lacks columns (sqlite::Db::misfit) is an error, and
// nothing is written to it.
Result<Connection> open_registry(const fs::path& dir);

// The registry is a cache of who listens where: a damaged one is replaced.
struct Reset {
  fs::path aside;       // where the damaged file now lies
  std::string verdict;  // what SQLite found
};
// What sqlite::check_health finds in <dir>/.registry; a registry whose agents
// table kiv did not make (a view, a virtual table, one that lacks a column of
// the statements here: sqlite::Db::misfit) counts as damaged too, with that
// as the verdict, and so does a folder or anything else but a file or a link.
sqlite::Health health(const fs::path& dir);
// When health() finds <dir>/.registry damaged, not a database or with the
// wrong agents table, moves it and its -wal and -shm aside
// (".registry.corrupt-<UTC stamp>") and creates a new one, all under the
// exclusive hold: it waits for the uses under way to end, and the health
// that decides is the one found then (a registry that another process has
// just replaced is sound). None when the registry is sound or missing.
Result<std::optional<Reset>> reset_if_damaged(const fs::path& dir);

// INSERT OR REPLACE of (id, address text, this process's id, now_pacific()).
Status register_agent(std::string_view id, const sockaddr_in& addr, const fs::path& dir);

// Never fail visibly: any failure is none.
std::optional<std::string> lookup_address(std::string_view id, const fs::path& dir);
std::optional<std::uint32_t> lookup_pid(std::string_view id, const fs::path& dir);
// Both columns of the row, read together on one connection.
struct Listener {
  std::string address;
  std::uint32_t pid;
};
std::optional<Listener> lookup_listener(std::string_view id, const fs::path& dir);

// The ids of every row with an address, as lookup_address() would find
// them one by one, read on one connection; empty when anything fails.
std::set<std::string> ids_with_address(const fs::path& dir);

// Deleting an id without a row is success.
Status remove_agent(std::string_view id, const fs::path& dir);

// A row as it is stored, for a look at the whole registry. Its id need not
// be text (a blob, NULL, bytes that are not UTF-8): `id` shows it as valid
// UTF-8, and the row is found again by `rowid`.
struct StoredRow {
  std::int64_t rowid = 0;
  std::string id;
  std::optional<std::int64_t> pid;  // none when the row holds no integer there
};
// Every row, ordered by id.
Result<std::vector<StoredRow>> stored_rows(const fs::path& dir);
// Deletes `row` while it still holds the pid it was read with, so that a row
// that a new listener wrote meanwhile stays. Whether a row was deleted.
Result<bool> remove_stored_row(const StoredRow& row, const fs::path& dir);

// The registry held open by a long-lived process (a poll) for its whole
// life. An open connection keeps the registry's shared WAL index in place,
// so that every sender's read-only lookup meanwhile uses it instead of
// rebuilding the index from the whole WAL. Before each use it checks that
// the file at <dir>/.registry is still the one it holds (a damaged registry
// may have been replaced) and opens it again when not; each use, that check
// included, keeps the shared hold.
class Held {
 public:
  explicit Held(const fs::path& dir);
  // Opens the registry when it is not open yet (or was replaced).
  Status open();
  // remove_stale_row() on the held connection.
  Status remove_row(std::string_view id, std::string_view address, std::uint32_t pid);

 private:
  fs::path dir_;
  sqlite::HeldDb db_;
};

// Deletes the row of `id` only while it still names `address` and `pid`, so
// that a row written meanwhile by another listener of the perch stays: a
// loop that ends removes only its own row this way.
Status remove_stale_row(std::string_view id, std::string_view address, std::uint32_t pid,
                        const fs::path& dir);

}  // namespace kiv::registry
