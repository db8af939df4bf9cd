#include "common/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/platform/sock_diag.hpp"
#include "common/registry.hpp"
#include "common/types.hpp"
#include "support/child.hpp"
#include "support/temp_home.hpp"

namespace kiv::listener {
namespace {

using namespace std::chrono_literals;
using test::TempHomeTest;

std::string be32(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Writes raw bytes on a blocking socket; true when all were written.
bool send_raw(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t k = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (k <= 0) return false;
    done += static_cast<std::size_t>(k);
  }
  return true;
}

// A connected pair of loopback TCP sockets (client, server side).
struct TcpPair {
  platform::SocketFd client, server;
};

// A socket bound to 127.0.0.1 on a port the system chose, listening when
// `listen` is set; `addr` receives the bound address.
platform::SocketFd bound_loopback(sockaddr_in& addr, bool listen) {
  platform::SocketFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  if (listen) {
    EXPECT_EQ(::listen(s.get(), 4), 0);
  }
  EXPECT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return s;
}

TcpPair tcp_pair() {
  sockaddr_in a{};
  platform::SocketFd l = bound_loopback(a, true);
  auto c = connect_loopback(a);
  EXPECT_TRUE(c.ok());
  platform::SocketFd s(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(c.value()), std::move(s)};
}

class ListenerTest : public TempHomeTest {
 protected:
  Listener bind(const std::string& id = "p", std::chrono::milliseconds t = 500ms) {
    auto l = Listener::bind_with_timeout(id, t);
    if (!l) throw std::runtime_error(l.error().message);
    return std::move(l.value());
  }
  // Keeps calling blocking_until until a frame arrives or the deadline.
  static std::optional<std::string> receive(Listener& l, std::chrono::seconds within = 20s) {
    auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      if (auto text = l.blocking_until(deadline)) return text;
    }
    return std::nullopt;
  }
  // Connects to the listener and runs `send` on the socket in a thread.
  template <typename F>
  static std::future<Receipt> sender(const Listener& l, F send) {
    sockaddr_in addr = l.local_addr();
    return std::async(std::launch::async, [addr, send]() {
      auto c = connect_loopback(addr);
      if (!c) return Receipt::Unconfirmed;
      return send(c->get());
    });
  }
  static std::future<Receipt> send_text(const Listener& l, std::string text) {
    return sender(l, [text](int fd) {
      auto r = send_frame(fd, text, 20s);
      return r ? r.value() : Receipt::Unconfirmed;
    });
  }
};

TEST_F(ListenerTest, BindRegistersAndLeavesThePerchAlone) {
  Listener l = bind("p", 1234ms);
  EXPECT_EQ(l.timeout_ms(), std::optional<std::uint32_t>(1234));
  EXPECT_EQ(l.registry_dir(), kivery::kivery_dir());
  EXPECT_EQ(l.info_path(), kivery::info_path("p"));
  auto addr = registry::lookup_address("p", kivery::kivery_dir());
  ASSERT_TRUE(addr);
  EXPECT_EQ(*addr, "127.0.0.1:" + std::to_string(ntohs(l.local_addr().sin_port)));
  EXPECT_EQ(registry::lookup_pid("p", kivery::kivery_dir()), std::optional<std::uint32_t>(getpid()));
  EXPECT_FALSE(fs::exists(kivery::perch_dir("p")));
}

TEST_F(ListenerTest, BindFailures) {
  EXPECT_FALSE(Listener::bind_with_timeout("../x", 500ms).ok());
  test::write_file(kivery::kivery_dir() / ".registry", std::string(300, 'x'));
  auto l = Listener::bind_with_timeout("p", 500ms);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message.rfind("Failed to register address: ", 0), 0u) << l.error().message;
}

TEST_F(ListenerTest, ReceivesFramesByteForByte) {
  Listener l = bind();
  for (std::string text : {std::string("__REPLY_TO__:a\nhello\n"), std::string(""),
                           std::string("ünïcode ✓\r\n\n")}) {
    auto receipt = send_text(l, text);
    auto got = receive(l);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, text);
    EXPECT_EQ(receipt.get(), Receipt::Taken);
  }
}

