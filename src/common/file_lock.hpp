// An exclusive flock() on a lock file, held until the object goes away.
// Lock files stay on disk: removing one would let two processes lock two
// different files of the same name.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>

#include "common/error.hpp"

namespace kiv::file_lock {

namespace fs = std::filesystem;

// "<target>.lock", the sibling that guards a shared file.
fs::path sibling_lock_path(const fs::path& target);

// How long a wait for a lock may last. Another process may hold a lock for
// good (stopped with SIGSTOP, stuck on a full disk), so no wait is endless:
// a command waits `limit`, then fails with an error that names the lock; a
// loop passes its stop flag, and the wait gives way as soon as it is set.
struct Patience {
  std::chrono::milliseconds limit;
  const volatile std::sig_atomic_t* stop = nullptr;
};

// The patience of a command a user runs, and of a hook, which must never keep
// Claude Code waiting.
inline constexpr std::chrono::milliseconds kCommandPatience{10000};
inline constexpr std::chrono::milliseconds kHookPatience{1500};

// Why an acquire failed: the lock file is damaged (not a regular file, or
// not ours to open), another process held it past the patience, the stop
// flag was set, or something else (the message says what).
enum class LockFailure { Damaged, Busy, Stopped, Other };

class FileLock {
 public:
  // Waits until the lock is free, at most as long as `patience` allows.
  // Creates the lock file when missing. The lock file is opened as
  // fileio::open_regular opens a file: anything but a regular file there is
  // refused. The error names the lock; `why`, when given, tells the cases
  // apart.
  static Result<FileLock> acquire(const fs::path& lock_file, Patience patience,
                                  LockFailure* why = nullptr);
  // Takes the lock only when nobody holds it; none when it is busy or the
  // lock file cannot be opened. `broken`, when given, tells the second case
  // when the lock file is damaged (not a regular file, or not ours to open).
  static std::optional<FileLock> try_acquire(const fs::path& lock_file, bool* broken = nullptr);
  // A flock() on the directory `dir` itself, shared or exclusive, waited for
  // up to `patience`. No lock file is made, so it can be taken where nothing
  // can be written.
  enum class Mode { Shared, Exclusive };
  static Result<FileLock> lock_directory(const fs::path& dir, Mode mode,
                                         std::chrono::milliseconds patience);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kiv::file_lock
