#include "kiv/deliver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/kivery.hpp"
#include "common/listener.hpp"
#include "common/platform/process.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "support/child.hpp"
#include "support/receive.hpp"
#include "support/temp_home.hpp"

namespace kiv::send {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::dead_pid;

std::string be32(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(MessageText, SenderLineAndFinalLineFeed) {
  const struct {
    const char* from;
    std::string body;
    std::string text;
  } cases[] = {
      {"agent-a", "hi", "__REPLY_TO__:agent-a\nhi\n"},
      {"", "hi", "hi\n"},
      {"", "", "\n"},
      {"x", "", "__REPLY_TO__:x\n\n"},
      {"", "two\nlines", "two\nlines\n"},
      {"a b", " padded ", "__REPLY_TO__:a b\n padded \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_text(c.from, c.body), c.text) << c.from << "|" << c.body;
  }
  EXPECT_EQ(message_text("agent-a", "hi").size(), 24u);
}

// A listening loopback socket that reads one connection to its end.
class LoopbackServer {
 public:
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
  }
  ~LoopbackServer() { ::close(fd_); }
  const sockaddr_in& addr() const { return addr_; }
  int fd() const { return fd_; }

  // What the next connection sends: its frame (length bytes and text), read
  // the way a listener reads it, after which the connection is closed.
  // "<timeout>" when no connection comes within 10 s.
  std::future<std::string> receive_one() {
    return std::async(std::launch::async, [fd = fd_] {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return std::string("<timeout>");
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      std::string got = read_exactly(c, 4);
      if (got.size() == 4) {
        const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(got[0])} << 24) |
                                (std::uint32_t{static_cast<unsigned char>(got[1])} << 16) |
                                (std::uint32_t{static_cast<unsigned char>(got[2])} << 8) |
                                std::uint32_t{static_cast<unsigned char>(got[3])};
        got += read_exactly(c, n);
      }
      ::close(c);
      return got;
    });
  }

  // Up to n bytes; fewer when the peer closes or stalls for 10 s.
  static std::string read_exactly(int c, std::size_t n) {
    std::string got;
    std::vector<char> buf(65536);
    while (got.size() < n) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 10000) != 1) break;
      const ssize_t k = ::read(c, buf.data(), std::min(buf.size(), n - got.size()));
      if (k <= 0) break;
      got.append(buf.data(), static_cast<std::size_t>(k));
    }
    return got;
  }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
};

// An address on which nothing listens: bound once, then released.
std::string refusing_address() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return registry::socket_addr_text(a);
}

class Deliver : public test::TempHomeTest {
 protected:
  fs::path kivery = kivery::kivery_dir();