TEST_F(ListenerTest, BusyListenerStillTakesWaitingSenders) {
  // Senders queue up while the receive loop is busy elsewhere; each keeps its
  // end open until its frame is taken, so each passes the owner check.
  Listener l = bind();
  std::vector<std::future<Receipt>> senders;
  for (int i = 0; i < 5; ++i) senders.push_back(send_text(l, "m" + std::to_string(i)));
  std::this_thread::sleep_for(300ms);  // stands for the loop's own work between calls
  std::multiset<std::string> got;
  for (int i = 0; i < 5; ++i) {
    auto text = receive(l);
    ASSERT_TRUE(text);
    got.insert(*text);
  }
  EXPECT_EQ(got, (std::multiset<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  for (auto& s : senders) EXPECT_EQ(s.get(), Receipt::Taken);
}

TEST_F(ListenerTest, LargestFrameIsAcceptedOneMoreIsRefusedUnread) {
  Listener l = bind();
  std::string big(kMaxFrameLen, 'a');
  big.back() = '\n';
  auto receipt = send_text(l, big);
  auto got = receive(l);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), static_cast<std::size_t>(kMaxFrameLen));
  EXPECT_EQ(receipt.get(), Receipt::Taken);

  // Length 16777217 with some payload behind it: the payload stays unread,
  // so closing the connection resets it and the sender learns of it.
  auto refused = sender(l, [](int fd) {
    send_raw(fd, be32(kMaxFrameLen + 1) + std::string(1000, 'b'));
    return await_receipt(fd, 20s);
  });
  auto start = Clock::now();
  EXPECT_FALSE(l.blocking_until(start + 20s));
  EXPECT_EQ(refused.get(), Receipt::Refused);
  EXPECT_FALSE(write_frame(-1, std::string(kMaxFrameLen + 1, 'x')).ok());
}

TEST_F(ListenerTest, BrokenFramesYieldNone) {
  Listener l = bind();
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"closed after two length bytes", be32(5).substr(0, 2)},
      {"closed inside the payload", be32(5) + "abc"},
      {"invalid utf-8", be32(2) + "\xC3\x28"},
  };
  for (const auto& c : cases) {
    auto done = sender(l, [bytes = c.bytes](int fd) {
      send_raw(fd, bytes);
      ::shutdown(fd, SHUT_WR);
      return await_receipt(fd, 20s);
    });
    auto deadline = Clock::now() + 20s;
    std::optional<std::string> got;
    // Returns none for the broken frame; keep calling until the sender ends.
    while (done.wait_for(0s) != std::future_status::ready && Clock::now() < deadline) {
      got = l.blocking_until(deadline);
      EXPECT_FALSE(got) << c.name;
    }
    EXPECT_EQ(done.get(), Receipt::Refused) << c.name;
  }
  // The listener still serves the next sender.
  auto ok = send_text(l, "after");
  EXPECT_EQ(receive(l).value_or(""), "after");
  EXPECT_EQ(ok.get(), Receipt::Taken);
}

TEST_F(ListenerTest, StalledSenderIsDroppedAfterTheFrameTimeLimit) {
  Listener l = bind("p", 50ms);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto stalled = sender(l, [released](int fd) {
    send_raw(fd, be32(10) + "abc");
    released.wait();
    return await_receipt(fd, 20s);
  });
  auto start = Clock::now();
  std::optional<std::string> got;
  while (!got && Clock::now() - start < 20s) {
    got = l.blocking_until(start + 20s);
    if (!got && Clock::now() - start >= kFrameTimeLimit) break;
  }
  auto elapsed = Clock::now() - start;
  EXPECT_FALSE(got);
  EXPECT_GE(elapsed, kFrameTimeLimit - 100ms);
  EXPECT_LT(elapsed, 15s);
  release.set_value();
  EXPECT_EQ(stalled.get(), Receipt::Refused);

  auto next = send_text(l, "next");
  EXPECT_EQ(receive(l).value_or(""), "next");
  EXPECT_EQ(next.get(), Receipt::Taken);
}

