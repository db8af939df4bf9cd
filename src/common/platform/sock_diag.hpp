// Who owns the other end of a loopback TCP connection, asked of the kernel's
// socket diagnostics (NETLINK_SOCK_DIAG) with an exact lookup of one socket.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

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

}  // namespace kiv::platform