  // A registry row with any address text and process id.
  void put_row(const std::string& id, const std::string& address, std::uint32_t pid) {
    auto db = registry::open_registry(kivery);
    ASSERT_TRUE(db.ok()) << db.error().message;
    auto st = db->prepare(
        "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_text(1, id).ok());
    ASSERT_TRUE(st->bind_text(2, address).ok());
    ASSERT_TRUE(st->bind_int64(3, pid).ok());
    ASSERT_TRUE(st->bind_text(4, "now").ok());
    ASSERT_TRUE(st->run().ok());
  }

  std::vector<spool::SpoolEntry> spooled(const std::string& id) {
    auto rows = spool::peek_all(id, kivery);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<spool::SpoolEntry>{};
  }
};

TEST_F(Deliver, FrameReachesTheListener) {
  const struct {
    const char* name;
    std::string from;
    std::string body;
  } cases[] = {
      {"sender", "agent-a", "hi"},
      {"no sender", "", "hi"},
      {"empty everything", "", ""},
      {"non-ASCII counts bytes", "s", "caf\xC3\xA9 \xE2\x9C\x96"},
      // Far more than a socket buffer: the writes must continue partial sends.
      {"large", "big", std::string(3 * 1024 * 1024, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    ASSERT_TRUE(registry::register_agent("bob", server.addr(), kivery).ok());
    auto got = server.receive_one();

    EXPECT_EQ(deliver_body_outcome("bob", c.from, c.body), Outcome::Delivered);

    const std::string text = message_text(c.from, c.body);
    const std::string received = got.get();
    EXPECT_EQ(received.size(), 4 + text.size());
    EXPECT_TRUE(received == be32(static_cast<std::uint32_t>(text.size())) + text);
    EXPECT_FALSE(fs::exists(kivery / "bob" / "spool.db"));
    EXPECT_FALSE(fs::exists(kivery / "bob" / ".has-messages"));
  }
  // The exact bytes of the two basic frames.
  LoopbackServer server;
  ASSERT_TRUE(registry::register_agent("bob", server.addr(), kivery).ok());
  auto got = server.receive_one();
  deliver_body("bob", "agent-a", "hi");
  EXPECT_EQ(got.get(), std::string("\0\0\0\x18__REPLY_TO__:agent-a\nhi\n", 28));
  auto got2 = server.receive_one();
  deliver_body("bob", "", "hi");
  EXPECT_EQ(got2.get(), std::string("\0\0\0\x03hi\n", 7));
  EXPECT_EQ(registry::lookup_address("bob", kivery), registry::socket_addr_text(server.addr()));
}

TEST_F(Deliver, ThroughARealListener) {
  auto bound = listener::Listener::bind_with_timeout("june", 200ms);
  ASSERT_TRUE(bound.ok()) << bound.error().message;
  auto received = test::receive_async(*bound);
  EXPECT_EQ(deliver_body_outcome("june", "agent-a", "caf\xC3\xA9"), Outcome::Delivered);
  EXPECT_EQ(received.get(), "__REPLY_TO__:agent-a\ncaf\xC3\xA9\n");
  EXPECT_FALSE(fs::exists(kivery / "june" / "spool.db"));
}

TEST_F(Deliver, FrameDroppedUnreadIsSpooled) {
  // The listener closes without reading (as it does for a peer it does not
  // trust): the connection is reset, and the message must not be lost.
  LoopbackServer server;
  ASSERT_TRUE(registry::register_agent("kim", server.addr(), kivery).ok());
  auto dropper = std::async(std::launch::async, [fd = server.fd()] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    pollfd q{c, POLLIN, 0};
    ::poll(&q, 1, 10000);  // the frame has arrived, unread
    ::close(c);
    return true;
  });
  EXPECT_EQ(deliver_body_outcome("kim", "x", "keep me"), Outcome::Spooled);
  EXPECT_TRUE(dropper.get());
  const auto rows = spooled("kim");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "keep me");
  EXPECT_TRUE(registry::lookup_address("kim", kivery).has_value());
}

TEST_F(Deliver, SilentListenerGetsTheMessageThroughTheSpool) {
  // A listener that does not take the frame within the wait (its loop stopped,
  // or stuck on its output) would drop it when it came back, because the
  // sender's end is gone by then: the message goes to the spool instead, and
  // the listener never hands it out as well.
  auto bound = listener::Listener::bind_with_timeout("lee", 200ms);
  ASSERT_TRUE(bound.ok()) << bound.error().message;
  listener::Listener& l = *bound;
  EXPECT_EQ(deliver_body_outcome("lee", "", "quiet"), Outcome::Spooled);
  const auto rows = spooled("lee");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "quiet");

  // The loop comes back: the first frame it hands out is the next message.
  auto next = std::async(std::launch::async, [] { return deliver_body_outcome("lee", "", "next"); });
  const auto deadline = listener::Clock::now() + 20s;
  std::optional<std::string> got;
  while (!got && listener::Clock::now() < deadline) got = l.blocking_until(deadline);
  EXPECT_EQ(got.value_or("<none>"), "next\n");
  EXPECT_EQ(next.get(), Outcome::Delivered);
}

TEST_F(Deliver, OversizedMessageGoesToTheSpool) {
  // No listener takes a frame above 16 MiB, so it is not sent at all.
  LoopbackServer server;
  ASSERT_TRUE(registry::register_agent("max", server.addr(), kivery).ok());
  auto got = server.receive_one();
  const std::string body(listener::kMaxFrameLen, 'b');  // plus the line feed: one too many
  EXPECT_EQ(deliver_body_outcome("max", "", body), Outcome::Spooled);
  EXPECT_EQ(got.get(), "");
  const auto rows = spooled("max");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body.size(), body.size());
}

TEST_F(Deliver, RowPointingAwayFromLoopbackIsNotFollowed) {
  put_row("nia", "10.255.255.1:9", dead_pid());
  EXPECT_EQ(deliver_body_outcome("nia", "", "m"), Outcome::Spooled);
  EXPECT_EQ(registry::lookup_address("nia", kivery), "10.255.255.1:9");
}

