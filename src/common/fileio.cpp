#include "common/fileio.hpp"

#include "common/fdio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kiv::fileio {

namespace {

Error os_error(const std::filesystem::path& path, int err) {
  return Error{path.string() + ": " + std::strerror(err)};
}

}  // namespace

Result<std::string> read_all(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(path, errno);
  auto out = fdio::read_all(fd);
  ::close(fd);
  if (!out) return Error{path.string() + ": " + out.error().message};
  return out;
}

Status write_all(const std::filesystem::path& path, std::string_view bytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(path, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error(path, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return os_error(path, errno);
  return {};
}

}  // namespace kiv::fileio
