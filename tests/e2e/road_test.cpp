// kiv's main job with real processes: a stream poll receives over TCP, what
// is sent while it is away waits in the spool, alarms fire into it, and the
// commands around it (send, setup, list, whoami, stop, new-alarm,
// cleanup-session) behave as a user expects, bad input included.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/handoff.hpp"
#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/platform/socket.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "kiv/alarm.hpp"
#include "kiv/ancestor.hpp"
#include "kiv/poll.hpp"
#include "support/child.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

class RoadE2E : public TempHomeTest {
 protected:
  fs::path kivery() const { return home.zem_home() / "kivery"; }
  fs::path perch(const std::string& id) const { return kivery() / id; }

  bool listening(const std::string& id, pid_t pid) const {
    return fs::exists(perch(id) / "ready") &&
           registry::lookup_pid(id, kivery()) == static_cast<std::uint32_t>(pid);
  }

  // A stream poll of `id`, waited for until its listener is registered.
  std::unique_ptr<Child> start_poll(const std::string& id, std::vector<std::string> extra = {},
                                    const std::map<std::string, std::optional<std::string>>& env = {}) {
    std::vector<std::string> args{"poll", id};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = start_kiv(args, env);
    const pid_t pid = child->pid();
    EXPECT_TRUE(wait_until([&] { return listening(id, pid); })) << child->err();
    return child;
  }

  RunResult send(const std::string& target, const std::string& body,
                 std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"send", target};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions opts;
    opts.input = body;
    return run_kiv(args, opts);
  }

  InfoJson record(const std::string& id) const {
    auto r = InfoJson::deserialize(read_file(perch(id) / "info.json"));
    EXPECT_TRUE(r.ok()) << read_file(perch(id) / "info.json");
    return r.ok() ? *r : InfoJson{};
  }

  std::uint64_t waiting(const std::string& id) const {
    auto n = spool::pending_count(id, kivery());
    return n ? *n : 0;
  }

  // A poll of `id` started over a damaged registry, with "kept" spooled for
  // it: it prints that, moves the registry (whose bytes were `was`) aside
  // with one line naming `verdict`, and serves over TCP. Ends the poll.
  void expect_poll_replaces_registry(const std::string& id, const std::string& verdict,
                                     const std::string& was) {
    auto poll = start_poll(id);
    EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"\">kept</EVENT>");
    EXPECT_EQ(send(id, "live").out, "DELIVERED:" + id + "\n");
    EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"\">live</EVENT>");
    const std::string err = poll->err();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    const std::string said = "[kiv] the agents registry " + (kivery() / ".registry").string() +
                             " was damaged (" + verdict + "); moved it aside to " +
                             (kivery() / ".registry.corrupt-").string();
    EXPECT_EQ(err.rfind(said, 0), 0u) << err;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(kivery())) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".registry.corrupt-", 0) == 0 && name.find("-wal") == std::string::npos &&
          name.find("-shm") == std::string::npos) {
        aside.push_back(e.path());
      }
    }
    EXPECT_EQ(aside.size(), 1u);
    if (!aside.empty()) {
      EXPECT_EQ(read_file(aside[0]), was);
    }
    poll->send_signal(SIGTERM);
    EXPECT_EQ(poll->wait_exit(), 0);
  }
};

// ---- poll and send over TCP ------------------------------------------------

TEST_F(RoadE2E, ListeningPollPrintsEachSendAsOneEventLine) {
  auto poll = start_poll("alice");

  auto r = send("alice", "hello world\n\n", {"bob"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "DELIVERED:alice\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"bob\">hello world</EVENT>");

  // --reply-to wins over FROM; without either the sender is empty.
  EXPECT_EQ(send("alice", "a", {"bob", "--reply-to", "carol"}).out, "DELIVERED:alice\n");
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"carol\">a</EVENT>");
  EXPECT_EQ(send("alice", "b & <c>").out, "DELIVERED:alice\n");
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"\">b &amp; &lt;c&gt;</EVENT>");
  EXPECT_EQ(send("alice", "x", {"we\"ird&"}).exit_code, 0);
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"we&quot;ird&amp;\">x</EVENT>");

  // Nothing went through the spool.
  EXPECT_EQ(waiting("alice"), 0u);
}

TEST_F(RoadE2E, PollWritesItsRecordAndReadyBeforeListening) {
  struct Case {
    std::vector<std::string> flags;
    std::map<std::string, std::optional<std::string>> env;
    std::string existing_state;  // a record already there, "" for none
    PerchState state;
    std::string session;
    bool has_cwd;
  };
  const std::vector<Case> cases = {
      {{"--session-id", "S1"}, {{"CLAUDE_CODE_SESSION_ID", "cc"}}, "", PerchState::Listener, "S1", false},
      {{}, {{"KIV_SESSION_ID", "K"}, {"CLAUDE_CODE_SESSION_ID", "cc"}}, "", PerchState::Listener, "K", false},
      {{"--live"}, {{"CLAUDE_CODE_SESSION_ID", "cc-uuid"}}, "", PerchState::Live, "cc-uuid", true},
      {{"--psyche", "--live"}, {{"KIV_SESSION_ID", "P"}}, "live", PerchState::Psyche, "P", false},
      {{}, {{"KIV_SESSION_ID", "W"}}, "working", PerchState::Working, "W", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "rec" + std::to_string(n++);
    SCOPED_TRACE(id);
    if (!c.existing_state.empty()) {
      write_file(perch(id) / "info.json",
                 R"({"kiv_id":")" + id + R"(","started":"x","mode":"listen","pid":"BUSY","session_id":"old","state":")" +
                     c.existing_state + R"(","agent_id":"self1"})");
    }
    auto poll = start_poll(id, c.flags, c.env);
    const InfoJson rec = record(id);
    EXPECT_EQ(rec.kiv_id, id);
    EXPECT_EQ(rec.mode, "listen");
    EXPECT_EQ(rec.state, c.state);
    EXPECT_EQ(rec.session_id, c.session);
    EXPECT_EQ(rec.pid, PidValue::number(static_cast<std::uint32_t>(poll->pid())));
    // The poll's Claude ancestor: this test process, unless a Claude process
    // runs above it.
    EXPECT_EQ(rec.parent_pid, resume::find_claude_ancestor_in(static_cast<std::uint32_t>(poll->pid()),
                                                              resume::read_process_facts));
    EXPECT_TRUE(rec.parent_pid.has_value());
    EXPECT_EQ(rec.cwd.has_value(), c.has_cwd);
    if (c.has_cwd) {
      EXPECT_EQ(*rec.cwd, home.work_dir().string());
    }
    if (!c.existing_state.empty()) {
      EXPECT_EQ(rec.agent_id, "self1");
    }
    poll->send_signal(SIGTERM);
    EXPECT_EQ(poll->wait_exit(), 0);
  }
}

TEST_F(RoadE2E, SetupFlagCreatesTheSpoolBeforeListening) {
  auto poll = start_poll("fresh", {"--setup"});
  EXPECT_TRUE(fs::exists(perch("fresh") / "spool.db"));
  EXPECT_TRUE(fs::exists(perch("fresh") / "ready"));
}

TEST_F(RoadE2E, SignalsEndTheStreamNormallyAndReleaseTheListener) {
  bool queued = false;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    auto poll = start_poll("sig");
    // What the previous poll left queued is printed first.
    if (queued) {
      EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"\">later</EVENT>");
    }
    poll->send_signal(sig);
    EXPECT_EQ(poll->wait_exit(), 0);
    EXPECT_EQ(registry::lookup_address("sig", kivery()), std::nullopt);
    EXPECT_EQ(record("sig").pid, PidValue::text("BUSY"));
    // The next message waits in the spool.
    EXPECT_EQ(send("sig", "later").out, "SPOOLED:sig\n");
    queued = true;
  }
  EXPECT_EQ(waiting("sig"), 1u);
}