TEST_F(ListenerTest, OneWaitIsBoundedByTimeoutAndDeadline) {
  {
    // Deadline already passed: returns at once although the time-out is long.
    Listener l = bind("a", 60s);
    auto start = Clock::now();
    EXPECT_FALSE(l.blocking_until(start - 1s));
    EXPECT_LT(Clock::now() - start, 30s);
  }
  {
    // Deadline nearer than the time-out: the deadline ends the wait.
    Listener l = bind("b", 60s);
    auto start = Clock::now();
    EXPECT_FALSE(l.blocking_until(start + 100ms));
    auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 90ms);
    EXPECT_LT(elapsed, 30s);
  }
  {
    // Time-out nearer than the deadline: the time-out ends the wait.
    Listener l = bind("c", 150ms);
    auto start = Clock::now();
    EXPECT_FALSE(l.blocking_until(start + 60s));
    auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 140ms);
    EXPECT_LT(elapsed, 30s);
  }
}

TEST_F(ListenerTest, EndRemovesRowAndMarksRecordBusy) {
  fs::create_directories(kivery::perch_dir("p"));
  InfoJson rec = InfoJson::make("p", "listen", 4242, "sess", PerchState::Listener, 99, "/w");
  std::string json = rec.serialize();
  json.insert(json.size() - 1, ",\"extra\":true");
  test::write_file(kivery::info_path("p"), json);
  {
    Listener l = bind("p");
    ASSERT_TRUE(registry::lookup_address("p", kivery::kivery_dir()));
  }
  EXPECT_FALSE(registry::lookup_address("p", kivery::kivery_dir()));
  InfoJson expected = rec;
  expected.pid = PidValue::text("BUSY");
  EXPECT_EQ(test::read_file(kivery::info_path("p")), expected.serialize());
}

TEST_F(ListenerTest, EndLeavesTheRowOfAListenerThatRegisteredSince) {
  // Another listener of the perch took the row (another address, or another
  // process at this one's address): it is that listener's, and stays.
  const auto me = static_cast<std::uint32_t>(::getpid());
  const struct {
    const char* taken_by;
    bool same_address;
    std::uint32_t pid;
  } cases[] = {{"another address", false, me}, {"another process", true, me + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taken_by);
    std::string address;
    {
      Listener l = bind("p");
      sockaddr_in other = l.local_addr();
      if (!c.same_address) other.sin_port = htons(static_cast<std::uint16_t>(ntohs(other.sin_port) ^ 1));
      ASSERT_TRUE(registry::register_agent("p", other, kivery::kivery_dir()).ok());
      address = registry::socket_addr_text(other);
      auto db = registry::open_registry(kivery::kivery_dir());
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(db->exec(("UPDATE agents SET pid = " + std::to_string(c.pid)).c_str()).ok());
    }
    const auto row = registry::lookup_listener("p", kivery::kivery_dir());
    ASSERT_TRUE(row.has_value()) << "the other listener's row was removed";
    EXPECT_EQ(row->address, address);
    EXPECT_EQ(row->pid, c.pid);
    ASSERT_TRUE(registry::remove_agent("p", kivery::kivery_dir()).ok());
  }
}

TEST_F(ListenerTest, EndWithoutRecordWritesNoFile) {
  {
    Listener l = bind("p");
  }
  EXPECT_FALSE(registry::lookup_address("p", kivery::kivery_dir()));
  EXPECT_FALSE(fs::exists(kivery::perch_dir("p")));

  fs::create_directories(kivery::perch_dir("q"));
  test::write_file(kivery::info_path("q"), "{broken");
  {
    Listener l = bind("q");
  }
  EXPECT_FALSE(registry::lookup_address("q", kivery::kivery_dir()));
  EXPECT_EQ(test::read_file(kivery::info_path("q")), "{broken");
}