TEST_F(Deliver, NoRowSpoolsTheBareBody) {
  EXPECT_EQ(deliver_body_outcome("carol", "agent-a", "hello"), Outcome::Spooled);
  const auto rows = spooled("carol");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "agent-a");
  EXPECT_EQ(rows[0].body, "hello");
  EXPECT_TRUE(fs::exists(kivery / "carol" / ".has-messages"));
  EXPECT_EQ(registry::lookup_address("carol", kivery), std::nullopt);

  EXPECT_EQ(deliver_body_outcome("carol", "", ""), Outcome::Spooled);
  const auto again = spooled("carol");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].from_id, "");
  EXPECT_EQ(again[1].body, "");
}

TEST_F(Deliver, RefusedPortOfDeadProcessDropsTheRow) {
  put_row("dave", refusing_address(), dead_pid());

  EXPECT_EQ(deliver_body_outcome("dave", "x", "first"), Outcome::Spooled);
  EXPECT_EQ(registry::lookup_address("dave", kivery), std::nullopt);
  EXPECT_TRUE(fs::exists(kivery / "dave" / ".has-messages"));

  // The next delivery finds no row and spools at once.
  EXPECT_EQ(deliver_body_outcome("dave", "x", "second"), Outcome::Spooled);
  const auto rows = spooled("dave");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].body, "first");
  EXPECT_EQ(rows[1].body, "second");
}

TEST_F(Deliver, AStaleRowIsDroppedBeforeAnyFrameIsWritten) {
  // A row outlives a killed poll; its port may be anyone's by now. Only a
  // listener of our own user that the row's process holds gets the frame;
  // any other row is removed and the message spooled, without a connection
  // to whoever listens there now.
  test::Child other("/bin/sleep", {"600"});
  ASSERT_TRUE(test::wait_until([&] {
    return platform::process_name(static_cast<std::uint32_t>(other.pid())) == "sleep";
  }));
  const auto me = static_cast<std::uint32_t>(::getpid());
  const struct {
    const char* name;
    bool listening;  // our own listener at the row's address
    std::uint32_t pid;
  } cases[] = {
      {"the row's process is gone", true, dead_pid()},
      {"the row's process does not hold the listener", true, static_cast<std::uint32_t>(other.pid())},
      {"nothing listens at the address", false, me},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<LoopbackServer> server;
    std::string addr = refusing_address();
    if (c.listening) {
      server.emplace();
      addr = registry::socket_addr_text(server->addr());
    }
    put_row("erin", addr, c.pid);

    EXPECT_EQ(deliver_body_outcome("erin", "x", c.name), Outcome::Spooled);
    EXPECT_EQ(registry::lookup_address("erin", kivery), std::nullopt);
    if (server) {
      pollfd p{server->fd(), POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 0) << "a connection was made";
    }
    const auto rows = spooled("erin");
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().body, c.name);
  }
  EXPECT_EQ(spooled("erin").size(), std::size(cases));
}

TEST_F(Deliver, ListenerThatNeverAnswersIsGivenUpOn) {
  // A listener whose accept queue is full drops further connection attempts,
  // so the connection is never made: the time-out must end the attempt.
  LoopbackServer server;
  ::listen(server.fd(), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<const sockaddr*>(&server.addr()), sizeof(sockaddr_in));
    fillers.push_back(c);
  }
  const std::string addr = registry::socket_addr_text(server.addr());
  put_row("ivy", addr, static_cast<std::uint32_t>(::getpid()));

  auto outcome = std::async(std::launch::async, [] { return deliver_body_outcome("ivy", "", "m"); });
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready) << "delivery hangs";
  EXPECT_EQ(outcome.get(), Outcome::Spooled);
  EXPECT_EQ(registry::lookup_address("ivy", kivery), addr);
  EXPECT_EQ(spooled("ivy").size(), 1u);
  for (int c : fillers) ::close(c);
}

TEST_F(Deliver, UnusableAddressSpoolsWithoutTouchingTheRow) {
  // The recorded process is gone, but no connection was tried: the row stays.
  for (const char* addr : {"nonsense", "127.0.0.1", "127.0.0.1:99999", "[::1", "localhost:80", ""}) {
    SCOPED_TRACE(addr);
    put_row("fay", addr, dead_pid());
    EXPECT_EQ(deliver_body_outcome("fay", "", "m"), Outcome::Spooled);
    EXPECT_EQ(registry::lookup_address("fay", kivery), addr);
  }
  EXPECT_EQ(spooled("fay").size(), 6u);
}

TEST_F(Deliver, BracketedIpv6AddressIsUsed) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  put_row("gus", "[::1]:" + std::to_string(ntohs(a.sin6_port)), static_cast<std::uint32_t>(::getpid()));

  auto outcome = std::async(std::launch::async, [] { return deliver_body_outcome("gus", "", "v6"); });
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(c, 0);
  EXPECT_EQ(LoopbackServer::read_exactly(c, 7), std::string("\0\0\0\x03v6\n", 7));
  ::close(c);
  EXPECT_EQ(outcome.get(), Outcome::Delivered);
  ::close(fd);
}

