#include "common/fdio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace kiv::fdio {
namespace {

// Both ends of a pseudo-terminal; the slave stands for a user's terminal.
struct Pty {
  int master = -1;
  int slave = -1;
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
  void close_write() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  std::string drain() {
    close_write();
    auto text = read_all(fds[0]);
    return text ? *text : "<read failed>";
  }
};

TEST(ReadMessageInput, ATerminalIsToldHowToEndTheBody) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  // What the user types: a line, then Ctrl-D on an empty line.
  ASSERT_TRUE(write_all(pty.master, "hello there\n\x04"));
  Pipe notice;
  auto body = read_message_input(pty.slave, notice.fds[1]);
  ASSERT_TRUE(body.ok()) << body.error().message;
  EXPECT_EQ(*body, "hello there\n");
  EXPECT_EQ(notice.drain(), kTerminalInputNotice);
}

TEST(ReadMessageInput, PipedInputIsReadSilently) {
  Pipe input;
  ASSERT_TRUE(write_all(input.fds[1], "from a script\n"));
  input.close_write();
  Pipe notice;
  auto body = read_message_input(input.fds[0], notice.fds[1]);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "from a script\n");
  EXPECT_EQ(notice.drain(), "");
}

}  // namespace
}  // namespace kiv::fdio
