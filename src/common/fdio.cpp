#include "common/fdio.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

FdStreamBuf::int_type FdStreamBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  return write_all(fd_, std::string_view(&c, 1)) ? ch : traits_type::eof();
}

std::streamsize FdStreamBuf::xsputn(const char* s, std::streamsize n) {
  return write_all(fd_, std::string_view(s, static_cast<std::size_t>(n))) ? n : 0;
}

}  // namespace kiv::fdio
