// The quiet stamp of a spool (spool.db.quiet): what its files looked like
// when a count last found nothing waiting. A reader that looks at many
// spools (`list`) opens none whose files are still exactly those; a spool
// whose files changed in any way is opened and counted. A stamp is written
// only for files that had been still for a while, so that a change within
// one tick of the file-system clock is never missed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/fileio.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"

namespace kiv::spool {

namespace {

// What a quiet stamp records of a spool's files: spool.db and spool.db-wal,
// each as "<name> <dev>:<ino> <size> <mtime in ns>" or "<name> none", one
// line each. SQLite changes a database through write() and ftruncate(),
// which move the modification time. The change time is left out: SQLite run
// as root hands the -wal to the database's owner at every open, which moves
// it without any change to the file.
struct SpoolFiles {
  bool db_missing = false;
  std::string stamp;
  std::int64_t last_write_ns = 0;  // the later modification time of the two
};

std::int64_t ns_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The files of one spool, named relative to `at` (a directory descriptor or
// AT_FDCWD).
struct SpoolNames {
  int at;
  std::string db, wal, stamp;

  SpoolNames(int root_fd, std::string_view perch_id, const fs::path& root)
      : at(root_fd >= 0 ? root_fd : AT_FDCWD),
        db(root_fd >= 0 ? std::string(perch_id) : (root / std::string(perch_id)).native()) {
    db += "/spool.db";
    wal = db + "-wal";
    stamp = db + ".quiet";
  }
};

// Adds one file's line to `files`; false when it cannot be looked at.
// `missing` tells whether the file does not exist.
bool add_file(int at, const std::string& file, const char* name, SpoolFiles& files, bool& missing) {
  files.stamp += name;
  struct stat st {};
  missing = ::fstatat(at, file.c_str(), &st, 0) != 0;
  if (missing) {
    const bool absent = errno == ENOENT;
    files.stamp += " none\n";
    return absent;
  }
  const std::int64_t written = ns_of(st.st_mtim);
  files.stamp += ' ' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ' ' +
                 std::to_string(st.st_size) + ' ' + std::to_string(written) + '\n';
  files.last_write_ns = std::max(files.last_write_ns, written);
  return true;
}

// None when a file cannot be looked at (then only a count can tell).
std::optional<SpoolFiles> look_at_files(const SpoolNames& names) {
  SpoolFiles files;
  bool missing = false;
  if (!add_file(names.at, names.db, "spool.db", files, missing)) return std::nullopt;
  if (missing) {
    files.db_missing = true;
    return files;
  }
  if (!add_file(names.at, names.wal, "spool.db-wal", files, missing)) return std::nullopt;
  return files;
}

// Whether the stamp file holds exactly `stamp`. One read: a stamp that
// comes back short does not match, which costs only a count.
bool stamp_matches(const SpoolNames& names, const std::string& stamp) {
  const auto opened = fileio::open_regular_at(names.at, names.stamp, O_RDONLY);
  if (!opened) return false;
  const int fd = *opened;
  char buf[512];
  const ssize_t n = stamp.size() < sizeof buf ? ::read(fd, buf, sizeof buf) : -1;
  ::close(fd);
  return n == static_cast<ssize_t>(stamp.size()) && std::memcmp(buf, stamp.data(), stamp.size()) == 0;
}

std::int64_t realtime_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

}  // namespace

fs::path quiet_stamp_path(std::string_view perch_id, const fs::path& root) {
  return root / fs::path(std::string(perch_id)) / "spool.db.quiet";
}

Result<std::uint64_t> waiting_count(std::string_view perch_id, const fs::path& root, int root_fd,
                                    std::optional<std::int64_t> now_ns) {
  if (!kivery::is_valid_perch_id(perch_id)) {
    return Error{"invalid perch id: " + std::string(perch_id)};
  }
  // Taken before the first look: the files must have been quiet for a
  // while already then (a count may wait for a lock much longer).
  const std::int64_t start_ns = now_ns.value_or(realtime_ns());
  const SpoolNames names(root_fd, perch_id, root);
  const auto before = look_at_files(names);
  if (before && before->db_missing) return 0;
  if (before && stamp_matches(names, before->stamp)) return 0;
  auto n = pending_count(perch_id, root);
  if (!n) {
    // A table that lacks a column is refused by every other operation; what
    // waits in it is still counted, by name, as its repair would read it.
    const fs::path file = spool_path(perch_id, root);
    if (misfit(file)) return waiting_by_name(file);
    return n;
  }
  if (*n == 0 && before && before->last_write_ns < start_ns - kQuietSettleNs) {
    // Recorded only for the files that were counted: unchanged from the
    // first look to the end of the count.
    if (const auto after = look_at_files(names); after && after->stamp == before->stamp) {
      (void)fileio::write_all(quiet_stamp_path(perch_id, root), before->stamp);
    }
  }
  return n;
}

}  // namespace kiv::spool
