/*
 * Reads up to 64 KiB per call. The poll loops that call it stop watching a stream once the
 * descriptor becomes -1.
 */
#include "support/read_some.hpp"

#include <unistd.h>

#include <cerrno>

namespace kiv::test {

void read_some(int& fd, std::string& into) {
  char buf[65536];
  ssize_t got = ::read(fd, buf, sizeof buf);
  if (got > 0) {
    into.append(buf, static_cast<std::size_t>(got));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace kiv::test