TEST_F(ListenerTest, DisarmedEndKeepsStateAndFreesThePort) {
  fs::create_directories(kivery::perch_dir("p"));
  std::string json = InfoJson::make("p", "listen", 4242, "s", PerchState::Live, {}, {}).serialize();
  test::write_file(kivery::info_path("p"), json);
  sockaddr_in addr{};
  {
    Listener l = bind("p");
    addr = l.local_addr();
    l.disarm();
    Listener moved(std::move(l));  // the moved-from listener ends without effect
    EXPECT_TRUE(moved.disarmed());
  }
  EXPECT_TRUE(registry::lookup_address("p", kivery::kivery_dir()));
  EXPECT_EQ(test::read_file(kivery::info_path("p")), json);
  EXPECT_FALSE(connect_loopback(addr, 2s).ok());
}

TEST_F(ListenerTest, AFrameNobodyTookInTimeIsNeverTakenLater) {
  // The receive loop is away while a sender waits for its receipt; the
  // sender gives up and stores the message elsewhere. When the loop comes
  // back, that frame must not be handed out as well.
  Listener l = bind();
  {
    auto c = connect_loopback(l.local_addr());
    ASSERT_TRUE(c.ok());
    auto r = send_frame(c->get(), "late\n", 200ms);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, Receipt::Unconfirmed);
  }
  auto next = send_text(l, "next\n");
  EXPECT_EQ(receive(l).value_or("<none>"), "next\n");
  EXPECT_EQ(next.get(), Receipt::Taken);
}

TEST_F(ListenerTest, SenderLearnsOfAListenerThatWentAway) {
  auto l = std::make_unique<Listener>(bind("p"));
  auto c = connect_loopback(l->local_addr());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(write_frame(c->get(), "never read").ok());
  l.reset();  // ends with the connection still in its queue
  EXPECT_EQ(await_receipt(c->get(), 20s), Receipt::Refused);
}

TEST(ReadFrame, ErrorKinds) {
  struct Case {
    std::string name, bytes;
    bool close;
    IoErrorKind kind;
    std::string message;
  } cases[] = {
      {"eof in length", be32(1).substr(0, 2), true, IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"eof in payload", be32(4) + "ab", true, IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"too large", be32(16777217), false, IoErrorKind::InvalidData,
       "Message too large: 16777217 bytes"},
      {"largest length field", be32(0xFFFFFFFF), false, IoErrorKind::InvalidData,
       "Message too large: 4294967295 bytes"},
      {"bad utf-8", be32(3) + "a\xFF" "b", false, IoErrorKind::InvalidData,
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"silent sender", be32(4) + "ab", false, IoErrorKind::TimedOut, ""},
  };
  for (const auto& c : cases) {
    TcpPair p = tcp_pair();
    ASSERT_TRUE(send_raw(p.client.get(), c.bytes));
    if (c.close) p.client.reset();
    FrameResult r = read_frame(p.server.get(), 200ms);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
  }
}

// The peak resident memory of this process in KiB, and its reset to the
// present size (false when the kernel offers none).
std::optional<long> peak_rss_kib() {
  const std::string status = test::read_file("/proc/self/status");
  const auto at = status.find("VmHWM:");
  if (at == std::string::npos) return std::nullopt;
  return std::stol(status.substr(at + 6));
}
bool reset_peak_rss() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

TEST(ReadFrame, ADeclaredLengthAloneTakesNoMemory) {
  // The largest length, then a few bytes and the end: nothing near 16 MiB
  // may be held (let alone filled) for bytes that never come.
  TcpPair p = tcp_pair();
  ASSERT_TRUE(send_raw(p.client.get(), be32(16777216) + "only these"));
  p.client.reset();
  if (!reset_peak_rss() || !peak_rss_kib()) GTEST_SKIP() << "no peak memory figure to reset";
  const long before = *peak_rss_kib();
  FrameResult r = read_frame(p.server.get(), 2s);
  const long after = *peak_rss_kib();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
  EXPECT_LT(after - before, 4096) << "peak memory grew by " << (after - before) << " KiB";

  // A frame that does come whole is taken whole, across many chunks.
  TcpPair q = tcp_pair();
  std::string big(3 * 1024 * 1024 + 7, 'b');
  big[12345] = 'x';
  std::thread writer([&] { EXPECT_TRUE(write_frame(q.client.get(), big).ok()); });
  FrameResult whole = read_frame(q.server.get(), 20s);
  writer.join();
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole.text(), big);
}