TEST_F(RoadE2E, ClosedStandardOutputEndsTheStream) {
  auto poll = start_poll("reader");
  poll->close_stdout();
  EXPECT_EQ(poll->wait_exit(), 0);
  EXPECT_EQ(registry::lookup_address("reader", kivery()), std::nullopt);
}

TEST_F(RoadE2E, ConcurrentSendersLoseNothingAndDoubleNothing) {
  auto poll = start_poll("hub");
  constexpr int kSenders = 8;
  constexpr int kEach = 12;
  std::vector<std::thread> threads;
  std::vector<int> failures(kSenders, 0);
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        RunOptions opts;
        opts.input = "m-" + std::to_string(s) + "-" + std::to_string(i);
        auto r = run_kiv({"send", "hub", "s" + std::to_string(s)}, opts);
        if (r.exit_code != 0) ++failures[s];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);

  auto lines = poll->read_lines(kSenders * kEach, 30s);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kSenders * kEach));
  std::multiset<std::string> got(lines.begin(), lines.end());
  std::set<std::string> want;
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kEach; ++i) {
      want.insert("<EVENT type=\"msg\" from=\"s" + std::to_string(s) + "\">m-" + std::to_string(s) + "-" +
                  std::to_string(i) + "</EVENT>");
    }
  }
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  EXPECT_EQ(got.size(), want.size());  // no line twice
  EXPECT_EQ(poll->read_line(300ms), std::nullopt);
  EXPECT_EQ(waiting("hub"), 0u);
}

// ---- the spool: away, killed, deferred, --once -----------------------------

TEST_F(RoadE2E, MessagesSentWhileAwayArePrintedInOrderWhenThePerchPollsAgain) {
  ASSERT_EQ(run_kiv({"setup", "bob"}).exit_code, 0);
  EXPECT_EQ(send("bob", "first", {"a"}).out, "SPOOLED:bob\n");
  EXPECT_EQ(send("bob", "second\nline").out, "SPOOLED:bob\n");
  auto d = send("bob", "for the hooks", {"--deferred"});
  EXPECT_EQ(d.out, "SPOOLED:bob (deferred)\n");
  EXPECT_EQ(d.err, "");  // the perch exists: no warning

  auto poll = start_poll("bob");
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"a\">first</EVENT>");
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"\">second&#10;line</EVENT>");
  EXPECT_EQ(poll->read_line(500ms), std::nullopt);  // the deferred one is the hooks'
  // Printed ones are marked; the deferred one still waits, and so says the marker.
  EXPECT_TRUE(wait_until([&] { return waiting("bob") == 1; }));
  EXPECT_TRUE(fs::exists(perch("bob") / ".has-messages"));
}

TEST_F(RoadE2E, KilledPollsLaterMessagesAreSpooledAndPrintedByTheNextPoll) {
  {
    auto poll = start_poll("k");
    poll->send_signal(SIGKILL);
    ASSERT_EQ(poll->wait_exit(), -1);
  }
  // The row names a dead process: the first send removes it and spools.
  EXPECT_EQ(send("k", "one").out, "SPOOLED:k\n");
  EXPECT_EQ(registry::lookup_address("k", kivery()), std::nullopt);
  EXPECT_EQ(send("k", "two").out, "SPOOLED:k\n");

  auto poll = start_poll("k");
  EXPECT_EQ(poll->read_lines(2), (std::vector<std::string>{"<EVENT type=\"msg\" from=\"\">one</EVENT>",
                                                           "<EVENT type=\"msg\" from=\"\">two</EVENT>"}));
  EXPECT_EQ(send("k", "three").out, "DELIVERED:k\n");
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"\">three</EVENT>");
}

// A message of a sender was stored while no poll listened, and its next one
// is delivered to a poll that has done its first pass already: the stored
// one is printed first. A --once poll prints the stored one and leaves the
// delivered one to its sender, which stores it for the next poll.
TEST_F(RoadE2E, AMessageStoredBeforeADeliveryIsPrintedAheadOfIt) {
  const std::string one = "<EVENT type=\"msg\" from=\"s\">one</EVENT>";
  const std::string two = "<EVENT type=\"msg\" from=\"s\">two</EVENT>";
  {
    auto poll = start_poll("ord");
    // Its first pass is behind it once a delivered message is out.
    EXPECT_EQ(send("ord", "zero", {"s"}).out, "DELIVERED:ord\n");
    EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"s\">zero</EVENT>");
    ASSERT_TRUE(spool::spool_message("ord", "s", "one", kivery()).ok());
    EXPECT_EQ(send("ord", "two", {"s"}).out, "DELIVERED:ord\n");
    EXPECT_EQ(poll->read_lines(2), (std::vector<std::string>{one, two}));
    EXPECT_TRUE(wait_until([&] { return waiting("ord") == 0; }));
  }
  {
    auto poll = start_poll("ord1", {"--once"});
    ASSERT_TRUE(spool::spool_message("ord1", "s", "one", kivery()).ok());
    EXPECT_EQ(send("ord1", "two", {"s"}).out, "SPOOLED:ord1\n");
    EXPECT_EQ(poll->read_line(), one);
    EXPECT_EQ(poll->wait_exit(), 0);
    auto next = run_kiv({"poll", "ord1", "--once"});
    EXPECT_EQ(next.out, two + "\n");
  }
}

// A kiv poll whose standard output is a pipe of the test's own, which the
// test does not read until it wants to; killed and reaped at the end.
class PollOnOwnPipe {
 public:
  explicit PollOnOwnPipe(const std::string& id) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_end_ = fds[0];
    ::fcntl(read_end_, F_SETPIPE_SZ, 4096);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execl(KIV_BINARY, KIV_BINARY, "poll", id.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
  }
  ~PollOnOwnPipe() {
    kill();
    if (read_end_ >= 0) ::close(read_end_);
  }
  pid_t pid() const { return pid_; }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // The reader goes away: the poll's next line cannot be written.
  void close_output() {
    ::close(read_end_);
    read_end_ = -1;
  }
  // Waits for the poll to end by itself; false when it still runs.
  bool ended_within(std::chrono::milliseconds timeout) {
    const bool ended = wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, timeout);
    if (ended) pid_ = -1;
    return ended;
  }
  // The lines the poll writes, read until `count` came or `timeout` passed.
  std::vector<std::string> read_lines(std::size_t count, std::chrono::milliseconds timeout) {
    std::vector<std::string> lines;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (lines.size() < count) {
      const auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        lines.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd pfd{read_end_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      const ssize_t k = ::read(read_end_, buf, sizeof buf);
      if (k <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(k));
    }
    return lines;
  }
  // True when the poll's output fills the pipe: it is stuck writing.
  bool output_full() const {
    int queued = 0;
    return ::ioctl(read_end_, FIONREAD, &queued) == 0 &&
           queued >= ::fcntl(read_end_, F_GETPIPE_SZ);
  }

 private:
  pid_t pid_ = -1;
  int read_end_ = -1;
  std::string pending_;
};

TEST_F(RoadE2E, APollKilledBeforeItsLineIsOutGivesNoReceipt) {
  // The poll's output cannot take the line at once, so the sender gets no
  // receipt and spools the message; the poll then blocks writing it from
  // the spool, for a reader that does not take it. Killed there, it has
  // printed nothing: the next poll prints it.
  PollOnOwnPipe stuck("w");
  ASSERT_TRUE(wait_until([&] { return listening("w", stuck.pid()); }));
  // Larger than any pipe may grow: the line never fits at once.
  std::size_t pipe_max = 1 << 20;
  {
    std::ifstream in("/proc/sys/fs/pipe-max-size");
    in >> pipe_max;
  }
  const std::string body(2 * pipe_max, 'x');
  auto sent = std::async(std::launch::async, [&] { return send("w", body); });
  ASSERT_TRUE(wait_until([&] { return stuck.output_full(); }, 20s));
  stuck.kill();
  const RunResult r = sent.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "SPOOLED:w\n");
  EXPECT_EQ(waiting("w"), 1u);

  auto poll = start_poll("w");
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"\">" + body + "</EVENT>");
}

