/*
 * Finds who owns one TCP socket by asking the kernel's socket diagnostics, and whether a process
 * holds a given socket by scanning its /proc descriptor links. Each public lookup fills an
 * inet_diag_req_v2 from addresses kept in network byte order and hands it to lookup_one.
 * lookup_one sends a single request without the dump flag on a fresh netlink socket, waits up to
 * one second and returns the first matching record. The callers then screen that record by TCP
 * state before they trust its uid or inode.
 */
#include "common/platform/sock_diag.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/platform/socket.hpp"

namespace kiv::platform {

namespace {

// inet_diag fills idiag_timer with 3 only for a TIME-WAIT remnant, which
// carries neither an inode nor an owner (its uid field reads 0).
constexpr unsigned char kTimeWaitTimer = 3;

// Must run straight after the failing call, before anything else can change errno; the netlink
// branch below sets errno from the kernel's code so that it can reuse this.
Error os_error(const char* what) {
  return Error{std::string(what) + ": " + std::strerror(errno)};
}

// One exact lookup: the kernel's record of the socket that `req` names, none
// when it holds no such socket.
Result<std::optional<inet_diag_msg>> lookup_one(const inet_diag_req_v2& req) {
  // A new netlink socket for each lookup; SocketFd closes it on every return path.
  SocketFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.valid()) return os_error("netlink socket");

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg;
  // Zeroing first sends padding and every request field the caller left unset as zero; nlmsg_len
  // then covers the header and the request together.
  std::memset(&msg, 0, sizeof msg);
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // no NLM_F_DUMP: one exact lookup
  msg.nlh.nlmsg_seq = 1;
  msg.req = req;
  // The protocol is forced to TCP for every caller, and both cookie words are set to "no cookie",
  // so the kernel matches by addresses and ports alone.
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return os_error("netlink send");

  // The kernel answers an exact lookup at once; the wait only guards
  // against a kernel that never does.
  pollfd pfd{nl.get(), POLLIN, 0};
  int ready;
  do {
    // A time-out (0) and a poll failure both end in the same error.
    ready = ::poll(&pfd, 1, 1000);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return Error{"netlink: no answer"};

  // Aligned so that the NLMSG macros can read the first header in place.
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return os_error("netlink receive");

  auto len = static_cast<unsigned int>(n);
  // The walk stops once len no longer covers a whole message; only the first record found is
  // returned.
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // ENOENT is the kernel's answer for no socket with that key, so it is reported as none
      // rather than as an error.
      if (err->error == -ENOENT) return std::optional<inet_diag_msg>();  // no such socket
      errno = -err->error;
      return os_error("sock_diag");
    }
    if (h->nlmsg_type == NLMSG_DONE) break;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    // A reply too short for inet_diag_msg is refused rather than copied past its end.
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return Error{"sock_diag: short reply"};
    inet_diag_msg d;
    std::memcpy(&d, NLMSG_DATA(h), sizeof d);
    return std::optional<inet_diag_msg>(d);
  }
  // Reached when the datagram held only NLMSG_DONE or no sock_diag record at all.
  return Error{"sock_diag: no reply"};
}

}  // namespace

Result<std::optional<uid_t>> tcp4_socket_owner(const sockaddr_in& local,
                                               const sockaddr_in& remote) {
  inet_diag_req_v2 req{};
  req.sdiag_family = AF_INET;
  // All bits set lets a socket in any TCP state match; TIME-WAIT is screened out afterwards.
  req.idiag_states = ~0u;
  req.id.idiag_sport = local.sin_port;
  req.id.idiag_dport = remote.sin_port;
  // An IPv4 address fills only the first of the four 32-bit address words.
  req.id.idiag_src[0] = local.sin_addr.s_addr;
  req.id.idiag_dst[0] = remote.sin_addr.s_addr;
  auto found = lookup_one(req);
  if (!found) return found.error();
  const auto& d = *found;
  // Either TIME-WAIT marker yields none, because the remnant's uid of 0 would otherwise read as
  // root.
  if (!d || d->idiag_timer == kTimeWaitTimer || d->idiag_state == TCP_TIME_WAIT) {
    return std::optional<uid_t>();
  }
  return std::optional<uid_t>(static_cast<uid_t>(d->idiag_uid));
}

Result<std::optional<uid_t>> tcp4_peer_owner(int fd) {
  sockaddr_in ours{}, theirs{};
  socklen_t len = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0) {
    return os_error("getsockname");
  }
  // len is reset because getsockname overwrote it.
  len = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) {
    return os_error("getpeername");
  }
  // An IPv6 socket's address is cut short to fit sockaddr_in, but its family still reads AF_INET6,
  // so it stops here.
  if (ours.sin_family != AF_INET || theirs.sin_family != AF_INET) {
    return Error{"not an IPv4 connection"};
  }
  // The peer's socket has our remote end as its own end.
  return tcp4_socket_owner(theirs, ours);
}

bool peer_is_same_user(int fd) {
  auto owner = tcp4_peer_owner(fd);
  // An error, no owner and a different uid all give false; the double dereference unwraps the
  // Result, then the optional.
  return owner && owner->has_value() && **owner == ::geteuid();
}

Result<std::optional<ListeningSocket>> tcp_listener_at(const sockaddr* addr) {
  // A listener is found by its own address alone: the remote end of the
  // lookup is left empty.
  inet_diag_req_v2 req{};
  // A mask with only the listen bit set: TCP_LISTEN is 10, so the mask is 1 << 10 = 1024.
  req.idiag_states = 1u << TCP_LISTEN;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    req.sdiag_family = AF_INET;
    req.id.idiag_sport = in->sin_port;
    req.id.idiag_src[0] = in->sin_addr.s_addr;
  } else if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    req.sdiag_family = AF_INET6;
    req.id.idiag_sport = in6->sin6_port;
    // The 16-byte IPv6 address fills all four words of idiag_src.
    std::memcpy(req.id.idiag_src, &in6->sin6_addr, sizeof in6->sin6_addr);
  } else {
    return Error{"not an IP address"};
  }
  auto found = lookup_one(req);
  if (!found) return found.error();
  const auto& d = *found;
  // Any state other than listening counts as nothing listening.
  if (!d || d->idiag_state != TCP_LISTEN) return std::optional<ListeningSocket>();
  return std::optional<ListeningSocket>(
      ListeningSocket{static_cast<uid_t>(d->idiag_uid), static_cast<std::uint64_t>(d->idiag_inode)});
}

bool process_holds_socket(std::uint32_t pid, std::uint64_t inode) {
  // A zero pid or inode returns false without reading /proc.
  if (pid == 0 || inode == 0) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  // For example, inode 12345 gives "socket:[12345]", 14 bytes.
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool held = false;
  char target[64];
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string link = dir + "/" + e->d_name;
    // readlink adds no NUL, so the match compares exactly n bytes. The longest wanted text is 29
    // bytes, which fits target.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0 && static_cast<std::size_t>(n) == wanted.size() &&
        wanted.compare(0, wanted.size(), target, static_cast<std::size_t>(n)) == 0) {
      held = true;
      // Stops at the first match; closedir runs on every path once opendir has succeeded.
      break;
    }
  }
  ::closedir(d);
  return held;
}

}  // namespace kiv::platform