TEST(ReadFrame, ReadsExactlyOneFrame) {
  TcpPair p = tcp_pair();
  ASSERT_TRUE(write_frame(p.client.get(), "one\n").ok());
  ASSERT_TRUE(send_raw(p.client.get(), "trailing bytes"));
  FrameResult r = read_frame(p.server.get());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.text(), "one\n");
  char rest[64];
  EXPECT_EQ(::recv(p.server.get(), rest, sizeof rest, MSG_DONTWAIT), 14);
}

TEST(ConnectLoopback, RefusesOtherAddressesAndClosedPorts) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  inet_pton(AF_INET, "10.1.2.3", &remote.sin_addr);
  EXPECT_FALSE(connect_loopback(remote, 100ms).ok());

  // A port that was bound and released: nobody listens there.
  sockaddr_in a{};
  platform::SocketFd s = bound_loopback(a, false);
  s.reset();
  EXPECT_FALSE(connect_loopback(a, 2s).ok());
}

TEST(SockDiag, OwnerOfARealLoopbackConnection) {
  TcpPair p = tcp_pair();
  auto owner = platform::tcp4_peer_owner(p.server.get());
  ASSERT_TRUE(owner.ok()) << owner.error().message;
  ASSERT_TRUE(owner->has_value());
  EXPECT_EQ(**owner, ::geteuid());
  EXPECT_TRUE(platform::peer_is_same_user(p.server.get()));
  // Seen from the client, the far end is the accepted socket: ours as well.
  EXPECT_TRUE(platform::peer_is_same_user(p.client.get()));
}

TEST(SockDiag, ATimeWaitRemnantHasNoOwner) {
  TcpPair p = tcp_pair();
  sockaddr_in client{}, server{};
  socklen_t len = sizeof client;
  ASSERT_EQ(::getsockname(p.client.get(), reinterpret_cast<sockaddr*>(&client), &len), 0);
  len = sizeof server;
  ASSERT_EQ(::getsockname(p.server.get(), reinterpret_cast<sockaddr*>(&server), &len), 0);
  // The client closes first, so its end lingers in TIME-WAIT once both are closed.
  p.client.reset();
  char c;
  ASSERT_EQ(::recv(p.server.get(), &c, 1, 0), 0);
  p.server.reset();
  auto deadline = Clock::now() + 10s;
  std::optional<uid_t> owner = 0;
  while (Clock::now() < deadline) {
    auto r = platform::tcp4_socket_owner(client, server);
    ASSERT_TRUE(r.ok()) << r.error().message;
    owner = *r;
    if (!owner) break;
    std::this_thread::sleep_for(10ms);  // waiting on the kernel's state change
  }
  EXPECT_FALSE(owner);
}