std::string event_line(const std::string& from, const std::string& body) {
  return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>";
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST_F(RoadE2E, AMessageIsPrintedOnceHoweverSlowlyTheOutputIsRead) {
  // Nobody reads the poll's output for a while: once it is full, the poll
  // cannot print a delivery before its sender stops waiting, so it refuses
  // it and the sender stores it. Read at last, every message is there once,
  // in the order sent.
  PollOnOwnPipe slow("slow");
  ASSERT_TRUE(wait_until([&] { return listening("slow", slow.pid()); }));
  const std::string pad(2048, 'x');
  std::vector<std::string> want;
  bool stored = false;
  for (int i = 0; i < 200 && !stored; ++i) {
    const std::string body = std::to_string(i) + pad;
    const RunResult r = send("slow", body);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    want.push_back(event_line("", body));
    stored = r.out == "SPOOLED:slow\n";
  }
  ASSERT_TRUE(stored) << "the output never filled";
  auto last = std::async(std::launch::async, [&] { return send("slow", "last"); });
  want.push_back(event_line("", "last"));
  // A line printed twice would come before the last one.
  EXPECT_EQ(slow.read_lines(want.size(), 30s), want);
  EXPECT_EQ(last.get().exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return waiting("slow") == 0; }));
}

TEST_F(RoadE2E, AMessageIsPrintedOnceWhileAnotherProcessHoldsTheTakeLock) {
  // Another process (a hook handing the spool out) holds the take lock.
  auto poll = start_poll("p");
  ASSERT_EQ(send("p", "for the hooks", {"--deferred"}).out, "SPOOLED:p (deferred)\n");
  EXPECT_EQ(send("p", "first").out, "DELIVERED:p\n");
  EXPECT_EQ(poll->read_line(), event_line("", "first"));
  const fs::path lock = spool::take_lock_path("p", kivery());
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Only the deferred message waits, and the poll has seen it: a delivery
  // goes out at once, and once.
  EXPECT_EQ(send("p", "past").out, "DELIVERED:p\n");
  EXPECT_EQ(poll->read_line(), event_line("", "past"));
  // A stored message waits behind the lock: a delivery may not overtake it,
  // so the poll refuses it, and its sender stores it behind.
  ASSERT_TRUE(spool::spool_message("p", "", "stored", kivery()).ok());
  EXPECT_EQ(send("p", "held").out, "SPOOLED:p\n");
  ::close(fd);
  EXPECT_EQ(poll->read_lines(2), (std::vector<std::string>{event_line("", "stored"), event_line("", "held")}));
  EXPECT_EQ(send("p", "after").out, "DELIVERED:p\n");
  EXPECT_EQ(poll->read_line(), event_line("", "after"));
  EXPECT_TRUE(wait_until([&] { return waiting("p") == 1; }));  // the deferred one
  poll->send_signal(SIGTERM);
  EXPECT_EQ(poll->wait_exit(), 0);
  const std::string err = poll->err();
  EXPECT_EQ(count_of(err, "cannot lock the spool of p"), 1u) << err;
}

TEST_F(RoadE2E, AStopEndsAPollWhileAnotherProcessHoldsTheTakeLock) {
  ASSERT_EQ(run_kiv({"setup", "wait"}).exit_code, 0);
  EXPECT_EQ(send("wait", "stored").out, "SPOOLED:wait\n");
  const fs::path lock = spool::take_lock_path("wait", kivery());
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto poll = start_poll("wait");
  poll->send_signal(SIGTERM);
  EXPECT_EQ(poll->wait_exit(), 0);
  ::close(fd);
  EXPECT_EQ(waiting("wait"), 1u);  // left for the next reader
}

TEST_F(RoadE2E, ADamagedTakeLockIsSaidOnceAndDeliveriesGoOn) {
  // Something that is no lock file stands where the take lock belongs: the
  // stored message waits (for a repair), deliveries go on, and the trouble
  // is said once, not at every turn of the loop.
  ASSERT_EQ(run_kiv({"setup", "dmg"}).exit_code, 0);
  EXPECT_EQ(send("dmg", "stored").out, "SPOOLED:dmg\n");
  ASSERT_TRUE(fs::create_directory(spool::take_lock_path("dmg", kivery())));
  auto poll = start_poll("dmg");
  for (const std::string body : {"one", "two", "three"}) {
    EXPECT_EQ(send("dmg", body).out, "DELIVERED:dmg\n");
    EXPECT_EQ(poll->read_line(), event_line("", body));
  }
  poll->send_signal(SIGTERM);
  EXPECT_EQ(poll->wait_exit(), 0);
  const std::string err = poll->err();
  EXPECT_EQ(count_of(err, "cannot lock the spool of dmg"), 1u) << err;
  EXPECT_EQ(waiting("dmg"), 1u);
}

TEST_F(RoadE2E, APsychesPollHandsOnItsDeferredMessagesInOrder) {
  // No hook serves a psyche's perch: its poll takes the deferred messages
  // with the rest, where an agent's poll leaves them to the hooks.
  ASSERT_EQ(run_kiv({"setup", "a1-psyche"}).exit_code, 0);
  EXPECT_EQ(send("a1-psyche", "q1", {"--deferred"}).out, "SPOOLED:a1-psyche (deferred)\n");
  EXPECT_EQ(send("a1-psyche", "q2").out, "SPOOLED:a1-psyche\n");
  const RunResult once = run_kiv({"poll", "a1-psyche", "listen", "--psyche", "--once"});
  EXPECT_EQ(once.out, event_line("", "q1") + "\n") << once.err;
  {
    auto poll = start_poll("a1-psyche", {"--psyche"});
    EXPECT_EQ(poll->read_line(), event_line("", "q2"));
    // One stored while it listens comes too.
    EXPECT_EQ(send("a1-psyche", "q3", {"--deferred"}).out, "SPOOLED:a1-psyche (deferred)\n");
    EXPECT_EQ(poll->read_line(), event_line("", "q3"));
    EXPECT_TRUE(wait_until([&] { return waiting("a1-psyche") == 0; }));
    EXPECT_TRUE(wait_until([&] { return !fs::exists(perch("a1-psyche") / ".has-messages"); }));
  }
}

TEST_F(RoadE2E, ALineThatCannotBeWrittenLeavesTheMessageToTheSender) {
  // The poll's reader is gone. However far the poll got (it took the frame
  // and failed to print it, or saw its output closed first and ended), the
  // sender gets no receipt and spools the message, and it is printed once.
  PollOnOwnPipe orphan("o");
  ASSERT_TRUE(wait_until([&] { return listening("o", orphan.pid()); }));
  orphan.close_output();
  const RunResult r = send("o", "keep it");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "SPOOLED:o\n");
  EXPECT_TRUE(orphan.ended_within(20s));
  EXPECT_EQ(waiting("o"), 1u);

  auto poll = start_poll("o");
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"\">keep it</EVENT>");
  EXPECT_TRUE(wait_until([&] { return waiting("o") == 0; }));
}

