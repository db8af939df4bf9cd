/*
 * Tests two descriptor helpers: await_room, which waits until a pipe can take a whole line of a
 * given size before a deadline, and read_message_input, which reads a message body and writes a
 * notice only when the input is a terminal. Pty and Pipe own descriptor pairs and close whatever
 * is still open when they go out of scope. Pipe's drain closes the write end before reading, so
 * the read sees end of file.
 */
#include "common/fdio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace kiv::fdio {
namespace {

using namespace std::chrono_literals;

// Both ends of a pseudo-terminal; the slave stands for a user's terminal.
struct Pty {
  int master = -1;
  int slave = -1;
  // On any failed step the constructor returns early, leaving slave at -1; tests check slave
  // before use.
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    const char* name = ::ptsname(master);
    if (name != nullptr) slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
};

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // Also lets a reader on fds[0] reach end of file.
  void close_write() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  std::string drain() {
    close_write();
    auto text = read_all(fds[0]);
    // A failed read turns into a marker text, so the equality check fails with something readable.
    return text ? *text : "<read failed>";
  }
};

TEST(AwaitRoom, APipeIsReadyOnlyForALineItTakesWhole) {
  using Clock = std::chrono::steady_clock;
  const auto now = [] { return Clock::now(); };
  {
    SCOPED_TRACE("an empty pipe takes a short line");
    Pipe p;
    EXPECT_EQ(await_room(p.fds[1], 100, now() + 1s), Room::Ready);
  }
  {
    SCOPED_TRACE("a full pipe, read by nobody, times out");
    Pipe p;
    // Non-blocking, so the fill loop stops when the pipe is full instead of hanging.
    ASSERT_EQ(::fcntl(p.fds[1], F_SETFL, O_NONBLOCK), 0);
    const std::string block(4096, 'x');
    while (::write(p.fds[1], block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(await_room(p.fds[1], 100, now() + 50ms), Room::TimedOut);
  }
  {
    SCOPED_TRACE("writable, but not for the whole line");
    Pipe p;
    // Leaves 8192 bytes free: a request for all of them times out, while 100 bytes are ready.
    const int capacity = ::fcntl(p.fds[1], F_GETPIPE_SZ);
    ASSERT_TRUE(write_all(p.fds[1], std::string(static_cast<std::size_t>(capacity) - 8192, 'x')));
    EXPECT_EQ(await_room(p.fds[1], 8192, now() + 50ms), Room::TimedOut);
    EXPECT_EQ(await_room(p.fds[1], 100, now() + 50ms), Room::Ready);
  }
  {
    SCOPED_TRACE("a line longer than the pipe grows it");
    Pipe p;
    const int capacity = ::fcntl(p.fds[1], F_GETPIPE_SZ);
    const std::size_t size = static_cast<std::size_t>(capacity) * 2;
    // await_room enlarges the pipe to more than the requested size rather than timing out.
    EXPECT_EQ(await_room(p.fds[1], size, now() + 1s), Room::Ready);
    EXPECT_GT(static_cast<std::size_t>(::fcntl(p.fds[1], F_GETPIPE_SZ)), size);
    // And the write then goes out whole without a reader.
    ASSERT_EQ(::fcntl(p.fds[1], F_SETFL, O_NONBLOCK), 0);
    const std::string line(size, 'y');
    EXPECT_EQ(::write(p.fds[1], line.data(), line.size()), static_cast<ssize_t>(size));
  }
  {
    SCOPED_TRACE("no reader");
    Pipe p;
    ::close(p.fds[0]);
    p.fds[0] = -1;
    EXPECT_EQ(await_room(p.fds[1], 100, now() + 1s), Room::Failed);
  }
  {
    SCOPED_TRACE("no pipe: ready once it takes any write");
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The deadline is already now and the size is 1 MiB, yet a non-pipe is ready at once.
    EXPECT_EQ(await_room(fd, 1 << 20, now()), Room::Ready);
    ::close(fd);
  }
}

TEST(ReadMessageInput, ATerminalIsToldHowToEndTheBody) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  // What the user types: a line, then Ctrl-D on an empty line.
  ASSERT_TRUE(write_all(pty.master, "hello there\n\x04"));
  Pipe notice;
  // The slave is a terminal, so the notice goes to the second descriptor before the body is read.
  auto body = read_message_input(pty.slave, notice.fds[1]);
  ASSERT_TRUE(body.ok()) << body.error().message;
  EXPECT_EQ(*body, "hello there\n");
  EXPECT_EQ(notice.drain(), kTerminalInputNotice);
}

TEST(ReadMessageInput, PipedInputIsReadSilently) {
  Pipe input;
  ASSERT_TRUE(write_all(input.fds[1], "from a script\n"));
  // Closing the write end lets the read stop at end of file.
  input.close_write();
  Pipe notice;
  auto body = read_message_input(input.fds[0], notice.fds[1]);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "from a script\n");
  EXPECT_EQ(notice.drain(), "");
}

}  // namespace
}  // namespace kiv::fdio
