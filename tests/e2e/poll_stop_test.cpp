// A poll told to stop while it prints a long backlog from its spool: it ends
// between two whole lines, marks exactly what it printed, and the rest waits
// for the next poll. A poll killed at any moment of its drain doubles at
// most the one line in flight.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "support/child.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 10000;

std::string body_of(int i) { return "backlog message " + std::to_string(i); }
std::string event_of(int i) { return "<EVENT type=\"msg\" from=\"\">" + body_of(i) + "</EVENT>"; }

// A stream poll whose standard output is a pipe that the test reads only
// when it wants to, so that the poll can be held in the middle of its drain.
// Killed (SIGKILL) and reaped at the end when it still runs.
class HeldPoll {
 public:
  // With `pipe_size`, the pipe holds only that many bytes (a page at least).
  explicit HeldPoll(const std::string& id, int pipe_size = 0) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe_size > 0) (void)::fcntl(out[0], F_SETPIPE_SZ, pipe_size);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, STDIN_FILENO);
      ::execl(KIV_BINARY, KIV_BINARY, "poll", id.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~HeldPoll() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  HeldPoll(const HeldPoll&) = delete;
  HeldPoll& operator=(const HeldPoll&) = delete;

  pid_t pid() const { return pid_; }

  // Reads until `count` line feeds have arrived (or the output ends, or the
  // deadline passes); returns everything read so far, unsplit.
  const std::string& read_lines(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + limit;
    while (lines_ < count && !ended_ && Clock::now() < deadline) read_some(deadline);
    return text_;
  }
  // Reads to the end of the output.
  const std::string& read_to_end(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + limit;
    while (!ended_ && Clock::now() < deadline) read_some(deadline);
    return text_;
  }
  bool ended() const { return ended_; }

  // The exit status, or none when the poll did not end normally in time.
  std::optional<int> wait_exit(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 5);
    }
    return std::nullopt;
  }

 private:
  void read_some(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{out_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return;
    char buf[65536];
    const ssize_t k = ::read(out_, buf, sizeof buf);
    if (k <= 0) {
      ended_ = true;
      return;
    }
    for (ssize_t i = 0; i < k; ++i) lines_ += buf[i] == '\n' ? 1 : 0;
    text_.append(buf, static_cast<std::size_t>(k));
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  bool ended_ = false;
  std::size_t lines_ = 0;
  std::string text_;
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

class PollStopE2E : public TempHomeTest {
 protected:
  fs::path kivery() const { return home.zem_home() / "kivery"; }

  // `count` waiting messages in one transaction, then the marker.
  void fill_backlog(const std::string& id, int count = kBacklog) {
    auto db = spool::open_spool(id, kivery());
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE(db->exec("BEGIN").ok());
    auto st = db->prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
        "VALUES ('', ?1, ?2, 0, 0)");
    ASSERT_TRUE(st.ok());
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(st->bind_text(1, body_of(i)).ok());
      ASSERT_TRUE(st->bind_int64(2, time::now_epoch()).ok());
      ASSERT_TRUE(st->run().ok());
      ASSERT_TRUE(st->reset().ok());
    }
    ASSERT_TRUE(db->exec("COMMIT").ok());
    spool::mark_has_messages(id);
  }

  std::uint64_t waiting(const std::string& id) {
    auto n = spool::pending_count(id, kivery());
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : 0;
  }
};

TEST_F(PollStopE2E, AStopInTheMiddleOfADrainEndsOnAWholeLineAndTheRestWaits) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string id = "drain" + std::to_string(sig);
    fill_backlog(id);
    std::size_t printed = 0;
    {
      HeldPoll poll(id);
      ASSERT_GT(poll.pid(), 0);
      // A few lines in, and the pipe (far smaller than the backlog) holds the
      // poll in the middle of its drain until the test reads on.
      poll.read_lines(100);
      ::kill(poll.pid(), sig);
      const std::string& out = poll.read_to_end();
      ASSERT_TRUE(poll.ended());
      EXPECT_EQ(poll.wait_exit(), 0);
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out.back(), '\n') << "the output ends in the middle of a line";
      const auto lines = split_lines(out);
      printed = lines.size();
      EXPECT_GE(printed, 100u);
      EXPECT_LT(printed, static_cast<std::size_t>(kBacklog)) << "the stop came after the drain";
      for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i], event_of(static_cast<int>(i))) << "line " << i;
      }
    }
    // Exactly what was printed is marked; the rest waits, and the marker
    // says so.
    EXPECT_EQ(waiting(id), kBacklog - printed);
    EXPECT_TRUE(fs::exists(kivery() / id / ".has-messages"));

    // The next poll prints the rest, from where the first one stopped.
    HeldPoll next(id);
    const auto rest = split_lines(next.read_lines(kBacklog - printed));
    ASSERT_EQ(rest.size(), kBacklog - printed);
    for (std::size_t i = 0; i < rest.size(); ++i) {
      ASSERT_EQ(rest[i], event_of(static_cast<int>(printed + i))) << "line " << i;
    }
    ::kill(next.pid(), SIGTERM);
    next.read_to_end();
    EXPECT_EQ(next.wait_exit(), 0);
    EXPECT_EQ(split_lines(next.read_to_end()).size(), rest.size()) << "a message was printed twice";
    EXPECT_EQ(waiting(id), 0u);
  }
}

// SIGKILL, which no poll can catch: right after the start, after the first
// line, and three times in the middle of the drain, each time with the pipe
// holding the poll in the middle of a batch. Every message comes out, in
// order, and a kill doubles at most the line that was in flight.
TEST_F(PollStopE2E, ASigkillAnywhereInADrainDoublesAtMostTheLineInFlight) {
  constexpr int kMessages = 1000;
  fill_backlog("killed", kMessages);
  std::vector<std::string> all;
  int kills = 0;
  for (std::size_t read_before_kill : {0, 1, 100, 100, 100}) {
    HeldPoll poll("killed", 4096);
    ASSERT_GT(poll.pid(), 0);
    if (read_before_kill > 0) poll.read_lines(read_before_kill);
    ::kill(poll.pid(), SIGKILL);
    ++kills;
    const auto lines = split_lines(poll.read_to_end());
    all.insert(all.end(), lines.begin(), lines.end());
  }
  {
    HeldPoll last("killed");
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (waiting("killed") > 0 && Clock::now() < deadline) last.read_lines(SIZE_MAX, std::chrono::seconds(1));
    ::kill(last.pid(), SIGTERM);
    const auto lines = split_lines(last.read_to_end());
    all.insert(all.end(), lines.begin(), lines.end());
    EXPECT_EQ(last.wait_exit(), 0);
  }
  EXPECT_EQ(waiting("killed"), 0u);
  // In order, each message at least once; a repeat only of the line just
  // before it.
  std::size_t doubled = 0;
  int next = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (next > 0 && all[i] == event_of(next - 1)) {
      ++doubled;
      continue;
    }
    ASSERT_EQ(all[i], event_of(next)) << "line " << i;
    ++next;
  }
  EXPECT_EQ(next, kMessages) << "a message was lost";
  EXPECT_LE(doubled, static_cast<std::size_t>(kills)) << all.size() << " lines for " << kMessages << " messages";
}

}  // namespace
}  // namespace kiv::test
