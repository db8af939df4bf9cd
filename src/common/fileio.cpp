#include "common/fileio.hpp"

#include "common/fdio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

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

struct DamageLog {
  std::mutex mutex;
  std::set<std::string> told;
  std::function<void(const std::string&)> sink;
};

DamageLog& damage_log() {
  static DamageLog* log = new DamageLog;  // never destroyed: used up to the exit
  return *log;
}

// What stands at a name where a regular file should be, by the errno of
// an open that refused it: the system's words, as kiv's messages always
// gave them, but for what only a file that is no regular one refuses.
std::string refusal(int err) {
  return err == ENXIO || err == ENODEV ? "is not a regular file" : std::strerror(err);
}

bool is_missing(int err) { return err == ENOENT || err == ENOTDIR; }

template <typename T>
Taken<T> damaged(const std::filesystem::path& path, const std::string& why, Say say) {
  if (say == Say::Once) report_damage(path, why);
  return Taken<T>(Error{path.string() + ": " + why}, false);
}

}  // namespace

void report_damage(const std::filesystem::path& path, const std::string& why) {
  DamageLog& log = damage_log();
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard<std::mutex> hold(log.mutex);
    if (!log.told.insert(path.string()).second) return;
    sink = log.sink;
  }
  const std::string text = "damaged file " + path.string() + ": " + why + "; kiv goes on without it";
  if (sink) {
    sink(text);
    return;
  }
  const std::string line = "[kiv] " + text + "\n";
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  (void)std::fflush(stderr);
}

void set_damage_sink(std::function<void(const std::string&)> sink) {
  DamageLog& log = damage_log();
  std::lock_guard<std::mutex> hold(log.mutex);
  log.sink = std::move(sink);
}

namespace {

// open_regular_at, with the errno of a refusal in `err` (EFTYPE-like
// refusals of what is open but not a regular file read EINVAL, and are
// reported here). -1 when refused.
int guarded_open(int dir_fd, const std::filesystem::path& name, int flags, mode_t mode, int& err,
                 std::string& why) {
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    err = errno;
    why = refusal(err);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = errno;
    why = std::strerror(err);
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
    why = std::strerror(err);
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
    why = "is not a regular file";
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

}  // namespace

Taken<int> open_regular_at(int dir_fd, const std::filesystem::path& name, int flags, mode_t mode) {
  int err = 0;
  std::string why;
  const int fd = guarded_open(dir_fd, name, flags, mode, err, why);
  if (fd < 0) return Taken<int>(Error{name.string() + ": " + why}, is_missing(err));
  return fd;
}

Taken<int> open_regular(const std::filesystem::path& path, int flags, mode_t mode) {
  return open_regular_at(AT_FDCWD, path, flags, mode);
}

Taken<std::string> read_record_at(int dir_fd, const std::filesystem::path& name, std::size_t limit, Say say) {
  auto fd = open_regular_at(dir_fd, name, O_RDONLY);
  if (!fd) {
    if (fd.damaged() && say == Say::Once) report_damage(name, fd.error().message.substr(name.string().size() + 2));
    return Taken<std::string>(fd.error(), fd.missing());
  }
  struct stat st {};
  const bool sized = ::fstat(*fd, &st) == 0;
  if (sized && static_cast<std::uintmax_t>(st.st_size) > limit) {
    ::close(*fd);
    return damaged<std::string>(name, "is larger than " + std::to_string(limit) + " bytes", say);
  }
  // At most one byte more than the limit: a file that grew past it since
  // the look is refused all the same.
  std::string out(sized ? static_cast<std::size_t>(st.st_size) + 1 : std::min<std::size_t>(limit + 1, 4096), '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used > limit) break;
      out.resize(std::min(out.size() * 2, limit + 1));
    }
    const ssize_t n = ::read(*fd, out.data() + used, out.size() - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(*fd);
      return damaged<std::string>(name, std::strerror(err), say);
    }
  }
  ::close(*fd);
  if (used > limit) return damaged<std::string>(name, "is larger than " + std::to_string(limit) + " bytes", say);
  out.resize(used);
  return out;
}

