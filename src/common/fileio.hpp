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
Status write_all(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kiv::fileio
