// Another process that keeps a lock file, as a kiv process stopped with
// SIGSTOP or stuck on a full disk keeps it: a forked child takes the flock()
// and holds it until the holder is released or goes away.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace kiv::test {

class LockHolder {
 public:
  // Returns once the child holds an exclusive flock() on `lock_file`
  // (created when missing; its directory must exist). Throws when the child
  // cannot take it.
  explicit LockHolder(const std::filesystem::path& lock_file);
  // Releases the lock and reaps the child.
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  pid_t pid() const { return pid_; }
  // Lets go of the lock now: returns once the child has ended.
  void release();

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

}  // namespace kiv::test
