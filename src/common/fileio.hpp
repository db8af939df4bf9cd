// Whole-file reads and writes on plain descriptors (close-on-exec, EINTR safe).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace kiv::fileio {

// The whole file as bytes. An error (with the OS reason) when it cannot be
// opened or read, including when the path is a directory. For the files of
// /proc and other files that no one else can put in place; a file of the
// data home, or one that Claude Code keeps, is read with read_record.
Result<std::string> read_all(const std::filesystem::path& path);

// A value, or why there is none, telling a file that is not there
// (`missing`) from one that is there but cannot be taken (damage).
template <typename T>
class Taken : public Result<T> {
 public:
  Taken(T value) : Result<T>(std::move(value)) {}
  Taken(Error error, bool missing) : Result<T>(std::move(error)), missing_(missing) {}
  bool missing() const { return missing_; }
  bool damaged() const { return !this->ok() && !missing_; }

 private:
  bool missing_ = false;
};

// A file of the data home is opened only in this way: never through a link
// (O_NOFOLLOW), never waiting (O_NONBLOCK), close-on-exec, and taken only
// when it is a regular file. `flags` adds the access mode and O_CREAT,
// O_APPEND, O_EXCL as needed (never O_TRUNC: a writer truncates what it has
// checked). The descriptor belongs to the caller, and so does saying why a
// file was refused. A file that is not there (ENOENT, or a folder on the
// way that is none) is missing; anything else is damage.
Taken<int> open_regular(const std::filesystem::path& path, int flags, mode_t mode = 0600);
// The same below the directory `dir_fd` (AT_FDCWD for the working folder).
Taken<int> open_regular_at(int dir_fd, const std::filesystem::path& name, int flags, mode_t mode = 0600);

// Who says that a record is damaged: read_record once per process and
// file (report_damage), or the caller, which tells its own reader.
enum class Say { Once, Caller };

// The whole record at `path`, opened with open_regular: a file larger than
// `limit` bytes is damage, and no more than `limit` + 1 bytes are ever read.
Taken<std::string> read_record(const std::filesystem::path& path, std::size_t limit, Say say = Say::Once);
// The same below the directory `dir_fd`.
Taken<std::string> read_record_at(int dir_fd, const std::filesystem::path& name, std::size_t limit,
                                  Say say = Say::Once);

// Appends `bytes` to the regular file `path` (created 0600 when missing).
Status append(const std::filesystem::path& path, std::string_view bytes);

// Says once per process and path that `path` is damaged (`why`): through
// the sink set with set_damage_sink, standard error by default.
void report_damage(const std::filesystem::path& path, const std::string& why);
// Where report_damage writes its line (no line end); empty for standard
// error. A long-lived process that has a log of its own sets it there.
void set_damage_sink(std::function<void(const std::string&)> sink);

// Creates or truncates `path` (mode 0666 before the umask) and writes `bytes`.
// It is opened with open_regular: a link, a FIFO, a folder or a device
// there is refused, never written through.
// Errors read "<path>: <reason>".
Status write_all(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` to a file made afresh at `path` (O_EXCL, never through a
// link): whatever lies there already (a temporary left by a crash, or a
// planted link) is removed first. For the temporaries of a write-and-rename.
Status write_fresh(const std::filesystem::path& path, std::string_view bytes);

// Copies the regular file `from` (opened with open_regular) to a file made
// afresh at `to` (as write_fresh makes it), a buffer at a time. A file
// larger than `limit` bytes is not copied ("<from>: File too large"), nor
// is one that grows past it while it is copied. A copy that fails (a full
// disk, say) removes what it made: `to` then holds nothing.
Status copy_fresh(const std::filesystem::path& from, const std::filesystem::path& to, std::uint64_t limit);

// Replaces `path` with `bytes` so that the new content survives a crash of
// the process or the machine: a fresh temporary sibling (`path` + ".tmp")
// written and fsync'ed, renamed over `path`, then the directory fsync'ed.
// Readers see the old content or the new, whole. With `mode`, the new file
// has exactly that mode (the umask aside) from before its first byte.
Status write_durable(const std::filesystem::path& path, std::string_view bytes,
                     std::optional<mode_t> mode = std::nullopt);

// What tells one version of a file from the next: a file replaced by a
// rename gets a new inode, one written in place a new size or change time.
// A file that cannot be looked at (missing, say) has `exists` false.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const std::filesystem::path& path);
// The stamp of a file already looked at.
FileStamp stamp_of(const struct stat& st);

}  // namespace kiv::fileio
