#include "common/fdio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

namespace kiv::fdio {

Result<std::string> read_all(int fd) {
  // Read straight into the string, doubling its room as it fills: a message
  // is usually small, and a large stack buffer would cost every start its
  // fresh pages.
  std::string out(4096, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
    } else if (n == 0) {
      out.resize(used);
      return out;
    } else if (errno != EINTR) {
      return Error{std::strerror(errno)};
    }
  }
}

Result<std::string> read_message_input(int fd, int notice_fd) {
  if (::isatty(fd) == 1) (void)write_all(notice_fd, kTerminalInputNotice);
  return read_all(fd);
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return false;
    } else {
      return false;
    }
  }
  return true;
}

namespace {

// Bytes a pipe takes without blocking the writer: what its buffers hold
// less what waits in them, rounded to whole pages, less one page in which
// the reader may still be.
std::size_t pipe_room(std::size_t capacity, std::size_t queued) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t used = (queued + page - 1) / page * page + page;
  return capacity > used ? capacity - used : 0;
}

}  // namespace

Room await_room(int fd, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Room::Failed;
  const bool pipe = S_ISFIFO(st.st_mode);
  if (pipe) {
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    if (capacity < 0) return Room::Failed;
    if (pipe_room(static_cast<std::size_t>(capacity), 0) < size) {
      // A bigger buffer, where the system allows one; otherwise the line
      // never fits at once.
      const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      const std::size_t want = (size + 2 * page) / page * page + page;
      if (want > static_cast<std::size_t>(INT_MAX) || ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(want)) < 0) {
        return Room::TimedOut;
      }
    }
  }
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd pfd{fd, POLLOUT, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(std::clamp<long long>(left, 0, 10)));
    if (r < 0 && errno != EINTR) return Room::Failed;
    if (r > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Room::Failed;
    if (r > 0 && (pfd.revents & POLLOUT) != 0) {
      if (!pipe) return Room::Ready;
      const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
      int queued = 0;
      if (capacity < 0 || ::ioctl(fd, FIONREAD, &queued) != 0) return Room::Failed;
      if (pipe_room(static_cast<std::size_t>(capacity), static_cast<std::size_t>(queued)) >= size) {
        return Room::Ready;
      }
      // Writable, but not for the whole line: the reader takes its time.
      if (left <= 0) return Room::TimedOut;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 5)));
      continue;
    }
    if (left <= 0) return Room::TimedOut;
  }
}

FdStreamBuf::int_type FdStreamBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  return write_all(fd_, std::string_view(&c, 1)) ? ch : traits_type::eof();
}

std::streamsize FdStreamBuf::xsputn(const char* s, std::streamsize n) {
  return write_all(fd_, std::string_view(s, static_cast<std::size_t>(n))) ? n : 0;
}

}  // namespace kiv::fdio