Taken<std::string> read_record(const std::filesystem::path& path, std::size_t limit, Say say) {
  return read_record_at(AT_FDCWD, path, limit, say);
}

namespace {

// -1 with errno set when refused.
int open_for_write(const std::filesystem::path& path, int flags, mode_t create_mode = 0666) {
  int err = 0;
  std::string why;
  const int fd = guarded_open(AT_FDCWD, path, O_WRONLY | O_CREAT | flags, create_mode, err, why);
  if (fd < 0) errno = err;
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

// A file made afresh at `path` (O_EXCL, never through a link), open for
// writing; whatever lay there is removed first. -1 with errno set.
int create_fresh(const std::filesystem::path& path, mode_t create_mode = 0666) {
  // Another writer may slip a file in between the removal and the open;
  // a few rounds settle it.
  constexpr int kAttempts = 4;
  for (int i = 0; i < kAttempts; ++i) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    const int fd = open_for_write(path, O_EXCL, create_mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// A fresh file at `path` holding `bytes`, with exactly `mode` when one is
// given (made private until then), else as the umask leaves it.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, bool sync,
                      std::optional<mode_t> mode = std::nullopt) {
  const int fd = create_fresh(path, mode ? 0600 : 0666);
  if (fd < 0) return os_error(path, errno);
  if (mode && ::fchmod(fd, *mode) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return os_error(path, err);
  }
  return write_fd(path, fd, bytes, sync);
}

}  // namespace

Status write_all(const std::filesystem::path& path, std::string_view bytes) {
  auto fd = open_regular(path, O_WRONLY | O_CREAT, 0666);
  if (!fd) return fd.error();
  if (::ftruncate(*fd, 0) != 0) {
    const int err = errno;
    ::close(*fd);
    return os_error(path, err);
  }
  return write_fd(path, *fd, bytes);
}

Status append(const std::filesystem::path& path, std::string_view bytes) {
  auto fd = open_regular(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!fd) return fd.error();
  return write_fd(path, *fd, bytes);
}

Status write_fresh(const std::filesystem::path& path, std::string_view bytes) {
  return write_new_file(path, bytes, false);
}

Status copy_fresh(const std::filesystem::path& from, const std::filesystem::path& to, std::uint64_t limit) {
  auto in = open_regular(from, O_RDONLY);
  if (!in) return in.error();
  struct stat st {};
  const int err = ::fstat(*in, &st) != 0 ? errno : static_cast<std::uint64_t>(st.st_size) > limit ? EFBIG : 0;
  if (err != 0) {
    ::close(*in);
    return os_error(from, err);
  }
  const int out = create_fresh(to);
  if (out < 0) {
    const int err = errno;
    ::close(*in);
    return os_error(to, err);
  }
  // Whatever stops the copy leaves no part of it behind.
  const auto fail = [&](const std::filesystem::path& at, int err) -> Status {
    ::close(*in);
    ::close(out);
    ::unlink(to.c_str());
    return os_error(at, err);
  };
  char buf[64 * 1024];
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(*in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(from, errno);
    // The file grew past the limit while it was copied.
    copied += static_cast<std::uint64_t>(n);
    if (copied > limit) return fail(from, EFBIG);
    if (!fdio::write_all(out, std::string_view(buf, static_cast<std::size_t>(n)))) return fail(to, errno);
  }
  ::close(*in);
  if (::close(out) != 0 && errno != EINTR) {
    const int err = errno;
    ::unlink(to.c_str());
    return os_error(to, err);
  }
  return {};
}

Status write_durable(const std::filesystem::path& path, std::string_view bytes, std::optional<mode_t> mode) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  if (auto st = write_new_file(tmp, bytes, true, mode); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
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
