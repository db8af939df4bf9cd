#include "common/fileio.hpp"

#include "common/fdio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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

namespace {

int open_for_write(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Status write_fd(const std::filesystem::path& path, int fd, std::string_view bytes, bool sync = false) {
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
  if (sync && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return os_error(path, err);
  }
  if (::close(fd) != 0 && errno != EINTR) return os_error(path, errno);
  return {};
}

// A fresh file at `path` (O_EXCL, never through a link) holding `bytes`.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, bool sync) {
  // Another writer may slip a file in between the removal and the open;
  // a few rounds settle it.
  constexpr int kAttempts = 4;
  int fd = -1;
  for (int i = 0; i < kAttempts && fd < 0; ++i) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(path, errno);
    fd = open_for_write(path, O_EXCL);
    if (fd < 0 && errno != EEXIST) return os_error(path, errno);
  }
  if (fd < 0) return os_error(path, EEXIST);
  return write_fd(path, fd, bytes, sync);
}

}  // namespace

Status write_all(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = open_for_write(path, O_TRUNC);
  if (fd < 0) return os_error(path, errno);
  return write_fd(path, fd, bytes);
}

Status write_fresh(const std::filesystem::path& path, std::string_view bytes) {
  return write_new_file(path, bytes, false);
}

Status write_durable(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  if (auto st = write_new_file(tmp, bytes, true); !st) return st;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return os_error(path, err);
  }
  // The rename itself lasts only once the directory is on disk too.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return os_error(dir, errno);
  const bool synced = ::fsync(dfd) == 0;
  const int err = errno;
  ::close(dfd);
  if (!synced) return os_error(dir, err);
  return {};
}

FileStamp stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileStamp{};
  return stamp_of(st);
}

FileStamp stamp_of(const struct stat& st) {
  const auto ns = [](const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  FileStamp s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = ns(st.st_mtim);
  s.ctime_ns = ns(st.st_ctim);
  return s;
}

}  // namespace kiv::fileio
