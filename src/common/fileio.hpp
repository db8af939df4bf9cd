// Whole-file reads and writes on plain descriptors (close-on-exec, EINTR safe).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kiv::fileio {

// The whole file as bytes. An error (with the OS reason) when it cannot be
// opened or read, including when the path is a directory.
Result<std::string> read_all(const std::filesystem::path& path);

// Creates or truncates `path` (mode 0666 before the umask) and writes `bytes`.
// A `path` that is a symbolic link is refused (ELOOP), never written
// through: every file kiv writes this way lies in its own data home.
// Errors read "<path>: <reason>".
Status write_all(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` to a file made afresh at `path` (O_EXCL, never through a
// link): whatever lies there already (a temporary left by a crash, or a
// planted link) is removed first. For the temporaries of a write-and-rename.
Status write_fresh(const std::filesystem::path& path, std::string_view bytes);

// Replaces `path` with `bytes` so that the new content survives a crash of
// the process or the machine: a fresh temporary sibling (`path` + ".tmp")
// written and fsync'ed, renamed over `path`, then the directory fsync'ed.
// Readers see the old content or the new, whole.
Status write_durable(const std::filesystem::path& path, std::string_view bytes);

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
