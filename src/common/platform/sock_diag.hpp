// Who owns a loopback TCP socket, asked of the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG) with an exact lookup of one socket: the far end of a
// connection, or the listening socket behind an address.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "common/error.hpp"

namespace kiv::platform {

// The owner of the IPv4 TCP socket whose own end is `local` and whose remote
// end is `remote`, as one exact lookup by the two addresses and ports.
// none when the kernel holds no full socket for that pair any more: it is
// gone, or only its TIME-WAIT remnant is left, which records no owner.
// An error when the netlink request itself fails.
Result<std::optional<uid_t>> tcp4_socket_owner(const sockaddr_in& local, const sockaddr_in& remote);

// The owner of the socket at the far end of the connected socket `fd`
// (our end's peer address is its own end, and the reverse).
Result<std::optional<uid_t>> tcp4_peer_owner(int fd);

// True only when the far end of `fd` is a live socket owned by this
// process's effective user. Any doubt (gone, no owner, lookup failed) is false.
bool peer_is_same_user(int fd);

// The listening TCP socket that takes connections to an address: its owner
// and its inode (what /proc/<pid>/fd links show as "socket:[<inode>]").
struct ListeningSocket {
  uid_t owner = 0;
  std::uint64_t inode = 0;
};

// The socket that listens at `addr` (IPv4 or IPv6; a listener bound to the
// wildcard address counts for every local address). none when nothing
// listens there; an error when the netlink request itself fails.
Result<std::optional<ListeningSocket>> tcp_listener_at(const sockaddr* addr);

// True when process `pid` holds a descriptor on the socket with `inode`
// (one of its /proc/<pid>/fd links reads "socket:[<inode>]"). False when it
// holds none, is gone, or its descriptors cannot be read (another user's).
bool process_holds_socket(std::uint32_t pid, std::uint64_t inode);

}  // namespace kiv::platform
