#include "common/registry.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "common/time.hpp"
#include "common/utf8.hpp"

namespace kiv::registry {

const std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS agents ("
    "\n            id TEXT PRIMARY KEY,"
    "\n            address TEXT NOT NULL,"
    "\n            pid INTEGER NOT NULL,"
    "\n            started TEXT NOT NULL"
    "\n        )";

namespace {

constexpr std::string_view kLookupAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kLookupPid = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view kLookupListener = "SELECT address, pid FROM agents WHERE id = ?1";
constexpr std::string_view kListAddresses = "SELECT id, address FROM agents";
constexpr std::string_view kRegister =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kRemove = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view kStoredRows = "SELECT rowid, id, pid FROM agents ORDER BY id";
// ?2 left unbound (NULL) matches a pid that is no integer.
constexpr std::string_view kRemoveStoredRow =
    "DELETE FROM agents WHERE rowid = ?1 AND (CASE typeof(pid) WHEN 'integer' THEN pid END) IS ?2";
constexpr std::string_view kRemoveRow =
    "DELETE FROM agents WHERE id = ?1 AND address = ?2 AND pid = ?3";
// Only one listener can hold an address: any other perch's row naming the
// address just bound was left by a listener that died without its end, and
// would send that perch's messages to the new listener.
constexpr std::string_view kRemoveStaleAddress = "DELETE FROM agents WHERE address = ?1 AND id <> ?2";

// Same flags as the spools: read-write, create, URI names, no mutex.
constexpr int kOpenFlags = 0x8046;
// An existing registry: the same without create.
constexpr int kOpenExistingFlags = kOpenFlags & ~SQLITE_OPEN_CREATE;
// A reader that writes nothing: read-only, no mutex, opened by its URI with
// SQLite's read-only shared-memory option: the -shm file is then only read
// (never truncated or grown), and when no other connection has set it up
// the reader rebuilds the WAL index in its own memory.
constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
constexpr std::string_view kReadOnlyQuery = "readonly_shm=1";

fs::path registry_file(const fs::path& dir) { return dir / ".registry"; }

// How long a use waits for a reset to end, and a reset for the uses under
// way (each bounded by the 5000 ms busy time-out) to end.
constexpr auto kHoldPatience = std::chrono::milliseconds(10000);

// The hold on `dir` of a use (shared) or a reset (exclusive); empty when
// `dir` is not a directory, and opening a registry in it fails as before.
Result<UseHold> hold(const fs::path& dir, file_lock::FileLock::Mode mode) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return UseHold{};
  auto lock = file_lock::FileLock::lock_directory(dir, mode, kHoldPatience);
  if (!lock) return lock.error();
  return UseHold{std::move(*lock)};
}

Result<UseHold> hold_for_use(const fs::path& dir) {
  return hold(dir, file_lock::FileLock::Mode::Shared);
}

// The columns that the statements of this module name.
constexpr const char* kColumns[] = {"id", "address", "pid", "started"};
constexpr sqlite::TableShape kShape{"agents", kColumns};

// The whole set-up, for a registry that is new or not yet in WAL mode. A
// registry whose agents table is not kiv's (misfit) is refused unchanged.
Result<sqlite::Db> open_with_setup(const fs::path& dir) {
  auto db = sqlite::Db::open_wal(registry_file(dir), kOpenFlags, &kShape);
  if (!db) return db.error();
  if (auto s = db->exec(std::string(kCreateTable).c_str()); !s) return s.error();
  return db;
}

// An existing WAL registry with its table, opened with `flags` (and the URI
// query `uri_query`, if any) and the same busy time-out; none when any of
// that does not hold. A connection that writes takes a plain table only
// (Db::fits). One that only reads (a sender's lookup) is spared the
// statement that tells, which would cost every send a read transaction
// more: it takes a table with row ids and the columns (Db::has_columns),
// which no view is, nor a virtual table on a new connection (SQLite knows
// its columns only once a statement has used it), and it writes nothing.
std::optional<sqlite::Db> open_existing(const fs::path& dir, int flags, std::string_view uri_query = {}) {
  if (!sqlite::is_wal_file(registry_file(dir))) return std::nullopt;
  auto db = sqlite::Db::open(registry_file(dir), flags, uri_query);
  if (!db) return std::nullopt;
  sqlite::wait_when_busy(db->get());
  db->keep_wal_files();
  const bool reads_only = (flags & SQLITE_OPEN_READONLY) != 0;
  if (!(reads_only ? db->has_columns(kShape) : db->fits(kShape))) return std::nullopt;
  return std::move(*db);
}

// open_registry() without the hold, which the caller keeps.
Result<sqlite::Db> open_held(const fs::path& dir) {
  if (auto db = open_existing(dir, kOpenExistingFlags)) {
    return std::move(*db);
  }
  return open_with_setup(dir);
}

// A connection for a lookup: read-only when the registry exists, else the
// full set-up (which creates it). The caller keeps the hold.
Result<sqlite::Db> open_for_lookup(const fs::path& dir) {
  if (auto db = open_existing(dir, kReadOnlyFlags, kReadOnlyQuery)) {
    return std::move(*db);
  }
  return open_held(dir);
}

// health() for a caller that keeps the hold.
sqlite::Health health_held(const fs::path& dir) {
  const fs::path file = registry_file(dir);
  // A folder (or a pipe...) where the file belongs can never be opened: it is
  // as damaged as a file of garbage. A link is refused when opened.
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return {true, S_ISDIR(st.st_mode) ? "a folder, not a file" : "not a regular file"};
  }
  sqlite::Health found = sqlite::check_health(file);
  if (found.damaged) return found;
  if (auto why = sqlite::misfit(file, kShape)) return {true, *why};
  return found;
}

// Opens the registry and prepares `sql` with the id bound to ?1.
Result<sqlite::Stmt> prepare_for(sqlite::Db& db, std::string_view sql, std::string_view id) {
  auto st = db.prepare(sql);
  if (!st) return st.error();
  if (auto s = st->bind_text(1, id); !s) return s.error();
  return st;
}

// Runs `query` (a connection to its answer, none when the query failed) on
// a lookup connection, under the shared hold. A read-only connection that
// fails is followed by one try through the ordinary set-up; none when that
// fails too.
template <typename T, typename Query>
std::optional<T> on_lookup_connection(const fs::path& dir, Query query) {
  const auto use = hold_for_use(dir);
  if (!use) return std::nullopt;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto db = attempt == 0 ? open_for_lookup(dir) : open_held(dir);
    if (!db) return std::nullopt;
    if (auto answer = query(*db)) return answer;
  }
  return std::nullopt;
}

