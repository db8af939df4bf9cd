#include "kiv/deliver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>

#include "common/kivery.hpp"
#include "common/listener.hpp"
#include "common/platform/process.hpp"
#include "common/platform/socket.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"

namespace kiv::send {

namespace fs = std::filesystem;

namespace {

using registry::SocketAddress;

// The IPv6 counterpart of listener::connect_loopback (listeners bind IPv4, so
// only a hand-written row ever names "[::1]:port"): a connected, blocking
// socket, or -1 when the connection was not made within the time-out.
int connect_with_timeout(const SocketAddress& addr, int timeout_ms) {
  const int fd = ::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const auto fail = [fd] {
    ::close(fd);
    return -1;
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return fail();
      pollfd pfd{fd, POLLOUT, 0};
      const int rc = ::poll(&pfd, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return fail();
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return fail();
  }
  // The writes that follow have no time-out of their own.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail();
  return fd;
}

bool is_loopback(const SocketAddress& addr) {
  if (addr.storage.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&addr.storage);
    return (ntohl(sa->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* sa6 = reinterpret_cast<const sockaddr_in6*>(&addr.storage);
  return IN6_IS_ADDR_LOOPBACK(&sa6->sin6_addr);
}

// A connected, blocking, close-on-exec socket; an error when the connection
// was refused or not made within the time-out.
Result<platform::SocketFd> connect_to(const SocketAddress& addr) {
  if (addr.storage.ss_family == AF_INET) {
    return listener::connect_loopback(*reinterpret_cast<const sockaddr_in*>(&addr.storage),
                                      std::chrono::milliseconds(kConnectTimeoutMs));
  }
  const int fd = connect_with_timeout(addr, kConnectTimeoutMs);
  if (fd < 0) return Error{"connection failed"};
  return platform::SocketFd(fd);
}

// Tries the listener; true when the frame went out and the listener took it.
bool try_tcp(std::string_view target, std::string_view from, std::string_view body,
             const fs::path& root) {
  const auto row = registry::lookup_listener(target, root);
  if (!row) return false;
  const auto addr = registry::parse_socket_address(row->address);
  // Listeners bind the loopback interface only; a row that points anywhere
  // else is not followed.
  if (!addr || !is_loopback(*addr)) return false;

  // A row outlives a poll that was killed, and its port may belong to anyone
  // by now: write only to a listener of our own user that the row's process
  // holds. A stale row is removed, and the message waits in the spool.
  const auto check = platform::process_answers(row->pid)
                         ? listener::check_listener(addr->get(), row->pid)
                         : listener::ListenerCheck::Dead;
  if (check == listener::ListenerCheck::Dead) {
    (void)registry::remove_stale_row(target, row->address, row->pid, root);
  }
  if (check != listener::ListenerCheck::Ours) return false;

  auto sock = connect_to(*addr);
  if (!sock) return false;
  // The listener checks who owns this end of the connection after it accepts
  // it, so send_frame keeps the socket open until the listener has closed
  // it: an orderly close once the message was printed, a reset when it was
  // dropped or its receiver died holding it. A listener that stays silent
  // past the wait (stopped, or stuck writing its output) would find this end
  // gone once it gets to the connection and drop the frame, so the message
  // goes to the spool, which the listener's loop reads when it comes back.
  const auto receipt = listener::send_frame(sock->get(), message_text(from, body));
  return receipt && *receipt == listener::Receipt::Taken;
}

}  // namespace

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Delivered: return "delivered";
    case Outcome::Spooled: return "spooled";
    case Outcome::Refused: return "refused";
    case Outcome::Failed: return "failed";
  }
  return "failed";
}

std::string message_text(std::string_view from, std::string_view body) {
  std::string text;
  if (!from.empty()) {
    text.reserve(13 + from.size() + 1 + body.size() + 1);
    text += "__REPLY_TO__:";
    text += from;
    text += '\n';
  } else {
    text.reserve(body.size() + 1);
  }
  text += body;
  text += '\n';
  return text;
}

std::string failed_delivery_text(std::string_view target, std::string_view spool_error) {
  if (spool_error == spool::kPerchGone) return gone_text(target);
  return "SEND_FAILED: " + std::string(target) + " did not take the message and its spool could not be written: " +
         std::string(spool_error) + "; the message was not stored";
}

std::string gone_text(std::string_view target) {
  return "NO_PERCH:" + std::string(target) + " has no perch (it was removed while the message was sent); the message was not stored";
}

Outcome deliver_body_outcome(std::string_view target, std::string_view from,
                             std::string_view body, std::string* spool_error) {
  if (!kivery::is_valid_perch_id(target)) return Outcome::Refused;
  const fs::path root = kivery::kivery_dir();
  if (try_tcp(target, from, body, root)) return Outcome::Delivered;
  auto stored = spool::spool_message(target, from, body, root);
  if (stored) return Outcome::Spooled;
  if (spool_error != nullptr) *spool_error = stored.error().message;
  return Outcome::Failed;
}

std::optional<std::string> deliver_or_failure(std::string_view target, std::string_view from,
                                              std::string_view body) {
  std::string spool_error;
  Outcome sent = Outcome::Failed;
  try {
    sent = deliver_body_outcome(target, from, body, &spool_error);
  } catch (const std::exception& e) {
    spool_error = e.what();
  }
  if (sent != Outcome::Failed) return std::nullopt;
  return failed_delivery_text(target, spool_error);
}

void deliver_body(std::string_view target, std::string_view from, std::string_view body) {
  (void)deliver_body_outcome(target, from, body);
}

bool perch_exists(std::string_view perch_id) {
  if (!kivery::is_valid_perch_id(perch_id)) return false;
  std::error_code ec;
  return fs::exists(kivery::info_path(perch_id), ec);
}

bool perch_alive(std::string_view perch_id) {
  if (!kivery::is_valid_perch_id(perch_id)) return false;
  std::error_code ec;
  if (!fs::exists(kivery::ready_file(perch_id), ec)) return false;
  const fs::path dir = kivery::perch_dir(perch_id);
  const auto pid = read_perch_pid(dir);
  if (!pid) return true;
  if (platform::process_answers(*pid)) return true;
  const auto parent = read_perch_parent_pid(dir);
  return parent && platform::process_answers(*parent);
}

}  // namespace kiv::send
