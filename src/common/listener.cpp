#include "common/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "common/fileio.hpp"
#include "common/kivery.hpp"
#include "common/platform/sock_diag.hpp"
#include "common/registry.hpp"
#include "common/sqlite_db.hpp"
#include "common/types.hpp"

namespace kiv::listener {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

int clamp_ms(std::chrono::milliseconds ms) {
  if (ms.count() <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(ms.count(), INT_MAX));
}

// Waits for `events` on fd for at most `timeout`; retries interrupted waits
// with the time that is left. 1 ready, 0 timed out, -1 error (errno set).
int wait_for(int fd, short events, std::chrono::milliseconds timeout, short* revents = nullptr) {
  auto end = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd pfd{fd, events, 0};
    int r = ::poll(&pfd, 1, clamp_ms(left));
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && revents != nullptr) *revents = pfd.revents;
    return r;
  }
}

// Reads exactly n bytes into buf before `end`.
std::optional<IoError> read_exact(int fd, char* buf, std::size_t n, Clock::time_point end) {
  std::size_t got = 0;
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    int r = wait_for(fd, POLLIN, std::max(left, std::chrono::milliseconds(0)));
    if (r == 0) return IoError{IoErrorKind::TimedOut, "timed out waiting for frame data"};
    if (r < 0) return IoError{IoErrorKind::Other, errno_text(errno)};
    ssize_t k = ::read(fd, buf + got, n - got);
    if (k > 0) {
      got += static_cast<std::size_t>(k);
    } else if (k == 0) {
      return IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"};
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return IoError{IoErrorKind::Other, errno_text(errno)};
    }
  }
  return std::nullopt;
}

Status send_all(int fd, const char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t k = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
    if (k > 0) {
      done += static_cast<std::size_t>(k);
    } else if (k < 0 && errno == EINTR) {
      continue;
    } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for(fd, POLLOUT, std::chrono::milliseconds(INT_MAX)) < 0) {
        return Error{errno_text(errno)};
      }
    } else {
      return Error{k == 0 ? std::string("failed to write whole buffer") : errno_text(errno)};
    }
  }
  return {};
}

// Makes the close of `fd` a reset instead of an orderly close, so that a
// sender waiting in await_receipt() learns that its frame was not taken. The
// kernel's close at a process's death does the same.
void reset_on_close(int fd) {
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

// How long ago the last bytes of the frame on `conn` arrived: its sender's
// receipt wait began then, however long the connection lay unaccepted. The
// kernel counts in ticks, so a tick is added. Where it cannot be asked, the
// longest a frame may take to read stands in.
std::chrono::milliseconds frame_age(int conn) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(conn, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv) {
    return kFrameTimeLimit;
  }
  return std::chrono::milliseconds(info.tcpi_last_data_recv) + std::chrono::milliseconds(10);
}

// When the sender of a frame that arrived `age` before `now` stops waiting
// for its receipt, less kReceiptMargin.
Clock::time_point answer_deadline(Clock::time_point now, std::chrono::milliseconds age) {
  return now - age + kReceiptTimeout - kReceiptMargin;
}

bool is_loopback(const sockaddr_in& addr) {
  return addr.sin_family == AF_INET && (ntohl(addr.sin_addr.s_addr) >> 24) == 127;
}

}  // namespace

