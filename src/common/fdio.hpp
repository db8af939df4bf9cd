// Reading and writing plain descriptors: every byte or a failure, and an std::ostream
// over a descriptor for the commands that format their output with streams.
// kiv never includes <iostream>: its standard stream objects would be set up
// at every start of every command, hooks included.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kiv::fdio {

// Reads `fd` to its end, retrying after EINTR; the OS reason (strerror) of a
// failed read otherwise.
Result<std::string> read_all(int fd);

// What a command that reads its message body from a terminal says first, so
// that a user does not take its wait for a hang.
inline constexpr std::string_view kTerminalInputNotice =
    "Reading the message from standard input; end it with Ctrl-D on an empty line (Ctrl-C cancels).\n";

// Reads a message body from `fd` to its end, as read_all. When `fd` is a
// terminal, first writes kTerminalInputNotice to `notice_fd`.
Result<std::string> read_message_input(int fd, int notice_fd = STDERR_FILENO);

// Writes every byte of `text` to `fd`, retrying after EINTR and waiting out
// EAGAIN on a non-blocking descriptor. False when the descriptor failed (a
// closed reader included).
bool write_all(int fd, std::string_view text);

// Waits until `size` more bytes can be written to `fd` without blocking,
// at most until `deadline`. Exact for a pipe or FIFO (one grown to hold
// `size` where that is allowed); any other descriptor counts as ready once
// it takes any write. Ready, TimedOut, or Failed when the reader is gone
// or the descriptor failed.
enum class Room { Ready, TimedOut, Failed };
Room await_room(int fd, std::size_t size, std::chrono::steady_clock::time_point deadline);

class FdStreamBuf : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  int fd_;
};

// An unbuffered output stream over `fd`: each insertion reaches the
// descriptor at once, and a failed write sets badbit.
class FdOStream : public std::ostream {
 public:
  explicit FdOStream(int fd) : std::ostream(nullptr), buf_(fd) { rdbuf(&buf_); }

 private:
  FdStreamBuf buf_;
};

}  // namespace kiv::fdio