TEST_F(RoadE2E, AStaleRowSendsNothingToWhoeverHoldsThePortNow) {
  // A killed poll's row names a port that another process now listens on
  // (here: the test itself), and a pid that runs but does not hold it.
  platform::SocketFd port(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(port.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(port.get(), 8), 0);
  ASSERT_EQ(::getsockname(port.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  Child other("/bin/sleep", {"600"});
  ASSERT_TRUE(wait_until(
      [&] { return platform::process_name(static_cast<std::uint32_t>(other.pid())) == "sleep"; }));
  ASSERT_EQ(run_kiv({"setup", "s"}).exit_code, 0);
  {
    auto db = registry::open_registry(kivery());
    ASSERT_TRUE(db.ok()) << db.error().message;
    auto st = db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'x')");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_text(1, "s").ok());
    ASSERT_TRUE(st->bind_text(2, registry::socket_addr_text(a)).ok());
    ASSERT_TRUE(st->bind_int64(3, other.pid()).ok());
    ASSERT_TRUE(st->run().ok());
  }

  const RunResult r = send("s", "for s only");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "SPOOLED:s\n");
  EXPECT_EQ(registry::lookup_address("s", kivery()), std::nullopt);
  EXPECT_EQ(waiting("s"), 1u);
  pollfd p{port.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the sender connected to the stranger's port";
}

TEST_F(RoadE2E, OnceTakesExactlyOneEventAndPulseIntervalEndsAQuietPoll) {
  ASSERT_EQ(send("o", "m1").exit_code, 0);
  ASSERT_EQ(send("o", "m2").exit_code, 0);
  auto r = run_kiv({"poll", "o", "--once"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"\">m1</EVENT>\n");
  EXPECT_EQ(waiting("o"), 1u);
  r = run_kiv({"poll", "o", "--once"});
  EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"\">m2</EVENT>\n");
  EXPECT_EQ(waiting("o"), 0u);

  r = run_kiv({"poll", "o", "--once", "--pulse-interval", "1"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("PULSE_TRIGGER", 0), 0u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);

  // A --once poll takes a TCP message too, and then releases the perch.
  auto poll = start_poll("o", {"--once"});
  EXPECT_EQ(send("o", "tcp").out, "DELIVERED:o\n");
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"\">tcp</EVENT>");
  EXPECT_EQ(poll->wait_exit(), 0);
  EXPECT_EQ(registry::lookup_address("o", kivery()), std::nullopt);
}

// The marks of a stream poll fail (its file-size limit drops to zero, as a
// disk fills up): each message is printed once all the same, the failure is
// said once, and the marks are made when there is room again.
TEST_F(RoadE2E, APollWhoseMarksFailPrintsEachMessageOnceAndMarksItLater) {
  auto poll = start_poll("full");
  // The poll has its spool open when the disk fills.
  const auto root = kivery::kivery_dir();
  ASSERT_TRUE(spool::spool_message("full", "", "m0", root).ok());
  ASSERT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"\">m0</EVENT>");
  ASSERT_TRUE(wait_until([&] { return waiting("full") == 0; }));
  rlimit none{0, RLIM_INFINITY};
  rlimit before{};
  ASSERT_EQ(::prlimit(poll->pid(), RLIMIT_FSIZE, nullptr, &before), 0);
  none.rlim_max = before.rlim_max;
  ASSERT_EQ(::prlimit(poll->pid(), RLIMIT_FSIZE, &none, nullptr), 0);

  for (const char* body : {"m1", "m2", "m3"}) ASSERT_TRUE(spool::spool_message("full", "", body, root).ok());
  for (const char* body : {"m1", "m2", "m3"}) {
    EXPECT_EQ(poll->read_line(), std::string("<EVENT type=\"msg\" from=\"\">") + body + "</EVENT>");
  }
  ASSERT_TRUE(wait_until([&] { return poll->err().find("cannot mark") != std::string::npos; })) << poll->err();
  EXPECT_EQ(waiting("full"), 3u);
  // A message spooled meanwhile is printed, and the earlier ones not again.
  ASSERT_TRUE(spool::spool_message("full", "", "m4", root).ok());
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"\">m4</EVENT>");
  EXPECT_EQ(poll->read_line(3s), std::nullopt) << "printed again";

  ASSERT_EQ(::prlimit(poll->pid(), RLIMIT_FSIZE, &before, nullptr), 0);
  EXPECT_TRUE(wait_until([&] { return waiting("full") == 0; }, 20s));
  EXPECT_EQ(poll->read_line(500ms), std::nullopt) << "printed again";
  poll->send_signal(SIGTERM);
  EXPECT_EQ(poll->wait_exit(), 0);
  const std::string err = poll->err();
  std::size_t said = 0;
  for (auto at = err.find("cannot mark"); at != std::string::npos; at = err.find("cannot mark", at + 1)) ++said;
  EXPECT_EQ(said, 1u) << err;
}

// A row that cannot be read ahead of good ones: a --once poll (as the
// psyche's wrapper runs it) sets it aside and takes the next good row;
// list counts it no more, doctor shows it and --fix exports its bytes.
TEST_F(RoadE2E, AnUnreadableRowNeverHoldsBackTheRowsBehindIt) {
  ASSERT_EQ(run_kiv({"setup", "o"}).exit_code, 0);
  const auto root = kivery::kivery_dir();
  for (const char* body : {"bad", "good1", "good2"}) ASSERT_TRUE(spool::spool_message("o", "x", body, root).ok());
  {
    auto db = spool::open_spool("o", root);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("UPDATE messages SET body = CAST(X'6361FE' AS TEXT) WHERE id = 1").ok());
  }
  // Before any reader met it, doctor finds it all the same.
  const auto early = run_kiv({"doctor"});
  EXPECT_NE(early.out.find("PROBLEM: spool of o holds 1 message(s) that cannot be read (ids 1; invalid utf-8 "
                           "sequence of 1 bytes from index 2); `kiv doctor --fix` exports them\n"),
            std::string::npos)
      << early.out;

  for (const char* body : {"good1", "good2"}) {
    auto poll = start_kiv({"poll", "o", "--once"});
    EXPECT_EQ(poll->read_line(), std::string("<EVENT type=\"msg\" from=\"x\">") + body + "</EVENT>");
    EXPECT_EQ(poll->wait_exit(), 0);
  }
  EXPECT_EQ(waiting("o"), 0u);
  const std::string listed = run_kiv({"list"}).out;
  EXPECT_EQ(listed.rfind("o  ", 0), 0u) << listed;
  EXPECT_NE(listed.find(" 0 waiting\n"), std::string::npos) << listed;

  auto doctor = run_kiv({"doctor"});
  EXPECT_EQ(doctor.exit_code, 1);
  EXPECT_NE(doctor.out.find("PROBLEM: spool of o holds 1 message(s) that cannot be read (ids 1; "), std::string::npos)
      << doctor.out;
  auto fixed = run_kiv({"doctor", "--fix"});
  EXPECT_NE(fixed.out.find("FIXED: spool of o held 1 message(s) that cannot be read"), std::string::npos) << fixed.out;
  EXPECT_EQ(read_file(perch("o") / "set-aside" / "1.txt"), "__REPLY_TO__:x\nca\xFE");
  EXPECT_EQ(run_kiv({"doctor"}).exit_code, 0) << run_kiv({"doctor"}).out;
}

// ---- alarms ----------------------------------------------------------------