FrameResult read_frame(int fd, std::chrono::milliseconds time_limit) {
  // One limit for the whole frame: a sender that trickles its bytes must not
  // hold the receiving loop for longer than a quick one.
  const auto end = Clock::now() + time_limit;
  unsigned char head[4];
  if (auto err = read_exact(fd, reinterpret_cast<char*>(head), 4, end)) return *err;
  std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                    (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  if (n > kMaxFrameLen) {
    return IoError{IoErrorKind::InvalidData, "Message too large: " + std::to_string(n) + " bytes"};
  }
  // The buffer grows as the bytes come, at most doubling what has come: a
  // length alone, from a sender that never sends the rest, costs nothing.
  constexpr std::size_t kFirstChunk = 64 * 1024;
  std::string text;
  while (text.size() < n) {
    const std::size_t got = text.size();
    const std::size_t chunk = std::min<std::size_t>(n - got, std::max(kFirstChunk, got));
    text.resize(got + chunk);
    if (auto err = read_exact(fd, text.data() + got, chunk, end)) return *err;
  }
  std::string why;
  if (!sqlite::valid_utf8(text, &why)) return IoError{IoErrorKind::InvalidData, why};
  return text;
}

Status write_frame(int fd, std::string_view text) {
  if (text.size() > kMaxFrameLen) {
    return Error{"Message too large: " + std::to_string(text.size()) + " bytes"};
  }
  auto n = static_cast<std::uint32_t>(text.size());
  // One buffer, one send: a length header sent alone would wait for its
  // acknowledgement before the text may follow.
  std::string frame;
  frame.reserve(4 + text.size());
  frame += static_cast<char>(n >> 24);
  frame += static_cast<char>(n >> 16);
  frame += static_cast<char>(n >> 8);
  frame += static_cast<char>(n);
  frame += text;
  return send_all(fd, frame.data(), frame.size());
}

Result<platform::SocketFd> connect_loopback(const sockaddr_in& addr,
                                            std::chrono::milliseconds timeout) {
  if (!is_loopback(addr)) return Error{"not a loopback address"};
  platform::SocketFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return Error{errno_text(errno)};
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return Error{errno_text(errno)};
    int r = wait_for(sock.get(), POLLOUT, timeout);
    if (r == 0) return Error{"connection timed out"};
    if (r < 0) return Error{errno_text(errno)};
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      return Error{errno_text(errno)};
    }
    if (err != 0) return Error{errno_text(err)};
  }
  int flags = ::fcntl(sock.get(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Error{errno_text(errno)};
  }
  return sock;
}

Receipt await_receipt(int fd, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  char sink[256];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    int r = wait_for(fd, POLLIN, std::max(left, std::chrono::milliseconds(0)));
    if (r == 0) return Receipt::Unconfirmed;
    if (r < 0) return Receipt::Unconfirmed;
    ssize_t k = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (k == 0) return Receipt::Taken;
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno == ECONNRESET ? Receipt::Refused : Receipt::Unconfirmed;
    }
    // A listener never writes; stray bytes are ignored.
  }
}

Result<Receipt> send_frame(int fd, std::string_view text,
                           std::chrono::milliseconds receipt_timeout) {
  if (auto s = write_frame(fd, text); !s) return s.error();
  const Receipt receipt = await_receipt(fd, receipt_timeout);
  if (receipt == Receipt::Unconfirmed) {
    // A listener that accepts this connection after our close finds no owner
    // for it and drops the frame. Make that drop certain with a reset at the
    // close, so that a sender that stores the message elsewhere never hands
    // it out twice.
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  return receipt;
}

Result<Listener> Listener::bind_with_timeout(std::string_view perch_id,
                                             std::chrono::milliseconds timeout) {
  if (!kivery::is_valid_perch_id(perch_id)) {
    return Error{"invalid perch id: " + std::string(perch_id)};
  }
  Listener l;
  l.id_ = std::string(perch_id);
  l.registry_dir_ = kivery::kivery_dir();
  l.info_path_ = kivery::info_path(perch_id);

  platform::SocketFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return Error{"Failed to bind TCP listener: " + errno_text(errno)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(sock.get(), 128) != 0) {
    return Error{"Failed to bind TCP listener: " + errno_text(errno)};
  }
  socklen_t len = sizeof addr;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Error{"Failed to get local address: " + errno_text(errno)};
  }
  if (auto s = registry::register_agent(l.id_, addr, l.registry_dir_); !s) {
    return Error{"Failed to register address: " + s.error().message};
  }
  l.local_addr_ = addr;
  l.socket_ = std::move(sock);
  // The low 32 bits of the millisecond count, as stored.
  l.timeout_ms_ = static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0)));
  l.disarmed_ = false;
  return l;
}

