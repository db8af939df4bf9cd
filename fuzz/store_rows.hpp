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

// Creates `file` with `schema` and inserts rows of `columns` values each
// until the bytes run out; rows the table refuses are passed over.
inline bool fill_table(const std::string& file, const char* schema, const char* insert, int columns,
                       RowBytes& bytes, std::string* texts_seen = nullptr) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  bool ok = sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, schema, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  if (ok) ok = sqlite3_prepare_v2(db, insert, -1, &st, nullptr) == SQLITE_OK;
  for (int rows = 0; ok && !bytes.empty() && rows < 64; ++rows) {
    for (int i = 1; i <= columns; ++i) {
      std::string text = bytes.bind_next(st, i);
      if (texts_seen != nullptr && i == 1 && !text.empty()) *texts_seen += text + '\0';
    }
    (void)sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ok;
}
