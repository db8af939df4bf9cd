// A user who types `kiv send` at a terminal is told that the body is read
// from standard input and how to end it; a script that pipes the body is not.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/fdio.hpp"
#include "support/read_some.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// kiv with a pseudo-terminal on standard input and pipes on the others.
class TerminalKiv {
 public:
  explicit TerminalKiv(const std::vector<std::string>& args) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name == nullptr) return;
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    int out[2], err[2];
    if (slave < 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv_text{KIV_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(slave, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(slave);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~TerminalKiv() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, out_, err_})
      if (fd >= 0) ::close(fd);
  }

  bool started() const { return pid_ > 0; }
  // What the user types.
  bool type(std::string_view keys) { return fdio::write_all(master_, keys); }

  // Collects both streams until `done` holds for standard error or `timeout` passes.
  template <typename Pred>
  bool wait_err(Pred done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(err_text)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || (out_ < 0 && err_ < 0)) return false;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
      if (fds[0].revents != 0) read_some(out_, out_text);
      if (fds[1].revents != 0) read_some(err_, err_text);
    }
    return true;
  }

  // Waits until both streams close, then for the exit; its code, -1 for a
  // signal, none when the streams stayed open for 10 s.
  std::optional<int> wait_exit() {
    if (!wait_err([this](const std::string&) { return out_ < 0 && err_ < 0; })) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string out_text;
  std::string err_text;

 private:
  int master_ = -1;
  int out_ = -1;
  int err_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class TerminalInputE2E : public TempHomeTest {};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(TerminalInputE2E, SendAtATerminalSaysHowToEndTheBody) {
  const std::string notice(fdio::kTerminalInputNotice);
  TerminalKiv kiv({"send", "alice", "me"});
  ASSERT_TRUE(kiv.started());
  // The notice comes before anything is typed.
  ASSERT_TRUE(kiv.wait_err([&](const std::string& e) { return has(e, notice); })) << kiv.err_text;
  EXPECT_EQ(kiv.err_text, notice);
  ASSERT_TRUE(kiv.type("hello from a terminal\n\x04"));
  EXPECT_EQ(kiv.wait_exit(), 0) << kiv.err_text;
  EXPECT_EQ(kiv.out_text, "SPOOLED:alice\n");
  // The body arrived whole.
  auto poll = run_kiv({"poll", "alice", "--once"});
  EXPECT_EQ(poll.out, "<EVENT type=\"msg\" from=\"me\">hello from a terminal</EVENT>\n") << poll.err;
}

TEST_F(TerminalInputE2E, RingAtATerminalSaysHowToEndTheBody) {
  const std::string notice(fdio::kTerminalInputNotice);
  TerminalKiv kiv({"ring", "bob", "me"});
  ASSERT_TRUE(kiv.started());
  ASSERT_TRUE(kiv.wait_err([&](const std::string& e) { return has(e, notice); })) << kiv.err_text;
  EXPECT_EQ(kiv.err_text, notice);
  ASSERT_TRUE(kiv.type("are you there?\n\x04"));
  // Sent; ring now waits for the reply until the tear-down ends it.
  EXPECT_TRUE(kiv.wait_err([&](const std::string& e) { return has(e, notice + "SPOOLED:bob (waiting for a reply on me-ring-"); }))
      << kiv.err_text;
}

TEST_F(TerminalInputE2E, PipedInputGetsNoNotice) {
  auto r = run_kiv({"send", "alice", "me"}, {.input = "from a script\n"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "SPOOLED:alice\n");
  EXPECT_EQ(r.err.find("standard input"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kiv::test
