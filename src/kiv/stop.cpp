#include "kiv/stop.hpp"

#include <unistd.h>

#include <system_error>

namespace kiv::stop {

namespace fs = std::filesystem;

namespace {

// Removes a file (never a directory, whatever its name); failure is ignored.
void unlink_file(const fs::path& p) { ::unlink(p.c_str()); }

}  // namespace

bool has_msg_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return file_name.substr(dot + 1) == "msg";
}

void soft_stop_perch(const fs::path& perch_dir) {
  for (const char* name : {"ready", "poison", ".idle-ready", ".has-messages"}) {
    unlink_file(perch_dir / name);
  }

  std::error_code ec;
  fs::directory_iterator it(perch_dir / "inbox", ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    if (has_msg_extension(entry.filename().native())) unlink_file(entry);
  }
}

}  // namespace kiv::stop