std::optional<Delivery> Listener::receive_until(Clock::time_point deadline, int wake_fd) {
  if (!socket_.valid()) return std::nullopt;
  std::uint32_t t = timeout_ms_.value_or(kDefaultTimeoutMs);
  auto now = Clock::now();
  std::int64_t left = 0;
  if (deadline > now) {
    left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    left = std::min<std::int64_t>(left, INT32_MAX);
  }
  std::int32_t wait = std::min(static_cast<std::int32_t>(t), static_cast<std::int32_t>(left));
  if (wait < 1) wait = 0;

  pollfd pfds[2] = {{socket_.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  int r = ::poll(pfds, wake_fd >= 0 ? 2 : 1, wait);
  if (r <= 0 || (pfds[1].revents & POLLIN) != 0 || (pfds[0].revents & POLLIN) == 0) {
    return std::nullopt;
  }

  platform::SocketFd conn(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn.valid()) return std::nullopt;
  // From here on, any close but acknowledge()'s (a refusal, a failed read,
  // this process dying) resets the connection.
  reset_on_close(conn.get());
  // Only processes of our own user may hand us messages; anyone else's
  // connection is closed unread.
  if (!platform::peer_is_same_user(conn.get())) return std::nullopt;
  FrameResult frame = read_frame(conn.get(), kFrameTimeLimit);
  if (!frame) return std::nullopt;
  const auto answer_by = answer_deadline(Clock::now(), frame_age(conn.get()));
  return Delivery(std::move(frame.text()), std::move(conn), answer_by);
}

std::optional<std::string> Listener::blocking_until(Clock::time_point deadline) {
  auto delivery = receive_until(deadline);
  if (!delivery || !delivery->sender_waits()) return std::nullopt;
  delivery->acknowledge();
  return delivery->text();
}

bool Delivery::sender_waits() const {
  if (!conn_.valid() || Clock::now() >= answer_by_) return false;
  // A waiting sender writes nothing after its frame: anything to read, an
  // end of stream or a reset, means that it gave up.
  pollfd pfd{conn_.get(), POLLIN | POLLRDHUP, 0};
  const int r = ::poll(&pfd, 1, 0);
  return r == 0;
}

void Delivery::acknowledge() {
  if (!conn_.valid()) return;
  linger lg{0, 0};
  ::setsockopt(conn_.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  conn_.reset();
}

ListenerCheck judge_listener(const Result<std::optional<platform::ListeningSocket>>& found,
                             uid_t own_uid, std::uint32_t pid,
                             bool (*holds)(std::uint32_t pid, std::uint64_t inode)) {
  if (!found) return ListenerCheck::Unknown;
  const auto& socket = *found;
  if (!socket) return ListenerCheck::Dead;             // nothing listens there
  if (socket->owner != own_uid) return ListenerCheck::Dead;  // a stranger's port
  // Ours, but is it the row's? A port the row's process gave up may have
  // been taken by any other process of ours.
  return holds(pid, socket->inode) ? ListenerCheck::Ours : ListenerCheck::Dead;
}

ListenerCheck check_listener(const sockaddr* addr, std::uint32_t pid) {
  return judge_listener(platform::tcp_listener_at(addr), ::geteuid(), pid,
                        &platform::process_holds_socket);
}

Listener::Listener(Listener&& other) noexcept
    : id_(std::move(other.id_)),
      registry_dir_(std::move(other.registry_dir_)),
      info_path_(std::move(other.info_path_)),
      timeout_ms_(other.timeout_ms_),
      socket_(std::move(other.socket_)),
      disarmed_(other.disarmed_),
      local_addr_(other.local_addr_) {}

Listener::~Listener() { drop(); }

void Listener::drop() {
  if (!socket_.valid()) return;  // moved from, or never bound
  if (!disarmed_) {
    // Only this listener's own row: another listener of the perch may have
    // registered since, and senders must still find it.
    (void)registry::remove_stale_row(id_, registry::socket_addr_text(local_addr_),
                                     static_cast<std::uint32_t>(::getpid()), registry_dir_);
    auto text = fileio::read_record(info_path_, kPerchRecordLimit);
    if (text) {
      auto record = InfoJson::deserialize(*text);
      if (record) {
        record->pid = PidValue::text("BUSY");
        (void)fileio::write_all(info_path_, record->serialize());
      }
    }
  }
  socket_.reset();
}

}  // namespace kiv::listener
