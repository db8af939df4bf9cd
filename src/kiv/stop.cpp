#include "kiv/stop.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string_view>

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

  // Opened without following a link: an inbox that links elsewhere is not
  // ours to empty.
  const int fd = ::open((perch_dir / "inbox").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    // unlinkat without AT_REMOVEDIR never removes a directory.
    if (has_msg_extension(entry->d_name)) ::unlinkat(fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace kiv::stop
