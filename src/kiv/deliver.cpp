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
#include <filesystem>
#include <optional>

#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"

namespace kiv::send {

namespace fs = std::filesystem;

namespace {

// A parsed "a.b.c.d:port" or "[v6]:port".
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    const std::string host(text.substr(1, close - 1));
    const auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(*port);
    if (host.find('%') != std::string::npos) return std::nullopt;
    if (::inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr) != 1) return std::nullopt;
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  auto* sa = reinterpret_cast<sockaddr_in*>(&out.storage);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(*port);
  // inet_pton takes only the dotted-quad form, no shorthand such as "127.1".
  if (::inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) return std::nullopt;
  out.length = sizeof(sockaddr_in);
  return out;
}

// A connected, blocking socket, or -1 when the connection was not made within
// the time-out.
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

// Writes every byte, continuing partial writes and repeating interrupted ones.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The length bytes first, then (only when they went out) the text.
bool write_frame(int fd, std::string_view text) {
  if (text.size() > 0xFFFFFFFFu) return false;  // no 4-byte length can say it
  const auto n = static_cast<std::uint32_t>(text.size());
  const unsigned char length[4] = {static_cast<unsigned char>(n >> 24),
                                   static_cast<unsigned char>(n >> 16),
                                   static_cast<unsigned char>(n >> 8),
                                   static_cast<unsigned char>(n)};
  if (!write_all(fd, reinterpret_cast<const char*>(length), sizeof length)) return false;
  return write_all(fd, text.data(), text.size());
}

// Tries the listener; true when the whole frame was written.
bool try_tcp(std::string_view target, std::string_view from, std::string_view body,
             const fs::path& root) {
  const auto address = registry::lookup_address(target, root);
  if (!address) return false;
  const auto addr = parse_socket_address(*address);
  if (!addr) return false;

  const int fd = connect_with_timeout(*addr, kConnectTimeoutMs);
  if (fd < 0) {
    // Only a failed connection says anything about the row: drop it when its
    // process is gone, keep it while the process lives.
    if (const auto pid = registry::lookup_pid(target, root)) {
      if (!platform::process_answers(*pid)) (void)registry::remove_agent(target, root);
    }
    return false;
  }
  const bool written = write_frame(fd, message_text(from, body));
  ::close(fd);
  return written;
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

Outcome deliver_body_outcome(std::string_view target, std::string_view from,
                             std::string_view body) {
  if (!kivery::is_valid_perch_id(target)) return Outcome::Refused;
  const fs::path root = kivery::kivery_dir();
  if (try_tcp(target, from, body, root)) return Outcome::Delivered;
  return spool::spool_message(target, from, body, root) ? Outcome::Spooled : Outcome::Failed;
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
