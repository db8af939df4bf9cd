// What the spool and registry targets share: a table whose rows hold values
// of any SQLite type, read from the fuzzer's bytes.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// Reads values off the front of the input: a type byte (null, integer,
// real, text, blob), then 8 bytes for a number or a length byte and that
// many bytes for a text or a blob.
class RowBytes {
 public:
  explicit RowBytes(std::string_view bytes) : rest_(bytes) {}

  bool empty() const { return rest_.empty(); }
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  // Binds the next value to parameter `index` of `st`; the text of what it
  // bound (for the ids that the target looks up) when it was a text.
  std::string bind_next(sqlite3_stmt* st, int index) {
    switch (byte() % 5) {
      case 0: sqlite3_bind_null(st, index); return {};
      case 1: sqlite3_bind_int64(st, index, number<std::int64_t>()); return {};
      case 2: sqlite3_bind_double(st, index, number<double>()); return {};
      case 3: {
        const std::string text = chunk();
        sqlite3_bind_text(st, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return text;
      }
      default: {
        const std::string blob = chunk();
        sqlite3_bind_blob(st, index, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        return {};
      }
    }
  }

 private:
  template <typename T>
  T number() {
    unsigned char raw[sizeof(T)] = {};
    for (auto& b : raw) b = byte();
    T value;
    std::memcpy(&value, raw, sizeof value);
    return value;
  }
  std::string chunk() {
    const std::size_t n = std::min<std::size_t>(byte(), rest_.size());
    std::string out(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return out;
  }

  std::string_view rest_;
};

// The table file of one target, kept open from its first input to the end
// of the run and refilled for each input. The open connection keeps the
// file's shared WAL index (the -shm mapping) in place, so that the readers'
// own connections neither rebuild it nor map and unmap it each time, and no
// input pays for a new file.
class HeldTable {
 public:
  // `reset` empties what an input leaves behind (it may fail in part, as
  // for a table that does not exist yet); `insert` takes `columns` values.
  HeldTable(const char* schema, const char* reset, const char* insert, int columns)
      : schema_(schema), reset_(reset), insert_(insert), columns_(columns) {}
  ~HeldTable() { close(); }
  HeldTable(const HeldTable&) = delete;
  HeldTable& operator=(const HeldTable&) = delete;

  // Opens `file` (creating it in WAL mode with the schema) unless it is
  // open already, then empties the table and inserts rows until the bytes
  // run out, in one transaction; rows the table refuses are passed over.
  // The text of each row's first value, when a text, is added to
  // `texts_seen` followed by a NUL.
  bool refill(const std::string& file, RowBytes& bytes, std::string* texts_seen = nullptr) {
    if (db_ == nullptr && !open(file)) return false;
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    (void)sqlite3_exec(db_, reset_, nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    bool ok = sqlite3_prepare_v2(db_, insert_, -1, &st, nullptr) == SQLITE_OK;
    for (int rows = 0; ok && !bytes.empty() && rows < 64; ++rows) {
      for (int i = 1; i <= columns_; ++i) {
        std::string text = bytes.bind_next(st, i);
        if (texts_seen != nullptr && i == 1 && !text.empty()) *texts_seen += text + '\0';
      }
      (void)sqlite3_step(st);
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
    sqlite3_finalize(st);
    if (ok && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    close();
    return false;
  }

  // The open connection (none before the first refill).
  sqlite3* db() const { return db_; }

  // Lets the file go: for when it was replaced, or is to be.
  void close() {
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  bool open(const std::string& file) {
    if (sqlite3_open(file.c_str(), &db_) == SQLITE_OK &&
        sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_exec(db_, schema_, nullptr, nullptr, nullptr) == SQLITE_OK) {
      return true;
    }
    close();
    return false;
  }

  const char* schema_;
  const char* reset_;
  const char* insert_;
  int columns_;
  sqlite3* db_ = nullptr;
};
