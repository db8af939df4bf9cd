// The print record of a perch (spool.db.printed): the ids that a reader has
// handed on and not yet marked delivered. Every taker marks what it holds
// before it hands anything on, so that a reader that dies between a line and
// its mark doubles at most that one line, and one whose marks fail hands
// nothing on twice.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/fileio.hpp"
#include "common/spool.hpp"

namespace kiv::spool {

fs::path print_record_path(std::string_view perch_id, const fs::path& root) {
  return root / fs::path(std::string(perch_id)) / "spool.db.printed";
}

namespace {

// The print record's form: a header naming the spool file (a magic text,
// then the device and inode numbers of spool.db and its birth time, which
// tells a new file from a removed one whose inode number it got again),
// then kSlots entries: a noted id and its complement, or zeros. A torn or
// stray entry never passes for an id. Native byte order: the record never
// leaves the machine.
constexpr char kRecordMagic[8] = {'k', 'i', 'v', 'p', 'r', 'n', 't', '2'};
struct RecordHeader {
  char magic[8];
  std::uint64_t dev;
  std::uint64_t ino;
  std::int64_t birth_sec;  // 0 where the file system keeps no birth time
  std::int64_t birth_nsec;
};
struct RecordEntry {
  std::int64_t id;
  std::int64_t check;
};
constexpr std::size_t kRecordSize = sizeof(RecordHeader) + PrintRecord::kSlots * sizeof(RecordEntry);

std::optional<RecordHeader> header_for(const fs::path& spool) {
  struct statx sx {};
  if (::statx(AT_FDCWD, spool.c_str(), 0, STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
  RecordHeader h{};
  std::memcpy(h.magic, kRecordMagic, sizeof h.magic);
  h.dev = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  h.ino = sx.stx_ino;
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    h.birth_sec = sx.stx_btime.tv_sec;
    h.birth_nsec = sx.stx_btime.tv_nsec;
  }
  return h;
}

char* slot(char* map, std::size_t i) {
  return map + sizeof(RecordHeader) + i * sizeof(RecordEntry);
}

}  // namespace

PrintRecord::PrintRecord(std::string_view perch_id, const fs::path& root)
    : file_(print_record_path(perch_id, root)), spool_(spool_path(perch_id, root)) {}

PrintRecord::~PrintRecord() { detach(); }

void PrintRecord::detach() {
  if (map_ != nullptr) ::munmap(map_, kRecordSize);
  if (fd_ >= 0) ::close(fd_);
  map_ = nullptr;
  fd_ = -1;
}

bool PrintRecord::attach(bool create) {
  struct stat at_path {};
  struct stat held {};
  if (map_ != nullptr && ::stat(file_.c_str(), &at_path) == 0 && ::fstat(fd_, &held) == 0 &&
      at_path.st_dev == held.st_dev && at_path.st_ino == held.st_ino &&
      held.st_size == static_cast<off_t>(kRecordSize)) {
    return true;
  }
  detach();
  const auto opened = fileio::open_regular(file_, O_RDWR | (create ? O_CREAT : 0), 0600);
  fd_ = opened ? *opened : -1;
  if (fd_ < 0 || ::fstat(fd_, &held) != 0) {
    detach();
    return false;
  }
  if (held.st_size != static_cast<off_t>(kRecordSize)) {
    if (!create) {
      detach();
      return false;
    }
    // Every byte written now, so that the file holds its room on the disk
    // and no store into the mapping ever needs more.
    static const std::string zeros(kRecordSize, '\0');
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, zeros.data(), zeros.size(), 0) != static_cast<ssize_t>(kRecordSize)) {
      detach();
      return false;
    }
  }
  void* map = ::mmap(nullptr, kRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (map == MAP_FAILED) {
    detach();
    return false;
  }
  map_ = static_cast<char*>(map);
  return true;
}

std::vector<std::int64_t> PrintRecord::noted() {
  std::vector<std::int64_t> ids;
  header_ok_ = false;
  next_slot_ = 0;
  const auto want = header_for(spool_);
  if (!want || !attach(false)) return ids;
  if (std::memcmp(map_, &*want, sizeof *want) != 0) return ids;  // another spool's ids
  header_ok_ = true;
  for (std::size_t i = 0; i < kSlots; ++i) {
    RecordEntry e{};
    std::memcpy(&e, slot(map_, i), sizeof e);
    if (e.check != ~e.id) continue;
    ids.push_back(e.id);
    next_slot_ = i + 1;
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool PrintRecord::start_for_spool() {
  (void)noted();
  if (header_ok_) return true;
  // None yet, or one of another spool file: start it over for this one.
  const auto header = header_for(spool_);
  if (!header || !attach(true)) return false;
  std::memset(map_, 0, kRecordSize);
  std::memcpy(map_, &*header, sizeof *header);
  header_ok_ = true;
  next_slot_ = 0;
  return true;
}

bool PrintRecord::has_room() {
  if (!header_ok_ && !start_for_spool()) return false;
  return next_slot_ < kSlots;
}

bool PrintRecord::note(std::int64_t id) {
  if (!has_room()) return false;
  const RecordEntry e{id, ~id};
  std::memcpy(slot(map_, next_slot_++), &e, sizeof e);
  return true;
}

void PrintRecord::clear() {
  if (!header_ok_) return;
  std::memset(slot(map_, 0), 0, next_slot_ * sizeof(RecordEntry));
  next_slot_ = 0;
}

bool settle_handed_out(Reader& reader, PrintRecord& record) {
  const auto handed_out = record.noted();
  if (handed_out.empty()) return true;
  if (!reader.mark_delivered(handed_out)) return false;
  record.clear();
  return true;
}

}  // namespace kiv::spool