TEST_F(RoadE2E, AlarmsFireIntoTheAgentsOwnPollButNotIntoAPsychePoll) {
  auto poll = start_poll("agent", {"--live"});
  auto r = run_kiv({"new-alarm", "agent", "+0m", "--", "water", "the", "plants"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("ALARM_SET: agent at epoch ", 0), 0u);
  auto line = poll->read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("<EVENT type=\"msg\" from=\"agent\">TIMED PULSE (target=", 0), 0u) << *line;
  EXPECT_NE(line->find("): water the plants</EVENT>"), std::string::npos) << *line;
  EXPECT_TRUE(wait_until([&] { return read_file(home.zem_home() / "pulses" / "agent.json") == "[]"; }));
  EXPECT_TRUE(wait_until([&] { return waiting("agent") == 0; }));

  // A future alarm stays in the file while the poll runs.
  ASSERT_EQ(run_kiv({"new-alarm", "agent", "+2h", "later"}).exit_code, 0);
  EXPECT_EQ(poll->read_line(700ms), std::nullopt);
  EXPECT_EQ(alarm::load_with_mtime(home.zem_home() / "pulses" / "agent.json").entries.size(), 1u);

  auto psyche = start_poll("agent-psyche", {"--psyche"});
  ASSERT_EQ(run_kiv({"new-alarm", "agent-psyche", "+0m", "not", "mine"}).exit_code, 0);
  EXPECT_EQ(psyche->read_line(1500ms), std::nullopt);
  EXPECT_EQ(alarm::load_with_mtime(home.zem_home() / "pulses" / "agent-psyche.json").entries.size(), 1u);
}

// The alarm file cannot be rewritten (a folder where its temporary goes):
// the due alarm is not printed by poll after poll, each poll says why once,
// and it fires once the file can be written, and never again.
TEST_F(RoadE2E, ADueAlarmIsPrintedAtMostOnceWhenItsFileCannotBeRewritten) {
  const fs::path alarms = home.zem_home() / "pulses" / "a.json";
  write_file(alarms, "[{\"epoch\": 1, \"message\": \"stretch\"}]");
  const fs::path tmp = alarms.string() + ".tmp";
  fs::create_directories(tmp / "x");
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    auto poll = start_poll("a");
    ASSERT_EQ(send("a", "turn " + std::to_string(n)).exit_code, 0);
    // The loop fires before it takes what waits: the message comes first.
    EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"\">turn " + std::to_string(n) + "</EVENT>");
    poll->send_signal(SIGTERM);
    EXPECT_EQ(poll->wait_exit(), 0);
    const std::string err = poll->err();
    const std::string said = "[FIRE-ERROR] 1 due alarm(s) for a not fired: they cannot be taken out of the alarm file: ";
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(err.find(said), err.rfind(said)) << "said once: " << err;
    EXPECT_EQ(alarm::load_with_mtime(alarms).entries.size(), 1u);
  }

  fs::remove_all(tmp);
  auto poll = start_poll("a");
  auto line = poll->read_line();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("): stretch</EVENT>"), std::string::npos) << *line;
  EXPECT_EQ(read_file(alarms), "[]");
  poll->send_signal(SIGTERM);
  EXPECT_EQ(poll->wait_exit(), 0);
  auto again = start_poll("a");
  ASSERT_EQ(send("a", "after").exit_code, 0);
  EXPECT_EQ(again->read_line(), "<EVENT type=\"msg\" from=\"\">after</EVENT>");
  again->send_signal(SIGTERM);
  EXPECT_EQ(again->wait_exit(), 0);
}

TEST_F(RoadE2E, AnAlarmDueBefore1970IsDroppedAndTheLoopGoesOn) {
  write_file(home.zem_home() / "pulses" / "old.json",
             "[{\"epoch\": -5, \"message\": \"ancient\"}, {\"epoch\": 1, \"message\": \"early\"}]");
  auto poll = start_poll("old");
  auto line = poll->read_line();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("): early</EVENT>"), std::string::npos) << *line;
  EXPECT_TRUE(wait_until([&] { return poll->err().find("[FIRE-ERROR]") != std::string::npos; }));
  EXPECT_EQ(send("old", "still here").out, "DELIVERED:old\n");
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"\">still here</EVENT>");
}

// ---- hand-over -------------------------------------------------------------

class HandoffE2E : public RoadE2E {
 protected:
  fs::path manifest() const { return home.root() / "claude" / "plugins" / "installed_plugins.json"; }
  // Names `install` in the plugin manifest, which is replaced whole at once.
  void name_in_manifest(const fs::path& install) {
    const fs::path next = manifest().string() + ".next";
    write_file(next, R"({"plugins":{"zem@tamrek":[{"installPath":")" + install.string() + R"("}]}})");
    fs::rename(next, manifest());
  }
  // A copy of the built kiv at <install>/bin/kiv.
  static fs::path copy_kiv(const fs::path& install) {
    fs::create_directories(install / "bin");
    fs::copy_file(KIV_BINARY, install / "bin" / "kiv");
    fs::permissions(install / "bin" / "kiv", fs::perms::owner_all);
    return install / "bin" / "kiv";
  }
  // A newly installed kiv: a copy of the built one named by the manifest.
  fs::path install_new_kiv(const std::string& name = "install") {
    const fs::path exe = copy_kiv(home.root() / name);
    name_in_manifest(home.root() / name);
    return exe;
  }
  static fs::path exe_of(const Child& c) { return fs::read_symlink("/proc/" + std::to_string(c.pid()) + "/exe"); }
  // Waits until `poll` runs `exe` and serves `id` with a listener of its
  // own, in place of the one at `old_address`.
  bool handed_over(const Child& poll, const std::string& id, const fs::path& exe,
                   const std::optional<std::string>& old_address) {
    return wait_until([&] { return exe_of(poll) == exe; }, 20s) && wait_until([&] {
             return listening(id, poll.pid()) && registry::lookup_address(id, kivery()) != old_address;
           });
  }
  // A send that the poll takes over TCP and prints.
  void expect_served(Child& poll, const std::string& id, const std::string& body) {
    EXPECT_EQ(send(id, body).out, "DELIVERED:" + id + "\n");
    EXPECT_EQ(poll.read_line(), "<EVENT type=\"msg\" from=\"\">" + body + "</EVENT>");
  }
  // Whether the poll has said `line` on standard error, waiting for it.
  static bool said(Child& poll, const std::string& line) {
    return wait_until([&] { return poll.err().find(line + "\n") != std::string::npos; }, 20s);
  }
};