// Runs the lookup `sql` for `id` and reads its first row with `read`; none
// when there is no row or anything fails.
template <typename T, typename Read>
std::optional<T> lookup(std::string_view id, const fs::path& dir, std::string_view sql, Read read) {
  using Answer = std::optional<T>;
  auto answer = on_lookup_connection<Answer>(dir, [&](sqlite::Db& db) -> std::optional<Answer> {
    auto st = prepare_for(db, sql, id);
    if (!st) return std::nullopt;
    switch (st->step()) {
      case sqlite::Stmt::Step::Row: return std::optional<Answer>(std::in_place, read(*st));
      case sqlite::Stmt::Step::Done: return std::optional<Answer>(std::in_place);
      case sqlite::Stmt::Step::Failed: break;
    }
    return std::nullopt;
  });
  return answer ? *answer : std::nullopt;
}

Status remove_on(sqlite::Db& db, std::string_view id) {
  auto st = prepare_for(db, kRemove, id);
  if (!st) return st.error();
  return st->run();
}

// Deletes the row of `id` only while it names `address` and `pid`.
Status remove_row_on(sqlite::Db& db, std::string_view id, std::string_view address, std::uint32_t pid) {
  auto st = prepare_for(db, kRemoveRow, id);
  if (!st) return st.error();
  if (auto s = st->bind_text(2, address); !s) return s;
  if (auto s = st->bind_int64(3, pid); !s) return s;
  return st->run();
}

}  // namespace