// Runs as root only: a child that becomes another user connects.
TEST_F(ListenerTest, ForeignUserIsClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  Listener l = bind("p");
  sockaddr_in addr = l.local_addr();
  int result[2];
  ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
    // Refused on the wire: the reset may meet the connect, the write or the wait.
    char r = 'R';
    auto c = connect_loopback(addr);
    if (c) {
      auto receipt = send_frame(c->get(), "__REPLY_TO__:intruder\nhi\n", 20s);
      if (receipt && *receipt != Receipt::Refused) r = *receipt == Receipt::Taken ? 'T' : 'U';
    }
    (void)!::write(result[1], &r, 1);
    _exit(0);
  }
  ::close(result[1]);
  // While the child holds its connection open, the kernel names its owner.
  auto deadline = Clock::now() + 20s;
  std::optional<std::string> got;
  pollfd pfd{result[0], POLLIN, 0};
  while (Clock::now() < deadline && ::poll(&pfd, 1, 0) == 0) {
    got = l.blocking_until(deadline);
    if (got) break;
  }
  EXPECT_FALSE(got);
  char r = 0;
  EXPECT_EQ(::read(result[0], &r, 1), 1);
  EXPECT_EQ(r, 'R');
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ::close(result[0]);

  // The lookup itself reports the other user's uid.
  int hold[2];
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  sockaddr_in a{};
  platform::SocketFd ls = bound_loopback(a, true);
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(hold[1]);
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
    auto c = connect_loopback(a);
    if (!c) _exit(4);
    char x;
    (void)!::read(hold[0], &x, 1);  // keep the connection until the parent is done
    _exit(0);
  }
  ::close(hold[0]);
  platform::SocketFd conn(::accept4(ls.get(), nullptr, nullptr, SOCK_CLOEXEC));
  auto owner = platform::tcp4_peer_owner(conn.get());
  ::close(hold[1]);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(owner.ok()) << owner.error().message;
  ASSERT_TRUE(owner->has_value());
  EXPECT_EQ(**owner, kNobody);
}

// ---- the receipt follows the receiver's hand-on ----------------------------

TEST_F(ListenerTest, TheReceiptWaitsForTheReceiversWord) {
  // Taken only once the receiver says the text was handed on; a refusal, or
  // a Delivery dropped without a word, resets the connection.
  const struct {
    const char* name;
    void (*end)(std::optional<Delivery>&);
    Receipt receipt;
  } cases[] = {
      {"acknowledged", [](std::optional<Delivery>& d) { d->acknowledge(); }, Receipt::Taken},
      {"refused", [](std::optional<Delivery>& d) { d->refuse(); }, Receipt::Refused},
      {"dropped unacknowledged", [](std::optional<Delivery>& d) { d.reset(); }, Receipt::Refused},
  };
  Listener l = bind();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto receipt = send_text(l, std::string(c.name) + "\n");
    std::optional<Delivery> d;
    const auto deadline = Clock::now() + 20s;
    while (!d && Clock::now() < deadline) d = l.receive_until(deadline);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->text(), std::string(c.name) + "\n");
    // Holding the frame gives no receipt yet.
    EXPECT_EQ(receipt.wait_for(0s), std::future_status::timeout);
    c.end(d);
    EXPECT_EQ(receipt.get(), c.receipt);
  }
}