TEST_F(Deliver, TargetsThatCannotNameAPerchAreRefused) {
  fs::remove_all(home.zem_home());
  for (const char* target : {"", ".", "..", "/", "a/b", "../evil", "\\", "a\\b", ":", "c:x"}) {
    EXPECT_EQ(deliver_body_outcome(target, "x", "body"), Outcome::Refused) << target;
    deliver_body(target, "x", "body");
  }
  // Not even the data home was created.
  EXPECT_FALSE(fs::exists(home.zem_home()));
  EXPECT_FALSE(fs::exists(home.root() / "evil"));
}

TEST_F(Deliver, SpoolFailureIsReportedOnlyThroughTheOutcome) {
  // A plain file where the perch directory should be: the spool cannot open.
  test::write_file(kivery / "hal", "in the way");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(deliver_body_outcome("hal", "x", "lost"), Outcome::Failed);
  deliver_body("hal", "x", "lost");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(test::read_file(kivery / "hal"), "in the way");
}

TEST_F(Deliver, OutcomeNames) {
  EXPECT_EQ(outcome_name(Outcome::Delivered), "delivered");
  EXPECT_EQ(outcome_name(Outcome::Spooled), "spooled");
  EXPECT_EQ(outcome_name(Outcome::Refused), "refused");
  EXPECT_EQ(outcome_name(Outcome::Failed), "failed");
}

class PerchChecks : public test::TempHomeTest {
 protected:
  fs::path kivery = kivery::kivery_dir();

  void record(const std::string& id, PidValue pid, std::optional<std::uint32_t> parent) {
    InfoJson rec = InfoJson::make(id, "listen", 1, "s", PerchState::Live, parent, std::nullopt);
    rec.pid = std::move(pid);
    test::write_file(kivery / id / "info.json", rec.serialize());
  }
  void ready(const std::string& id) { test::write_file(kivery / id / "ready", ""); }
};

TEST_F(PerchChecks, PerchExistsLooksOnlyAtInfoJson) {
  ready("only-ready");
  EXPECT_FALSE(perch_exists("only-ready"));
  test::write_file(kivery / "garbage" / "info.json", "not json");
  EXPECT_TRUE(perch_exists("garbage"));
  fs::create_directories(kivery / "dir-record" / "info.json");
  EXPECT_TRUE(perch_exists("dir-record"));
  EXPECT_FALSE(perch_exists("nobody"));
  // An id that would leave the kivery directory is no perch.
  test::write_file(home.zem_home() / "info.json", "{}");
  EXPECT_FALSE(perch_exists(".."));
  EXPECT_FALSE(perch_exists(""));
}

TEST_F(PerchChecks, PerchAliveTable) {
  const auto me = static_cast<std::uint32_t>(::getpid());
  const auto gone = dead_pid();
  const auto gone_too = dead_pid();
  const struct {
    const char* id;
    bool has_ready;
    std::optional<PidValue> pid;  // none: no info.json
    std::optional<std::uint32_t> parent;
    bool alive;
  } cases[] = {
      {"no-ready-live-pid", false, PidValue::number(me), std::nullopt, false},
      {"no-ready-busy", false, PidValue::text("BUSY"), std::nullopt, false},
      {"busy", true, PidValue::text("BUSY"), std::nullopt, true},
      {"no-record", true, std::nullopt, std::nullopt, true},
      {"live-pid", true, PidValue::number(me), std::nullopt, true},
      {"dead-pid", true, PidValue::number(gone), std::nullopt, false},
      {"dead-pid-live-parent", true, PidValue::number(gone), me, true},
      {"dead-pid-dead-parent", true, PidValue::number(gone), gone_too, false},
      {"pid-zero", true, PidValue::number(0), std::nullopt, false},
  };
  for (const auto& c : cases) {
    if (c.pid) record(c.id, *c.pid, c.parent);
    if (c.has_ready) ready(c.id);
    EXPECT_EQ(perch_alive(c.id), c.alive) << c.id;
  }
  test::write_file(kivery / "broken" / "info.json", "{");
  ready("broken");
  EXPECT_TRUE(perch_alive("broken"));
  EXPECT_FALSE(perch_alive("a/b"));
  EXPECT_FALSE(perch_alive(""));
}

}  // namespace
}  // namespace kiv::send