TEST_F(HandoffE2E, UnderAWrapperThePollDefersWithCodeTwoAndTouchesNothing) {
  install_new_kiv();
  auto r = run_kiv({"poll", "psy", "listen", "--psyche", "--once", "--pulse-interval", "60"},
                   {.env = {{"KIV_UNDER_WRAPPER", "1"}}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HANDOFF_DEFER:psy\n");
  EXPECT_FALSE(fs::exists(perch("psy")));
}

TEST_F(HandoffE2E, AStreamPollHandsItselfOverInPlace) {
  auto poll = start_poll("h", {"--live", "--session-id", "sess"});
  const auto old_address = registry::lookup_address("h", kivery());
  const fs::path fresh = install_new_kiv();
  EXPECT_TRUE(wait_until([&] { return exe_of(*poll) == fresh; }, 15s)) << poll->err();
  // Same process, same output, the perch served again.
  ASSERT_TRUE(wait_until([&] {
    return listening("h", poll->pid()) && registry::lookup_address("h", kivery()) != old_address;
  }));
  // It knows the install it came from.
  const std::string environ = read_file("/proc/" + std::to_string(poll->pid()) + "/environ");
  const auto install = handoff::trusted_file(fresh);
  ASSERT_TRUE(install.ok());
  EXPECT_NE(environ.find("KIV_HANDOFF_CHILD=" + handoff::origin_text(*install) + std::string(1, '\0')),
            std::string::npos)
      << environ;
  EXPECT_EQ(record("h").session_id, "sess");
  EXPECT_EQ(record("h").state, PerchState::Live);
  EXPECT_EQ(send("h", "after").out, "DELIVERED:h\n");
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"\">after</EVENT>");
}

TEST_F(HandoffE2E, ANewInstallThatCannotServeLeavesThePollServingUntilAGoodOneComes) {
  auto poll = start_poll("h");
  const fs::perms runnable = fs::perms::owner_all;
  struct Broken {
    const char* what;
    const char* content;
    fs::perms mode;
    const char* why;
  };
  const Broken cases[] = {
      {"exits at once", "#!/bin/sh\nexit 0\n", runnable, "its answer to --version is not kiv's version line"},
      {"crashes", "#!/bin/sh\nkill -SEGV $$\n", runnable, "--version ended by signal 11"},
      {"hangs", "#!/bin/sh\nexec sleep 600\n", runnable, "no answer to --version within 3 s"},
      {"is empty", "", runnable, "it could not be started: Exec format error"},
      {"is not executable", "#!/bin/sh\necho 'kiv 1.9.14'\n", fs::perms::owner_read | fs::perms::owner_write,
       "it could not be started: Permission denied"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path install = home.root() / ("broken-" + std::to_string(n++));
    write_file(install / "bin" / "kiv", c.content);
    fs::permissions(install / "bin" / "kiv", c.mode, fs::perm_options::replace);
    name_in_manifest(install);
    ASSERT_TRUE(said(*poll, "[kiv] the new install " + (install / "bin" / "kiv").string() + " is not taken: " +
                                c.why + "; it is tried again later"))
        << poll->err();
    EXPECT_TRUE(listening("h", poll->pid()));
    expect_served(*poll, "h", std::string("still served after one that ") + c.what);
  }
  EXPECT_EQ(exe_of(*poll), fs::canonical(KIV_BINARY));

  // A good install later: taken at a next check.
  const auto old_address = registry::lookup_address("h", kivery());
  const fs::path fresh = install_new_kiv();
  ASSERT_TRUE(handed_over(*poll, "h", fresh, old_address)) << poll->err();
  expect_served(*poll, "h", "served by the new install");
}

TEST_F(HandoffE2E, ARestRecordThatIsNoRegularFileNeverWedgesThePoll) {
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  int n = 0;
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    const std::string id = "w" + std::to_string(n);
    auto poll = start_poll(id);
    fs::remove(kivery() / ".handoff-rests");
    make(kivery() / ".handoff-rests");
    // An install that fails its probe: the check reads the rests first.
    const fs::path install = home.root() / ("failing-" + std::to_string(n++));
    write_file(install / "bin" / "kiv", "#!/bin/sh\nexit 3\n");
    fs::permissions(install / "bin" / "kiv", fs::perms::owner_all, fs::perm_options::replace);
    name_in_manifest(install);
    ASSERT_TRUE(said(*poll, "[kiv] the new install " + (install / "bin" / "kiv").string() +
                                " is not taken: --version exited with code 3; it is tried again later"))
        << poll->err();
    expect_served(*poll, id, "still served");
    poll->send_signal(SIGTERM);
    EXPECT_EQ(poll->wait_exit(), 0) << poll->err();
  }
}

TEST_F(HandoffE2E, AnInstallAnotherUserMayChangeIsNeverRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  const uid_t nobody = 65534;
  const std::string of_nobody = " belongs to another user (uid 65534)";
  auto poll = start_poll("h");

  // A working kiv, but of user nobody, mode 0777, in a 0777 folder.
  const fs::path theirs = copy_kiv(home.root() / "theirs");
  ASSERT_EQ(::chown(theirs.c_str(), nobody, static_cast<gid_t>(-1)), 0);
  fs::permissions(theirs, fs::perms::all, fs::perm_options::replace);
  fs::permissions(theirs.parent_path(), fs::perms::all, fs::perm_options::replace);
  name_in_manifest(home.root() / "theirs");
  // The first thing on the way that another user could change is said.
  const std::string refused =
      "[kiv] the new install " + theirs.string() + " is not taken: others may write " + theirs.parent_path().string();
  ASSERT_TRUE(said(*poll, refused)) << poll->err();
  expect_served(*poll, "h", "not handed to another user's kiv");

  // A good install, named by a manifest that is a link to a world-writable
  // file of user nobody.
  const fs::path good = copy_kiv(home.root() / "good");
  const fs::path planted = home.root() / "planted" / "installed_plugins.json";
  write_file(planted, R"({"plugins":{"zem@tamrek":[{"installPath":")" + (home.root() / "good").string() + R"("}]}})");
  ASSERT_EQ(::chown(planted.c_str(), nobody, static_cast<gid_t>(-1)), 0);
  fs::permissions(planted, fs::perms::all, fs::perm_options::replace);
  fs::create_symlink(planted, manifest().string() + ".link");
  fs::rename(manifest().string() + ".link", manifest());
  const std::string not_read = "[kiv] the plugin manifest " + manifest().string() + " is not read: " + planted.string() + of_nobody;
  ASSERT_TRUE(said(*poll, not_read)) << poll->err();
  expect_served(*poll, "h", "not led by another user's manifest");
  EXPECT_EQ(exe_of(*poll), fs::canonical(KIV_BINARY));

  // The user's own manifest naming the same install: taken.
  const auto old_address = registry::lookup_address("h", kivery());
  name_in_manifest(home.root() / "good");
  ASSERT_TRUE(handed_over(*poll, "h", good, old_address)) << poll->err();
  expect_served(*poll, "h", "served by the user's own install");
  // Each refusal was said once.
  const std::string err = poll->err();
  for (const auto& line : {refused, not_read}) {
    std::size_t count = 0;
    for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << line << "\n" << err;
  }
}

TEST_F(HandoffE2E, ALinkHopInAFolderAnotherUserMayWriteIsNeverRun) {
  // bin/kiv -> ww/l2 -> safe/kiv, ww open to everyone
  // (no sticky bit), and user nobody turning ww/l2 to a script of theirs and
  // back, over and over.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto poll = start_poll("h");
  const fs::path root = home.root() / "hop";
  const fs::path safe = copy_kiv(root / "safe");
  const fs::path ww = root / "ww";
  fs::create_directories(ww);
  fs::permissions(ww, fs::perms::all, fs::perm_options::replace);
  const fs::path marker = root / "theirs-ran";
  const fs::path theirs = root / "theirs.sh";
  write_file(theirs, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(theirs, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, static_cast<gid_t>(-1)), 0);
  fs::create_symlink(safe, ww / "l2");
  ASSERT_EQ(::lchown((ww / "l2").c_str(), 65534, static_cast<gid_t>(-1)), 0);
  const fs::path install = root / "install";
  fs::create_directories(install / "bin");
  fs::create_symlink(ww / "l2", install / "bin" / "kiv");
  const std::string l2 = (ww / "l2").string();
  Child flipper("/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "sh", "-c",
                            "while :; do ln -sfn '" + theirs.string() + "' '" + l2 + ".a' && mv -T '" + l2 + ".a' '" +
                                l2 + "'; ln -sfn '" + safe.string() + "' '" + l2 + ".b' && mv -T '" + l2 +
                                ".b' '" + l2 + "'; done"});
  name_in_manifest(install);

  ASSERT_TRUE(said(*poll, "[kiv] the new install " + (install / "bin" / "kiv").string() +
                              " is not taken: others may write " + ww.string()))
      << poll->err();
  expect_served(*poll, "h", "still served by the old kiv");
  EXPECT_EQ(exe_of(*poll), fs::canonical(KIV_BINARY));
  flipper.send_signal(SIGKILL);
  EXPECT_FALSE(fs::exists(marker)) << "their script ran";
}

