/*
 * Takes flock() locks on lock files or directories and returns a FileLock that owns the locked
 * descriptor. acquire and lock_directory retry a non-blocking flock with a growing pause until a
 * deadline, while try_acquire makes a single attempt. The move operations hand the descriptor over
 * and leave -1 behind, so only one object closes it, and closing it releases the lock.
 */
#include "common/file_lock.hpp"

#include "common/fileio.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

namespace kiv::file_lock {

// Appends to the whole name rather than replacing the extension, so "a.json" gives "a.json.lock".
fs::path sibling_lock_path(const fs::path& target) { return fs::path(target.native() + ".lock"); }

Result<FileLock> FileLock::acquire(const fs::path& lock_file, Patience patience, LockFailure* why) {
  // Records the kind in `why` when given, so callers can tell Busy from Damaged without parsing
  // the message.
  const auto fail = [&](LockFailure kind, std::string text) -> Result<FileLock> {
    if (why != nullptr) *why = kind;
    return Error{std::move(text)};
  };
  auto opened = fileio::open_regular(lock_file, O_RDWR | O_CREAT, 0600);
  if (!opened) return fail(opened.damaged() ? LockFailure::Damaged : LockFailure::Other, opened.error().message);
  // From here the object owns the descriptor, so every early return below closes it.
  FileLock lock(*opened);
  const auto deadline = std::chrono::steady_clock::now() + patience.limit;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return fail(LockFailure::Other, lock_file.string() + ": " + std::strerror(err));
    // The stop flag is checked before the deadline, so a set flag reports Stopped even once the
    // time is up.
    if (patience.stop != nullptr && *patience.stop != 0) {
      return fail(LockFailure::Stopped, "stopped while waiting for the lock " + lock_file.string());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Reports the patience, not the measured wait: a 1500 ms limit reads "waited 1.5 s".
      const auto waited = std::chrono::duration_cast<std::chrono::duration<double>>(patience.limit).count();
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f", waited);
      return fail(LockFailure::Busy, "the lock " + lock_file.string() + " is held by another process (waited " +
                                         seconds + " s)");
    }
    // The pause stays short, so a stop flag is seen within one.
    std::this_thread::sleep_for(pause);
    // Pauses run 1, 2, 4, 8, 16, then 20 ms each.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return lock;
}

std::optional<FileLock> FileLock::try_acquire(const fs::path& lock_file, bool* broken) {
  auto opened = fileio::open_regular(lock_file, O_RDWR | O_CREAT, 0600);
  if (broken != nullptr) *broken = opened.damaged();
  if (!opened) return std::nullopt;
  const int fd = *opened;
  // Only EINTR is retried; a busy lock or any other flock error closes the descriptor and gives
  // none.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return std::nullopt;
  }
  return FileLock(fd);
}

Result<FileLock> FileLock::lock_directory(const fs::path& dir, Mode mode,
                                          std::chrono::milliseconds patience) {
  // O_NOFOLLOW refuses a symbolic link at `dir` itself.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error{dir.string() + ": " + std::strerror(errno)};
  FileLock lock(fd);
  const int op = (mode == Mode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd, op) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return Error{dir.string() + ": " + std::strerror(err)};
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error{dir.string() + " stayed locked by another process"};
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return lock;
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Releases any lock this object held before taking over the other's descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the descriptor releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kiv::file_lock
