// Whole-file reads and writes on plain descriptors (close-on-exec, EINTR safe).
#pragma once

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

}  // namespace kiv::fileio