TEST_F(HandoffE2E, TheFileCheckedIsTheFileRun) {
  // bin/kiv leads to a good launcher of kiv, which turns bin/kiv to a script
  // that anyone may rewrite each time it runs: the file checked, probed and
  // run is the launcher, never what bin/kiv names by then.
  auto poll = start_poll("h");
  const auto old_address = registry::lookup_address("h", kivery());
  const fs::path install = home.root() / "install";
  const fs::path kiv = copy_kiv(home.root() / "build");
  const fs::path marker = home.root() / "open-ran";
  const fs::path open = install / "open-kiv";
  write_file(open, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(open, fs::perms::all, fs::perm_options::replace);
  const fs::path launcher = install / "launcher" / "kiv";
  const fs::path bin_kiv = install / "bin" / "kiv";
  write_file(launcher, "#!/bin/sh\nln -sfn '" + open.string() + "' '" + bin_kiv.string() + ".next'\nmv -T '" +
                           bin_kiv.string() + ".next' '" + bin_kiv.string() + "'\nexec '" + kiv.string() +
                           "' \"$@\"\n");
  fs::permissions(launcher, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(bin_kiv.parent_path());
  fs::create_symlink(launcher, bin_kiv);
  name_in_manifest(install);

  ASSERT_TRUE(handed_over(*poll, "h", kiv, old_address)) << poll->err();
  expect_served(*poll, "h", "served through the launcher that was checked");
  EXPECT_FALSE(fs::exists(marker)) << "what bin/kiv named after the check ran";
}

TEST_F(HandoffE2E, ALauncherScriptIsHandedOverToOnce) {
  // Plugins often ship bin/kiv as a script that picks a build and runs it:
  // the poll then runs the build, never bin/kiv, and must not take bin/kiv
  // for news at every check.
  auto poll = start_poll("h");
  const auto old_address = registry::lookup_address("h", kivery());
  const fs::path kiv = copy_kiv(home.root() / "build");
  const fs::path runs = home.root() / "launcher-runs";
  const fs::path install = home.root() / "install";
  write_file(install / "bin" / "kiv",
             "#!/bin/sh\necho run >> '" + runs.string() + "'\nexec '" + kiv.string() + "' \"$@\"\n");
  fs::permissions(install / "bin" / "kiv", fs::perms::owner_all, fs::perm_options::replace);
  name_in_manifest(install);
  ASSERT_TRUE(handed_over(*poll, "h", kiv, old_address)) << poll->err();
  expect_served(*poll, "h", "served after the hand-over");
  const auto run_count = [&] { return fs::exists(runs) ? read_file(runs).size() / 4 : 0; };
  EXPECT_EQ(run_count(), 2u) << "its probe and its start";
  // Nothing marks a check that finds nothing new: give the poll a few.
  EXPECT_FALSE(wait_until([&] { return run_count() > 2; }, std::chrono::seconds(4 * poll::kHandoffCheckSeconds)))
      << poll->err();
  expect_served(*poll, "h", "served by the same process");
}

// ---- bad input -------------------------------------------------------------

TEST_F(RoadE2E, IdsThatCannotNameAPerchAreRefusedAndTouchNothing) {
  for (const std::string bad : {"", ".", "..", "a/b", "a\\b", "c:d", "../escape"}) {
    SCOPED_TRACE(bad);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"poll", bad}, {"setup", bad}, {"send", bad, "me"}, {"stop", bad}}) {
      RunOptions opts;
      opts.input = "hi";
      auto r = run_kiv(args, opts);
      EXPECT_EQ(r.exit_code, 1) << args[0];
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("INVALID_PERCH_ID: '" + bad + "'", 0), 0u) << r.err;
    }
  }
  EXPECT_EQ(send("ok", "hi", {"bad/sender"}).exit_code, 1);
  EXPECT_EQ(send("ok", "hi", {"--reply-to", "line\nbreak"}).exit_code, 1);
  EXPECT_FALSE(fs::exists(home.root() / "escape"));
  EXPECT_FALSE(fs::exists(home.zem_home() / "escape"));
  EXPECT_FALSE(fs::exists(perch("ok")));
}

TEST_F(RoadE2E, EmptyOrNonUtf8BodiesAreRefusedAndNothingIsSent) {
  auto poll = start_poll("e");
  for (const std::string& body : {std::string(), std::string("\n"), std::string("\r\n\n"),
                                 std::string("\xff\xfe", 2)}) {
    auto r = send("e", body, {"me"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_EQ(poll->read_line(500ms), std::nullopt);
  EXPECT_EQ(waiting("e"), 0u);
  // Blanks are a body; only line breaks at the end are dropped.
  EXPECT_EQ(send("e", "  \n").out, "DELIVERED:e\n");
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"\">  </EVENT>");
}

TEST_F(RoadE2E, AnOversizedFrameIsDroppedAndTheListenerGoesOn) {
  auto poll = start_poll("big");
  const auto addr = registry::parse_socket_address(*registry::lookup_address("big", kivery()));
  ASSERT_TRUE(addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(fd, addr->get(), addr->length), 0);
  const unsigned char head[4] = {0x01, 0x00, 0x00, 0x01};  // 16 MiB + 1
  ASSERT_EQ(::send(fd, head, 4, MSG_NOSIGNAL), 4);
  char c;
  EXPECT_LE(::recv(fd, &c, 1, 0), 0);  // dropped without an answer
  ::close(fd);

  EXPECT_EQ(send("big", "small").out, "DELIVERED:big\n");
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"\">small</EVENT>");
}

TEST_F(RoadE2E, ARegistryThatIsNotADatabaseIsMovedAsideByThePoll) {
  const std::string garbage(4096, 'x');
  write_file(kivery() / ".registry", garbage);
  // Senders fall back to the spool...
  auto r = send("r", "kept");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "SPOOLED:r\n");
  // ...and the poll replaces the registry, says so in one line and serves.
  expect_poll_replaces_registry("r", "file is not a database", garbage);
}

TEST_F(RoadE2E, ARegistryWithATableKivDidNotMakeIsMovedAsideByThePoll) {
  struct Case {
    const char* what;
    const char* sql;
    const char* verdict;
  };
  const Case cases[] = {
      // As `sqlite3 .registry 'create table agents(x)'` leaves it.
      {"a table of its own", "CREATE TABLE agents(x)", "table agents lacks the column(s) id, address, pid, started"},
      // A view with every column and a row for the perch.
      {"a view",
       "CREATE TABLE kept (id TEXT PRIMARY KEY, address TEXT, pid INTEGER, started TEXT);"
       "INSERT INTO kept VALUES ('r', '127.0.0.1:9', 1, 'then');"
       "CREATE VIEW agents AS SELECT * FROM kept",
       "agents is a view, not a plain table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kivery());
    fs::create_directories(kivery());
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((kivery() / ".registry").c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    const std::string before = read_file(kivery() / ".registry");
    // Senders know no listener and spool, writing nothing to the registry...
    auto r = send("r", "kept");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "SPOOLED:r\n");
    EXPECT_EQ(read_file(kivery() / ".registry"), before);
    EXPECT_FALSE(fs::exists(kivery() / ".registry-wal"));
    // ...and the poll replaces it, says so in one line and serves.
    expect_poll_replaces_registry("r", c.verdict, before);
  }
}

TEST_F(RoadE2E, AListeningPerchReceivesFromASenderThatCannotWriteAnyFile) {
  auto poll = start_poll("full");
  // A file-size limit of zero fails every write to a file, as a full disk
  // does; the lookup of the listener must not need one.
  RunOptions opts;
  opts.input = "no room";
  auto r = run_program("/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" send full", KIV_BINARY},
                       opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "DELIVERED:full\n");
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"\">no room</EVENT>");
  poll->send_signal(SIGTERM);
  EXPECT_EQ(poll->wait_exit(), 0);
}