std::string socket_addr_text(const sockaddr_in& addr) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// The address of family `Sa` that `host` and `port_text` name; none when
// either is not one.
template <typename Sa, typename Addr>
std::optional<SocketAddress> address_of(std::string_view host, std::string_view port_text, sa_family_t family,
                                        in_port_t Sa::*port_field, Addr Sa::*addr_field) {
  const auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  SocketAddress out;
  auto* sa = reinterpret_cast<Sa*>(&out.storage);
  out.storage.ss_family = family;
  sa->*port_field = htons(*port);
  if (inet_pton(family, std::string(host).c_str(), &(sa->*addr_field)) != 1) return std::nullopt;
  out.length = sizeof(Sa);
  return out;
}

}  // namespace

std::optional<sockaddr_in> SocketAddress::ipv4() const {
  if (storage.ss_family != AF_INET) return std::nullopt;
  sockaddr_in addr{};
  std::memcpy(&addr, &storage, sizeof addr);
  return addr;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // The address goes to the C library, which would stop reading at a NUL.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    // inet_pton takes no zone ("::1%lo").
    return address_of(text.substr(1, close - 1), text.substr(close + 2), AF_INET6, &sockaddr_in6::sin6_port,
                      &sockaddr_in6::sin6_addr);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // inet_pton takes only the dotted-quad form, no shorthand such as "127.1".
  return address_of(text.substr(0, colon), text.substr(colon + 1), AF_INET, &sockaddr_in::sin_port,
                    &sockaddr_in::sin_addr);
}

Result<Connection> open_registry(const fs::path& dir) {
  auto use = hold_for_use(dir);
  if (!use) return use.error();
  auto db = open_held(dir);
  if (!db) return db.error();
  return Connection(std::move(*use), std::move(*db));
}

sqlite::Health health(const fs::path& dir) {
  const auto use = hold_for_use(dir);
  if (!use) return {false, use.error().message};
  return health_held(dir);
}

Result<std::optional<Reset>> reset_if_damaged(const fs::path& dir) {
  const fs::path file = registry_file(dir);
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::optional<Reset>();
  const auto reset = hold(dir, file_lock::FileLock::Mode::Exclusive);
  if (!reset) return reset.error();
  if (!fs::exists(file, ec)) return std::optional<Reset>();
  const sqlite::Health health = health_held(dir);
  if (!health.damaged) return std::optional<Reset>();
  auto aside = sqlite::set_aside(file);
  if (!aside) return aside.error();
  if (auto db = open_with_setup(dir); !db) return db.error();
  return std::optional<Reset>(Reset{*aside, health.verdict});
}

Status register_agent(std::string_view id, const sockaddr_in& addr, const fs::path& dir) {
  auto db = open_registry(dir);
  if (!db) return db.error();
  std::string started = time::now_pacific();
  std::string address = socket_addr_text(addr);
  auto st = prepare_for(*db, kRegister, id);
  if (!st) return st.error();
  if (auto s = st->bind_text(2, address); !s) return s;
  if (auto s = st->bind_int64(3, static_cast<std::int64_t>(static_cast<std::uint32_t>(getpid())));
      !s) {
    return s;
  }
  if (auto s = st->bind_text(4, started); !s) return s;
  if (auto s = st->run(); !s) return s;
  auto stale = db->prepare(kRemoveStaleAddress);
  if (!stale) return stale.error();
  if (auto s = stale->bind_text(1, address); !s) return s;
  if (auto s = stale->bind_text(2, id); !s) return s;
  return stale->run();
}

std::optional<std::string> lookup_address(std::string_view id, const fs::path& dir) {
  return lookup<std::string>(id, dir, kLookupAddress,
                             [](const sqlite::Stmt& st) { return st.column_text(0); });
}

