// `ring TARGET [FROM]` (alias `ask`): send a message and wait for the reply.
//
// The message goes out like `send`'s, but its sender line names a temporary
// perch of ring's own ("<FROM>-ring-<pid>", or "ring-<pid>" without FROM),
// which listens until one message arrives there: that reply is printed as an
// event line and ring exits 0. After the wait (10 minutes) ring writes a
// "NO_REPLY:" line on standard error and exits 1. The temporary perch is
// removed in every case, a SIGINT, SIGTERM or SIGHUP included.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::ring {

inline constexpr std::chrono::seconds kReplyWait{600};

// The temporary perch's id for this process.
std::string reply_perch_id(const std::optional<std::string>& from, std::uint32_t pid);
// The ring process id that a reply perch id names ("ring-<pid>" or
// "<from>-ring-<pid>", pid 1..4294967295 in decimal); none for any other id.
std::optional<std::uint32_t> ring_perch_pid(std::string_view perch_id);

// The whole command with the body already read. Returns the exit status.
int run(std::string_view target, const std::optional<std::string>& from, std::string_view body,
        std::chrono::milliseconds wait, std::ostream& out, std::ostream& err);

// The handler: the body from `input_fd` by send's rules, the standard wait.
int run_command(std::string_view target, const std::optional<std::string>& from, int input_fd);

}  // namespace kiv::ring
