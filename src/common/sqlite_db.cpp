#include "common/sqlite_db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

#include "common/fileio.hpp"
#include "common/kivery.hpp"

namespace kiv::sqlite {

namespace {

// Length of the maximal invalid prefix at `i`, following the usual rule for
// reporting (1 to 3 bytes); 0 when the sequence is only cut short by the end.
struct Utf8Check {
  bool ok;
  std::size_t index;
  std::size_t bad_len;  // 0: incomplete at the end
};

Utf8Check check_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      need = 2;
    } else if (c == 0xED) {
      need = 2, hi = 0x9F;
    } else if (c == 0xF0) {
      need = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need = 3;
    } else if (c == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      return {false, i, 1};
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return {false, i, 0};
      unsigned char b = p[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) return {false, i, k};
    }
    i += need + 1;
  }
  return {true, n, 0};
}

// kiv opens a database or two and reads a few pages per process, and every
// page of memory a short-lived process touches for the first time costs a
// page fault. SQLite's defaults suit long-lived connections: each one
// allocates a page cache of 20 pages and a lookaside pool of 40 slots and
// writes into every one of them at once. Allocating both on demand instead
// changes nothing on disk. kiv reads no memory statistics, so SQLite keeps
// none. Runs once, before the library initialises itself
// on the first open; a call after that (another part of the process already
// used SQLite) is refused by SQLite and leaves its defaults in place.
void configure_library_once() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

// The busy handler of wait_when_busy. SQLite counts the calls of one wait
// from 0, but not every statement starts its count anew: a call whose count
// does not follow the last one's, or that comes long after it, starts a new
// wait. One thread waits in one statement at a time.
int busy_wait(void*, int count) {
  using Clock = std::chrono::steady_clock;
  struct Wait {
    Clock::time_point since;
    Clock::time_point last;
    int count = -1;
  };
  thread_local Wait wait;
  const auto now = Clock::now();
  if (count == 0 || count != wait.count + 1 || now - wait.last > std::chrono::seconds(1)) wait.since = now;
  wait.count = count;
  wait.last = now;
  if (now - wait.since >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

}  // namespace

void wait_when_busy(sqlite3* db) { sqlite3_busy_handler(db, busy_wait, nullptr); }

bool valid_utf8(std::string_view bytes, std::string* error) {
  Utf8Check r = check_utf8(bytes);
  if (r.ok) return true;
  if (error != nullptr) {
    if (r.bad_len == 0) {
      *error = "incomplete utf-8 byte sequence from index " + std::to_string(r.index);
    } else {
      *error = "invalid utf-8 sequence of " + std::to_string(r.bad_len) + " bytes from index " +
               std::to_string(r.index);
    }
  }
  return false;
}

bool is_wal_file(const std::filesystem::path& file) {
  // The header's first 16 bytes are the magic text; bytes 18 and 19 (file
  // format write and read versions) are both 2 in WAL mode.
  static constexpr char kMagic[] = "SQLite format 3";
  const auto opened = fileio::open_regular(file, O_RDONLY);
  if (!opened) return false;
  const int fd = *opened;
  std::array<unsigned char, 20> head{};
  ssize_t n;
  do {
    n = ::pread(fd, head.data(), head.size(), 0);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(head.size()) && std::memcmp(head.data(), kMagic, 16) == 0 &&
         head[18] == 2 && head[19] == 2;
}

bool is_damage_code(int code) {
  code &= 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

Health check_health(const std::filesystem::path& file) {
  auto db = Db::open(file, SQLITE_OPEN_READONLY);
  // A read-only open reads nothing yet; damage shows from the first statement.
  if (!db) return {false, db.error().message};
  wait_when_busy(db->get());
  auto st = db->prepare("PRAGMA quick_check");
  if (!st) return {is_damage_code(db->last_code()), st.error().message};
  std::string verdict;
  for (;;) {
    const auto step = st->step();
    if (step == Stmt::Step::Done) break;
    if (step == Stmt::Step::Failed) return {is_damage_code(db->last_code()), st->last_error()};
    if (!verdict.empty()) verdict += "; ";
    verdict += std::string(st->column_raw(0));
  }
  if (verdict.empty()) verdict = "ok";
  return {verdict != "ok", verdict};
}

std::optional<std::string> misfit(const std::filesystem::path& file, const TableShape& shape) {
  auto db = Db::open(file, SQLITE_OPEN_READONLY);
  if (!db) return std::nullopt;
  wait_when_busy(db->get());
  return db->misfit(shape);
}

Result<std::filesystem::path> set_aside(const std::filesystem::path& file) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::filesystem::path aside = file;
  aside += std::string(".corrupt-") + stamp;
  // Two repairs within one second keep both files.
  for (int k = 2; std::filesystem::exists(aside) && k < 1000; ++k) {
    aside = file;
    aside += std::string(".corrupt-") + stamp + "-" + std::to_string(k);
  }
  if (::rename(file.c_str(), aside.c_str()) != 0) {
    return Error{"cannot move " + file.string() + " aside: " + std::strerror(errno)};
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path from = file, to = aside;
    from += suffix;
    to += suffix;
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      return Error{"cannot move " + from.string() + " aside: " + std::strerror(errno)};
    }
  }
  return aside;
}

Db::~Db() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

namespace {

// "file:" and the path, with the bytes that a URI cannot hold as such
// percent-encoded, then "?" and the query.
std::string uri_of(const std::filesystem::path& file, std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : file.native()) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f) {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xf];
    } else {
      uri += static_cast<char>(c);
    }
  }
  uri += '?';
  uri += query;
  return uri;
}