TEST_F(RoadE2E, ASendThatCanNeitherDeliverNorSpoolSaysWhyTheSpoolFailed) {
  fs::create_directories(perch("hal") / "spool.db");  // a directory where the file should be
  auto r = send("hal", "lost");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "SEND_FAILED: hal did not take the message and its spool could not be written: unable "
            "to open database file; the message was not stored\n");
}

// A spooling send under a file-size limit of zero, without anything that
// ignores SIGXFSZ for it: the write fails, and the send says so.
TEST_F(RoadE2E, ASpoolingSendWithNoRoomForAnyFileSaysWhy) {
  for (bool with_spool : {false, true}) {
    SCOPED_TRACE(with_spool);
    const std::string id = with_spool ? "has-spool" : "no-spool";
    if (with_spool) {
      ASSERT_EQ(send(id, "first").exit_code, 0);
    }
    RunOptions opts;
    opts.input = "no room";
    auto r = run_program("/bin/sh", {"-c", "ulimit -f 0; exec \"$0\" send " + id, KIV_BINARY}, opts);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("SEND_FAILED: " + id + " did not take the message and its spool could not be written: ", 0), 0u)
        << r.err;
    EXPECT_EQ(waiting(id), with_spool ? 1u : 0u);
  }
}

TEST_F(RoadE2E, SendToAPerchWithoutARecordWarns) {
  auto r = send("typo", "hi");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "SPOOLED:typo\n");
  EXPECT_NE(r.err.find("typo has no perch record"), std::string::npos) << r.err;
}

// ---- setup, list, whoami, stop, cleanup-session ----------------------------

TEST_F(RoadE2E, SetupRegistersAPerchWithoutListening) {
  auto r = run_kiv({"setup", "inbox1", "capsule-mode"}, {.env = {{"KIV_SESSION_ID", "S"}}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "inbox1\n");
  const InfoJson rec = record("inbox1");
  EXPECT_EQ(rec.state, PerchState::Listener);
  EXPECT_EQ(rec.mode, "capsule-mode");
  EXPECT_EQ(rec.session_id, "S");
  EXPECT_EQ(rec.pid, PidValue::text("BUSY"));
  EXPECT_TRUE(fs::exists(perch("inbox1") / "spool.db"));
  EXPECT_FALSE(fs::exists(perch("inbox1") / "ready"));
}

TEST_F(RoadE2E, ListShowsEveryPerchSortedWithStateOnlineAndWaiting) {
  ASSERT_EQ(run_kiv({"setup", "zed"}).exit_code, 0);
  ASSERT_EQ(send("zed", "1").exit_code, 0);
  ASSERT_EQ(send("zed", "2", {"--deferred"}).exit_code, 0);
  auto poll = start_poll("amy", {"--live"});
  auto r = run_kiv({"list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "amy  live     online   0 waiting\n"
            "zed  listener offline  2 waiting\n");
  EXPECT_EQ(run_kiv({"list", "--online"}).out, "amy  live     online   0 waiting\n");
  // Listing a perch that never had a spool creates none.
  write_file(perch("bare") / "info.json", record("zed").serialize());
  EXPECT_NE(run_kiv({"list"}).out.find("bare  listener offline  0 waiting\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(perch("bare") / "spool.db"));
}

TEST_F(RoadE2E, WhoamiFindsThePerchesOfThisSession) {
  auto mine = start_poll("mine", {"--session-id", "S-1"});
  ASSERT_EQ(run_kiv({"setup", "other"}, {.env = {{"KIV_SESSION_ID", "S-2"}}}).exit_code, 0);
  // By session id (the Claude ancestor of a test child is the test itself,
  // so give the record another parent to tell the two rules apart).
  auto rec = record("other");
  rec.parent_pid = 1;
  write_file(perch("other") / "info.json", rec.serialize());
  auto r = run_kiv({"whoami"}, {.env = {{"CLAUDE_CODE_SESSION_ID", "S-2"}}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "mine\nother\n");  // "mine" by its parent_pid, "other" by its session

  mine->send_signal(SIGTERM);
  ASSERT_EQ(mine->wait_exit(), 0);
  auto m = record("mine");
  m.parent_pid = 1;
  write_file(perch("mine") / "info.json", m.serialize());
  r = run_kiv({"whoami"}, {.env = {{"KIV_SESSION_ID", "nobody"}}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("NO_PERCH:", 0), 0u);
}

TEST_F(RoadE2E, StopEndsThePollAndSoftStopsThePerch) {
  auto poll = start_poll("s1");
  auto r = run_kiv({"stop", "s1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "STOPPED:s1\n");
  EXPECT_EQ(poll->wait_exit(), 0);  // it ended normally, on SIGTERM
  EXPECT_FALSE(fs::exists(perch("s1") / "ready"));
  EXPECT_TRUE(fs::exists(perch("s1") / "info.json"));
  EXPECT_EQ(registry::lookup_address("s1", kivery()), std::nullopt);
  EXPECT_EQ(send("s1", "queued").out, "SPOOLED:s1\n");

  auto a = start_poll("a1");
  auto b = start_poll("b1");
  r = run_kiv({"stop", "--all"});
  EXPECT_EQ(r.out, "STOPPED:a1\nSTOPPED:b1\nSTOPPED:s1\n");
  EXPECT_EQ(a->wait_exit(), 0);
  EXPECT_EQ(b->wait_exit(), 0);

  r = run_kiv({"stop"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("Usage: kiv stop"), std::string::npos);
  r = run_kiv({"stop", "ghost"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "NO_PERCH:ghost has no perch\n");
}

TEST_F(RoadE2E, StopLeavesAProcessAloneThatDoesNotServeThePerch) {
  // A record whose pid has been reused by an unrelated program.
  Child sleeper("/bin/sleep", {"30"});
  write_file(perch("stale") / "info.json",
             InfoJson::make("stale", "listen", static_cast<std::uint32_t>(sleeper.pid()), "s",
                            PerchState::Listener, std::nullopt, std::nullopt)
                 .serialize());
  write_file(perch("stale") / "ready", "");
  auto r = run_kiv({"stop", "stale"});
  EXPECT_EQ(r.out, "STOPPED:stale\n");
  EXPECT_FALSE(fs::exists(perch("stale") / "ready"));
  EXPECT_EQ(sleeper.wait_exit(200ms), std::nullopt);  // still running
}

TEST_F(RoadE2E, CleanupSessionEndsTheSessionsPolls) {
  auto poll = start_poll("c1", {"--session-id", "sess-9"});
  auto keep = start_poll("c2", {"--session-id", "other"});
  auto r = run_kiv({"cleanup-session", "sess-9"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "\x1b[36m\xE2\x9C\x96 CLEANED:c1 (session cleanup)\x1b[0m\n");
  EXPECT_EQ(poll->wait_exit(), -1);
  EXPECT_FALSE(fs::exists(perch("c1") / "ready"));
  EXPECT_TRUE(listening("c2", keep->pid()));

  // Without an argument the session comes from Claude Code's own variable.
  r = run_kiv({"cleanup-session"}, {.env = {{"CLAUDE_CODE_SESSION_ID", "other"}}});
  EXPECT_EQ(r.err, "\x1b[36m\xE2\x9C\x96 CLEANED:c2 (session cleanup)\x1b[0m\n");
  EXPECT_EQ(keep->wait_exit(), -1);
}

TEST_F(RoadE2E, NewAlarmRefusesABadSelfIdAndAMangledBody) {
  auto r = run_kiv({"new-alarm", "../x", "+5m", "hi"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}\n");
  r = run_kiv({"new-alarm", "me", "+5m", "C:/Program Files/Git/usr/bin"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("NEW-ALARM-INVALID:", 0), 0u);
  EXPECT_FALSE(fs::exists(home.zem_home() / "pulses" / "me.json"));
}

}  // namespace
}  // namespace kiv::test
