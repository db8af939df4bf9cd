/*
 * Forks a child that takes an exclusive flock() on the file and keeps it until the parent closes
 * its write end of a second pipe. The constructor blocks on a one-byte ready signal from the
 * child, so callers only ever see the lock already held. release() closes that pipe, which lets
 * the child exit and drop the lock, and then reaps it.
 */
#include "support/lock_holder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace kiv::test {

LockHolder::LockHolder(const std::filesystem::path& lock_file) {
  int ready[2], let_go[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(let_go, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(let_go[1]);
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    // Held until the test's end of the pipe closes.
    char sink;
    while (::read(let_go[0], &sink, 1) != 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(let_go[0]);
  release_fd_ = let_go[1];
  char byte = 0;
  ssize_t got;
  do {
    got = ::read(ready[0], &byte, 1);
  } while (got < 0 && errno == EINTR);
  ::close(ready[0]);
  // A 0 here means the child exited without sending the ready byte because open or flock failed;
  // release() still reaps it before the throw.
  if (got != 1) {
    release();
    throw std::runtime_error("the holder could not lock " + lock_file.string());
  }
}

void LockHolder::release() {
  if (release_fd_ >= 0) {
    ::close(release_fd_);
    release_fd_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

LockHolder::~LockHolder() { release(); }

}  // namespace kiv::test