// SQLite opens the database and its companions with a blocking open(): a
// FIFO there would hold the process for good, and a device would be read or
// written as a database. Those are refused; a folder SQLite refuses itself,
// and a link SQLITE_OPEN_NOFOLLOW.
std::optional<std::string> not_a_database_file(const std::filesystem::path& file) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::path path = file;
    path += suffix;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    return path.string() + " is not a regular file";
  }
  return std::nullopt;
}

}  // namespace

Result<Db> Db::open(const std::filesystem::path& file, int flags, std::string_view uri_query) {
  configure_library_once();
  const std::filesystem::path real = kivery::database_path(file);
  if (auto why = not_a_database_file(real)) return Error{*why};
  const std::string name = uri_query.empty() ? real.native() : uri_of(real, uri_query);
  if (!uri_query.empty()) flags |= SQLITE_OPEN_URI;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    const int code = raw != nullptr ? sqlite3_extended_errcode(raw) : rc;
    std::string msg = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    if (raw != nullptr) sqlite3_close_v2(raw);
    if (code == SQLITE_CANTOPEN_SYMLINK) {
      const std::filesystem::path link = kivery::link_inside_home(file).value_or(file);
      throw FatalError(kivery::kUnsafeDataHome, link.string() + " is a symbolic link");
    }
    return Error{msg};
  }
  return Db(raw);
}

Result<Db> Db::open_wal(const std::filesystem::path& file, int flags, const TableShape* shape) {
  auto db = open(file, flags);
  if (!db) return db.error();
  wait_when_busy(db->get());
  if (shape != nullptr) {
    if (auto why = db->misfit(*shape)) return Error{*why};
  }
  db->keep_wal_files();
  if (auto s = db->set_wal(); !s) return s.error();
  return db;
}

Status Db::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return Error{msg};
  }
  return {};
}

