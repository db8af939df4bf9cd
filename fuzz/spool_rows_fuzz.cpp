// A perch's spool whose rows hold values of any SQLite type (a spool written
// by another program, or by an older kiv without the column types): the
// readers leave out what they cannot read and hand out the rest once, and
// the doctor's salvage keeps every message that could be read.
//
// The first byte picks the table: kiv's own, or one without column types or
// constraints, each the spool of a perch of its own that stays open from
// input to input and is refilled for each (store_rows.hpp); and whether the
// salvage runs, which writes a new spool in place of the old one (an eighth
// of the first bytes ask for it: 14 and 15 among the smallest). The rest
// fills the rows.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "fuzz_check.hpp"
#include "fuzz_home.hpp"
#include "store_rows.hpp"

namespace spool = kiv::spool;

namespace {

const char* const kSchemas[] = {
    nullptr,  // kiv's own, spool::kCreateTable
    "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id, body, created_at, ttl_seconds, "
    "delivered, deferred)",
};
// What an input leaves in a spool besides its rows: the numbering of new
// rows and the rows set aside.
constexpr const char* kReset = "DELETE FROM messages; DROP TABLE IF EXISTS set_aside; DELETE FROM sqlite_sequence";
constexpr const char* kInsert =
    "INSERT INTO messages (id, from_id, body, created_at, ttl_seconds, delivered, deferred) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Whether a row's time-to-live runs out within an hour of now, where two
// reads a moment apart may see it differently.
bool expires_near_now(sqlite3* db) {
  bool near = true;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT count(*) FROM messages WHERE ttl_seconds > 0 AND "
                         "abs((created_at + ttl_seconds) - ?1) < 3600",
                         -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(st, 1, kiv::time::now_epoch());
    near = sqlite3_step(st) != SQLITE_ROW || sqlite3_column_int64(st, 0) != 0;
  }
  sqlite3_finalize(st);
  return near;
}

// The private perch folder `dir` with nothing in it but, when `keep` is set,
// the spool's own files (the readers' lock, marker and record files go).
void clear_perch(const std::filesystem::path& dir, bool keep) {
  if (!std::filesystem::exists(dir)) {
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    return;
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    if (!keep || (file != "spool.db" && file != "spool.db-wal" && file != "spool.db-shm")) {
      std::filesystem::remove_all(entry.path());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  (void)fuzz_home();
  static const std::string own(spool::kCreateTable);
  static HeldTable held[] = {{own.c_str(), kReset, kInsert, 7}, {kSchemas[1], kReset, kInsert, 7}};
  const int kind = data[0] % 2;
  const bool salvage = data[0] / 2 % 8 == 7;
  const auto root = kiv::kivery::kivery_dir();
  const std::string perch = kind == 0 ? "p" : "q";
  clear_perch(root / perch, true);
  const std::string file = spool::spool_path(perch, root).string();

  RowBytes bytes(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!held[kind].refill(file, bytes)) return 0;
  const bool timely = !expires_near_now(held[kind].db());

  // What the readers hand out: ascending ids, each once, texts in UTF-8.
  const auto before = spool::peek_all(perch, root);
  FUZZ_CHECK(before.ok());
  for (std::size_t i = 1; i < before->size(); ++i) FUZZ_CHECK((*before)[i - 1].id < (*before)[i].id);
  const auto waiting = spool::pending_count(perch, root);
  FUZZ_CHECK(waiting.ok());
  if (timely) FUZZ_CHECK(*waiting >= before->size());

  {
    spool::Reader reader(perch, root);
    const auto batch = reader.peek_non_deferred(std::numeric_limits<std::int64_t>::min(), 1000, true);
    const auto non_deferred = spool::peek_non_deferred(perch, root);
    FUZZ_CHECK(batch.ok() && non_deferred.ok());
    if (timely) FUZZ_CHECK(*batch == *non_deferred);
  }

  // The salvage keeps every message that could be read.
  auto after = before;
  if (salvage) {
    const auto salvaged = spool::salvage(perch, root);
    // The file held open now lies aside: the next input starts a new one.
    held[kind].close();
    FUZZ_CHECK(salvaged.ok());
    after = spool::peek_all(perch, root);
    FUZZ_CHECK(after.ok());
    if (timely) {
      std::size_t j = 0;
      for (const auto& entry : *before) {
        while (j < after->size() && (*after)[j].id < entry.id) ++j;
        FUZZ_CHECK(j < after->size() && (*after)[j] == entry);
      }
    }
  }

  // A drain takes what a peek shows, and nothing readable is left waiting.
  const auto drained = spool::drain_all(perch, root);
  FUZZ_CHECK(drained.ok());
  if (timely) {
    FUZZ_CHECK(drained->size() == after->size());
    for (std::size_t i = 0; i < drained->size(); ++i) {
      FUZZ_CHECK((*drained)[i] == spool::drained_text((*after)[i].from_id, (*after)[i].body));
    }
  }
  const auto left = spool::peek_all(perch, root);
  FUZZ_CHECK(left.ok() && left->empty());
  if (salvage) clear_perch(root / perch, false);
  return 0;
}