namespace {

std::optional<std::uint32_t> pid_column(const sqlite::Stmt& st, int column) {
  auto pid = st.column_int64(column);
  if (!pid || *pid < 0 || *pid > 4294967295LL) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

}  // namespace

std::optional<std::uint32_t> lookup_pid(std::string_view id, const fs::path& dir) {
  return lookup<std::uint32_t>(id, dir, kLookupPid,
                               [](const sqlite::Stmt& st) { return pid_column(st, 0); });
}

std::optional<Listener> lookup_listener(std::string_view id, const fs::path& dir) {
  return lookup<Listener>(id, dir, kLookupListener,
                          [](const sqlite::Stmt& st) -> std::optional<Listener> {
                            auto address = st.column_text(0);
                            auto pid = pid_column(st, 1);
                            if (!address || !pid) return std::nullopt;
                            return Listener{std::move(*address), *pid};
                          });
}

std::set<std::string> ids_with_address(const fs::path& dir) {
  using Ids = std::set<std::string>;
  auto ids = on_lookup_connection<Ids>(dir, [](sqlite::Db& db) -> std::optional<Ids> {
    auto st = db.prepare(kListAddresses);
    if (!st) return std::nullopt;
    Ids found;
    for (;;) {
      switch (st->step()) {
        case sqlite::Stmt::Step::Row:
          if (auto id = st->column_text(0); id && st->column_text(1)) found.insert(std::move(*id));
          break;
        case sqlite::Stmt::Step::Done: return found;
        case sqlite::Stmt::Step::Failed: return std::nullopt;
      }
    }
  });
  return ids ? std::move(*ids) : Ids();
}

Status remove_agent(std::string_view id, const fs::path& dir) {
  auto db = open_registry(dir);
  if (!db) return db.error();
  return remove_on(*db, id);
}

Result<std::vector<StoredRow>> stored_rows(const fs::path& dir) {
  auto db = open_registry(dir);
  if (!db) return db.error();
  auto st = db->prepare(kStoredRows);
  if (!st) return st.error();
  std::vector<StoredRow> rows;
  for (;;) {
    switch (st->step()) {
      case sqlite::Stmt::Step::Row:
        rows.push_back({*st->column_int64(0), utf8::to_valid(st->column_raw(1)), st->column_int64(2)});
        break;
      case sqlite::Stmt::Step::Done: return rows;
      case sqlite::Stmt::Step::Failed: return Error{st->last_error()};
    }
  }
}

Result<bool> remove_stored_row(const StoredRow& row, const fs::path& dir) {
  auto db = open_registry(dir);
  if (!db) return db.error();
  auto st = db->prepare(kRemoveStoredRow);
  if (!st) return st.error();
  if (auto s = st->bind_int64(1, row.rowid); !s) return s.error();
  if (row.pid) {
    if (auto s = st->bind_int64(2, *row.pid); !s) return s.error();
  }
  if (auto s = st->run(); !s) return s.error();
  return sqlite3_changes(db->get()) > 0;
}

Held::Held(const fs::path& dir) : dir_(dir), db_(registry_file(dir), [dir] { return open_held(dir); }) {}

Status Held::open() {
  const auto use = hold_for_use(dir_);
  if (!use) return use.error();
  auto db = db_.get();
  if (!db) return db.error();
  return {};
}

Status Held::remove_row(std::string_view id, std::string_view address, std::uint32_t pid) {
  const auto use = hold_for_use(dir_);
  if (!use) return use.error();
  auto db = db_.get();
  if (!db) return db.error();
  return remove_row_on(**db, id, address, pid);
}

Status remove_stale_row(std::string_view id, std::string_view address, std::uint32_t pid,
                        const fs::path& dir) {
  auto db = open_registry(dir);
  if (!db) return db.error();
  return remove_row_on(*db, id, address, pid);
}

}  // namespace kiv::registry