Status Db::set_wal(int patience_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    Status s = exec("PRAGMA journal_mode = WAL");
    if (s || (sqlite3_errcode(db_) & 0xff) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() >= deadline) {
      return s;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

void Db::keep_wal_files(int checkpoint_pages) {
  int persist = 1;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_wal_hook(
      db_,
      [](void* limit, sqlite3* db, const char* name, int pages) {
        if (pages >= static_cast<int>(reinterpret_cast<std::intptr_t>(limit))) {
          // Without waiting: a lock in the way (a writer, a reader) leaves
          // the WAL for the next commit.
          sqlite3_busy_handler(db, nullptr, nullptr);
          (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
          wait_when_busy(db);
        }
        return SQLITE_OK;
      },
      reinterpret_cast<void*>(static_cast<std::intptr_t>(checkpoint_pages)));
}

namespace {

// Why `table` of the main database is no plain table ("agents is a view,
// not a plain table"); none when it is one, when there is no such table or
// when the schema cannot be read. `found` tells whether the table exists.
std::optional<std::string> not_plain(Db& db, const char* table, bool* found = nullptr) {
  if (found != nullptr) *found = false;
  auto st = db.prepare("SELECT type, wr FROM pragma_table_list(?1) WHERE schema = 'main'");
  if (!st || !st->bind_text(1, table) || st->step() != Stmt::Step::Row) return std::nullopt;
  if (found != nullptr) *found = true;
  const std::string type(st->column_raw(0));
  if (type == "view") return std::string(table) + " is a view, not a plain table";
  if (type != "table") return std::string(table) + " is a " + type + " table, not a plain one";
  if (st->column_int64(1).value_or(0) != 0) {
    return "table " + std::string(table) + " is WITHOUT ROWID, not a plain one";
  }
  return std::nullopt;
}

}  // namespace

bool Db::has_columns(const TableShape& shape) {
  const auto has = [&](const char* column) {
    return sqlite3_table_column_metadata(db_, "main", shape.table, column, nullptr, nullptr, nullptr, nullptr,
                                         nullptr) == SQLITE_OK;
  };
  // SQLite answers for "rowid" only where the table has row ids (or a
  // column of that name).
  return std::all_of(shape.columns.begin(), shape.columns.end(), has) && has("rowid");
}

bool Db::fits(const TableShape& shape) { return has_columns(shape) && !not_plain(*this, shape.table); }

std::optional<std::string> Db::misfit(const TableShape& shape) {
  bool found = false;
  if (auto why = not_plain(*this, shape.table, &found)) return why;
  if (!found) return std::nullopt;  // no such table yet, or no schema to read
  auto st = prepare("SELECT name FROM pragma_table_info(?1)");
  if (!st || !st->bind_text(1, shape.table)) return std::nullopt;
  std::vector<std::string> present;
  for (;;) {
    const auto step = st->step();
    if (step == Stmt::Step::Failed) return std::nullopt;
    if (step == Stmt::Step::Done) break;
    present.emplace_back(st->column_raw(0));
  }
  if (present.empty()) return std::nullopt;
  std::string lacking;
  for (const char* column : shape.columns) {
    // Column names are compared without case, as SQL itself does.
    if (std::any_of(present.begin(), present.end(),
                    [column](const std::string& name) { return sqlite3_stricmp(name.c_str(), column) == 0; })) {
      continue;
    }
    if (!lacking.empty()) lacking += ", ";
    lacking += column;
  }
  if (lacking.empty()) return std::nullopt;
  return "table " + std::string(shape.table) + " lacks the column(s) " + lacking;
}

Result<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return Error{last_error()};
  }
  return Stmt(st, db_);
}

std::string Db::last_error() const {
  return db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
}

Stmt::~Stmt() {
  if (st_ != nullptr) sqlite3_finalize(st_);
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (st_ != nullptr) sqlite3_finalize(st_);
    st_ = std::exchange(other.st_, nullptr);
    db_ = other.db_;
  }
  return *this;
}

Status Stmt::bind_text(int index, std::string_view text) {
  // SQLite binds a null pointer as NULL, not as the empty text: an empty view
  // without storage must still be stored as "".
  const char* data = text.data() != nullptr ? text.data() : "";
  if (sqlite3_bind_text64(st_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return Error{last_error()};
  }
  return {};
}

Status Stmt::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(st_, index, value) != SQLITE_OK) return Error{last_error()};
  return {};
}

Stmt::Step Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return Step::Failed;
}

Status Stmt::run() {
  for (;;) {
    switch (step()) {
      case Step::Row: continue;
      case Step::Done: return {};
      case Step::Failed: return Error{last_error()};
    }
  }
}

Status Stmt::reset() {
  sqlite3_clear_bindings(st_);
  if (sqlite3_reset(st_) != SQLITE_OK) return Error{last_error()};
  return {};
}

std::optional<std::int64_t> Stmt::column_int64(int col) const {
  if (sqlite3_column_type(st_, col) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(st_, col);
}

std::optional<std::string> Stmt::column_text(int col) const {
  if (sqlite3_column_type(st_, col) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  int n = sqlite3_column_bytes(st_, col);
  std::string text = p != nullptr ? std::string(p, static_cast<std::size_t>(n)) : std::string();
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

std::string_view Stmt::column_raw(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  int n = sqlite3_column_bytes(st_, col);
  if (p == nullptr) return {};
  return std::string_view(p, static_cast<std::size_t>(n));
}

std::string Stmt::last_error() const {
  return db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
}

Result<Db*> HeldDb::get() {
  struct stat st {};
  if (db_ && ::stat(file_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    return &*db_;
  }
  db_.reset();
  auto db = open_();
  if (!db) return db.error();
  // The file just opened is the one at the path now (the opener creates it
  // when missing); a replacement from here on is noticed at the next use.
  if (::stat(file_.c_str(), &st) != 0) return Error{file_.string() + ": " + std::strerror(errno)};
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  db_.emplace(std::move(*db));
  ++generation_;
  return &*db_;
}

}  // namespace kiv::sqlite