TEST_F(ListenerTest, AFrameIsAnsweredOnlyWithinItsSendersWait) {
  // The sender's wait runs from the moment its frame arrived, however long
  // the frame then lay unaccepted; a sender that gave up waits no more.
  Listener l = bind();
  auto c = connect_loopback(l.local_addr());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(write_frame(c->get(), "lay\n").ok());
  const auto written = Clock::now();
  // Not accepted for a while (the receiver is busy elsewhere).
  std::this_thread::sleep_for(300ms);
  std::optional<Delivery> d;
  const auto deadline = Clock::now() + 20s;
  while (!d && Clock::now() < deadline) d = l.receive_until(deadline);
  ASSERT_TRUE(d);
  EXPECT_LE(d->answer_by(), written + kReceiptTimeout - kReceiptMargin);
  EXPECT_GT(d->answer_by(), written + kReceiptTimeout - kReceiptMargin - 200ms);
  EXPECT_TRUE(d->sender_waits());
  // The sender gives up: it resets its end, as send_frame() does after its wait.
  linger lg{1, 0};
  ::setsockopt(c->get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  c->reset();
  EXPECT_TRUE(test::wait_until([&] { return !d->sender_waits(); }));
}

TEST_F(ListenerTest, AReceiverThatDiesHoldingAFrameGivesNoReceipt) {
  // The kernel closes a killed receiver's sockets; the sender must hear a
  // reset, not the orderly close that means "taken".
  int took[2];
  ASSERT_EQ(pipe2(took, O_CLOEXEC), 0);
  Listener l = bind("p");
  const sockaddr_in addr = l.local_addr();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(took[0]);
    std::optional<Delivery> d;
    const auto deadline = Clock::now() + 20s;
    while (!d && Clock::now() < deadline) d = l.receive_until(deadline);
    (void)!::write(took[1], d ? "y" : "n", 1);
    for (;;) ::pause();  // killed by the parent, the frame still held
  }
  ::close(took[1]);
  l.disarm();  // the child's copy is the one in use
  auto c = connect_loopback(addr);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(write_frame(c->get(), "held\n").ok());
  char word = 0;
  EXPECT_EQ(::read(took[0], &word, 1), 1);
  ::close(took[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(word, 'y');
  EXPECT_EQ(await_receipt(c->get(), 20s), Receipt::Refused);
}

TEST(ReadFrame, ATricklingSenderIsCutAtTheFrameTimeLimit) {
  // Every byte comes well within the limit of the one before, but the whole
  // frame would take several times the limit.
  TcpPair p = tcp_pair();
  std::atomic<bool> done{false};
  const std::string frame = be32(30) + std::string(30, 't');
  std::thread trickle([&] {
    for (char b : frame) {
      if (done) return;
      if (!send_raw(p.client.get(), std::string(1, b))) return;
      std::this_thread::sleep_for(100ms);  // the trickle itself
    }
  });
  FrameResult r = read_frame(p.server.get(), 500ms);
  done = true;
  trickle.join();
  ASSERT_FALSE(r.ok()) << r.text();
  EXPECT_EQ(r.error().kind, IoErrorKind::TimedOut);
}

// ---- the sender's check of a registered listener ---------------------------

// Another process of ours (sleep, so that it holds none of our sockets,
// which are close-on-exec); killed and reaped at the end.
struct Sleeper {
  pid_t pid = ::fork();
  Sleeper() {
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until the exec, the child still holds copies of our descriptors.
    const auto deadline = Clock::now() + 20s;
    while (platform::process_name(static_cast<std::uint32_t>(pid)) != "sleep" &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ~Sleeper() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

std::uint64_t inode_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

TEST(SockDiag, TheListenerAtAnAddressWithItsOwnerAndInode) {
  sockaddr_in a{};
  platform::SocketFd ls = bound_loopback(a, true);
  auto found = platform::tcp_listener_at(reinterpret_cast<const sockaddr*>(&a));
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->owner, ::geteuid());
  EXPECT_EQ((*found)->inode, inode_of(ls.get()));

  // A connection to it is no listener: the lookup still finds the listener.
  auto c = connect_loopback(a);
  ASSERT_TRUE(c.ok());
  auto again = platform::tcp_listener_at(reinterpret_cast<const sockaddr*>(&a));
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ((*again)->inode, inode_of(ls.get()));

  // Bound but not listening, then released: nothing listens.
  sockaddr_in b{};
  platform::SocketFd bs = bound_loopback(b, false);
  auto none = platform::tcp_listener_at(reinterpret_cast<const sockaddr*>(&b));
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_FALSE(none->has_value());
  bs.reset();
  none = platform::tcp_listener_at(reinterpret_cast<const sockaddr*>(&b));
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_FALSE(none->has_value());
}

TEST(SockDiag, WhichProcessHoldsASocket) {
  sockaddr_in a{};
  platform::SocketFd ls = bound_loopback(a, true);
  const std::uint64_t inode = inode_of(ls.get());
  Sleeper other;
  ASSERT_GT(other.pid, 0);
  platform::SocketFd unrelated(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto me = static_cast<std::uint32_t>(::getpid());
  EXPECT_TRUE(platform::process_holds_socket(me, inode));
  EXPECT_FALSE(platform::process_holds_socket(static_cast<std::uint32_t>(other.pid), inode));
  // The inode of another socket, or a number only close to it, is not this one.
  EXPECT_FALSE(platform::process_holds_socket(me, inode * 10 + 1));
  EXPECT_TRUE(platform::process_holds_socket(me, inode_of(unrelated.get())));
  EXPECT_FALSE(platform::process_holds_socket(0, inode));
  EXPECT_FALSE(platform::process_holds_socket(me, 0));
}

TEST(JudgeListener, OnlyOurOwnSocketHeldByTheRowsProcessPasses) {
  using Found = Result<std::optional<platform::ListeningSocket>>;
  constexpr uid_t kMe = 1000;
  constexpr std::uint32_t kRowPid = 4242;
  constexpr std::uint64_t kInode = 777;
  // The seam's idea of /proc: only the row's process holds socket 777.
  static bool (*const holds)(std::uint32_t, std::uint64_t) = [](std::uint32_t pid,
                                                                std::uint64_t inode) {
    return pid == kRowPid && inode == kInode;
  };
  const struct {
    const char* name;
    Found found;
    std::uint32_t pid;
    ListenerCheck want;
  } cases[] = {
      {"ours, held by the row's process", Found(std::optional(platform::ListeningSocket{kMe, kInode})),
       kRowPid, ListenerCheck::Ours},
      {"another user's port", Found(std::optional(platform::ListeningSocket{kMe + 1, kInode})), kRowPid,
       ListenerCheck::Dead},
      {"root's port", Found(std::optional(platform::ListeningSocket{0, kInode})), kRowPid,
       ListenerCheck::Dead},
      {"ours, held by another process", Found(std::optional(platform::ListeningSocket{kMe, kInode})),
       kRowPid + 1, ListenerCheck::Dead},
      {"ours, another socket", Found(std::optional(platform::ListeningSocket{kMe, kInode + 1})),
       kRowPid, ListenerCheck::Dead},
      {"nothing listens", Found(std::optional<platform::ListeningSocket>()), kRowPid,
       ListenerCheck::Dead},
      {"kernel not asked", Found(Error{"netlink socket: Permission denied"}), kRowPid,
       ListenerCheck::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_listener(c.found, kMe, c.pid, holds), c.want) << c.name;
  }
}

TEST_F(ListenerTest, CheckOfARealListener) {
  Listener l = bind("p");
  const auto* addr = reinterpret_cast<const sockaddr*>(&l.local_addr());
  Sleeper other;
  ASSERT_GT(other.pid, 0);
  EXPECT_EQ(check_listener(addr, static_cast<std::uint32_t>(::getpid())), ListenerCheck::Ours);
  EXPECT_EQ(check_listener(addr, static_cast<std::uint32_t>(other.pid)), ListenerCheck::Dead);
  const sockaddr_in gone = l.local_addr();
  { Listener ended = std::move(l); }
  EXPECT_EQ(check_listener(reinterpret_cast<const sockaddr*>(&gone),
                           static_cast<std::uint32_t>(::getpid())),
            ListenerCheck::Dead);
}

// Runs as root only: a listener of another user is a stranger's, even when
// the row names the process that holds it.
TEST(SockDiag, AnotherUsersListenerIsNotOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
    sockaddr_in a{};
    platform::SocketFd ls = bound_loopback(a, true);
    (void)!::write(ready[1], &a, sizeof a);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  sockaddr_in a{};
  const bool got = ::read(ready[0], &a, sizeof a) == static_cast<ssize_t>(sizeof a);
  ::close(ready[0]);
  auto found = platform::tcp_listener_at(reinterpret_cast<const sockaddr*>(&a));
  const auto verdict = check_listener(reinterpret_cast<const sockaddr*>(&a), static_cast<std::uint32_t>(pid));
  // The row's process does hold it: only the owner makes it a stranger's.
  const bool held = found.ok() && found->has_value() &&
                    platform::process_holds_socket(static_cast<std::uint32_t>(pid), (*found)->inode);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(got);
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->owner, kNobody);
  EXPECT_TRUE(held);
  EXPECT_EQ(verdict, ListenerCheck::Dead);
}

}  // namespace
}  // namespace kiv::listener
