// A perch's loopback listener and the message frame.
//
// Frame, one per connection: a 4-byte big-endian length N (0..16 MiB), then
// N bytes of UTF-8 text; nothing follows it.
//
// Senders: check_listener() on the registered address, connect_loopback(),
// then send_frame(). The listener accepts frames only from sockets of its own
// user, which it checks after accept() by asking the kernel who owns the
// sender's socket. A socket that its process has already closed may have
// lost its owner by then, so a sender keeps its end open until the listener
// has closed the connection: send_frame() writes the frame and waits for
// that close. A sender that closes at once may find its frame dropped by a
// listener that was busy.
//
// The receipt: an orderly close means the frame was taken and its text
// handed on (printed) by the receiving loop; a reset means it was not, and
// the sender stores the message elsewhere. Every accepted connection is set
// to reset when it is closed, so a receiver that dies holding a frame never
// gives a receipt for it; only Delivery::acknowledge() closes in order.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "common/platform/sock_diag.hpp"
#include "common/platform/socket.hpp"

namespace kiv::listener {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The largest accepted payload: 16 MiB exactly.
inline constexpr std::uint32_t kMaxFrameLen = 16777216;
// How long reading one whole frame from an accepted connection may take.
inline constexpr std::chrono::milliseconds kFrameTimeLimit{2000};
// The sender's connect time-out.
inline constexpr std::chrono::milliseconds kConnectTimeout{2000};
// How long send_frame() waits for the listener to take the frame.
inline constexpr std::chrono::milliseconds kReceiptTimeout{5000};
// How much of the sender's receipt wait a receiver leaves unused: it
// acknowledges a frame only while at least this much of the wait is left,
// so that its receipt never crosses the sender's giving up.
inline constexpr std::chrono::milliseconds kReceiptMargin{500};
// The accept wait of one blocking_until() call when none was given.
inline constexpr std::uint32_t kDefaultTimeoutMs = 500;

enum class IoErrorKind { UnexpectedEof, InvalidData, TimedOut, Other };

struct IoError {
  IoErrorKind kind;
  std::string message;
};

// The payload text of one frame, or the I/O error that ended the read.
class FrameResult {
 public:
  FrameResult(std::string text) : v_(std::move(text)) {}
  FrameResult(IoError error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const std::string& text() const { return std::get<0>(v_); }
  std::string& text() { return std::get<0>(v_); }
  const IoError& error() const { return std::get<1>(v_); }

 private:
  std::variant<std::string, IoError> v_;
};

// Reads one frame from a connected stream. EOF before the whole frame is
// UnexpectedEof ("failed to fill whole buffer"); N above kMaxFrameLen is
// InvalidData ("Message too large: N bytes") with nothing further read;
// a payload that is not UTF-8 is InvalidData; a frame not complete within
// `time_limit` of the call (however its bytes trickle in) is TimedOut.
FrameResult read_frame(int fd, std::chrono::milliseconds time_limit = kFrameTimeLimit);

// Writes one frame: the 4 length bytes, then (only when they were written)
// the whole text, continuing partial writes. A text above kMaxFrameLen,
// which no listener would accept, is refused before anything is written.
Status write_frame(int fd, std::string_view text);

// Connects to an address on 127.0.0.0/8 within `timeout`; other addresses
// are refused. The socket returned is blocking and close-on-exec.
Result<platform::SocketFd> connect_loopback(const sockaddr_in& addr,
                                            std::chrono::milliseconds timeout = kConnectTimeout);

// What became of a written frame.
enum class Receipt {
  Taken,        // the listener took the whole frame, handed its text on and
                // closed the connection in order
  Refused,      // the connection was reset: the listener dropped the frame
                // (refused, broken, another user's) or went away without it
  Unconfirmed,  // no answer within the wait; send_frame() then makes the
                // caller's close reset the connection, so that the frame is
                // never taken later (by then its sender is gone, and the
                // owner check would drop it anyway): the sender stores the
                // message elsewhere instead
};

// Waits until the listener closes the connection (see the top of this file).
Receipt await_receipt(int fd, std::chrono::milliseconds timeout = kReceiptTimeout);

// write_frame() then await_receipt(); an error when the frame could not be
// written. The caller closes the socket afterwards; after Unconfirmed that
// close resets the connection.
Result<Receipt> send_frame(int fd, std::string_view text,
                           std::chrono::milliseconds receipt_timeout = kReceiptTimeout);

// What a sender makes of the listening socket behind a registry row.
enum class ListenerCheck {
  Ours,     // it belongs to this user and the row's process holds it
  Dead,     // nothing listens there, another user owns it, or the row's
            // process does not hold it: the row is stale
  Unknown,  // the kernel could not be asked; nothing can be said
};

// The verdict from what the kernel reported for the address (none: nothing
// listens there), the sender's own user and the row's process; `holds` tells
// whether a process holds a socket inode (platform::process_holds_socket).
ListenerCheck judge_listener(const Result<std::optional<platform::ListeningSocket>>& found,
                             uid_t own_uid, std::uint32_t pid,
                             bool (*holds)(std::uint32_t pid, std::uint64_t inode));

// Looks up the socket listening at `addr` and judges it for a row of `pid`.
ListenerCheck check_listener(const sockaddr* addr, std::uint32_t pid);

// One frame taken from a sender that still waits for its receipt. The
// receipt is given only by acknowledge(); a Delivery dropped without it (or
// a receiver that dies holding it) resets the connection, and the sender
// stores the message elsewhere.
//
// A sender waits kReceiptTimeout from the moment its frame arrived, however
// long the frame then lay unaccepted, and stores the message elsewhere once
// that wait is over. A receiver hands the text on only while the sender
// still waits, and only where the hand-over cannot outlast the wait; it
// refuses the frame otherwise. So a message is handed on once, never both
// from the frame and from where its sender stored it.
class Delivery {
 public:
  Delivery(std::string text, platform::SocketFd conn, Clock::time_point answer_by)
      : text_(std::move(text)), conn_(std::move(conn)), answer_by_(answer_by) {}
  Delivery(Delivery&&) noexcept = default;
  Delivery& operator=(Delivery&&) noexcept = default;

  const std::string& text() const { return text_; }

  // The last moment at which an acknowledgement still reaches the sender
  // while it waits (kReceiptMargin before its wait ends).
  Clock::time_point answer_by() const { return answer_by_; }
  // Whether the sender still waits: it has not given up (reset or closed
  // its end) and answer_by() has not passed.
  bool sender_waits() const;

  // The text has been handed on: close in order, the sender's receipt.
  void acknowledge();
  // The text could not be handed on: reset now, and the sender keeps it.
  void refuse() { conn_.reset(); }

 private:
  std::string text_;
  platform::SocketFd conn_;  // resets when closed, until acknowledge()
  Clock::time_point answer_by_;
};

// A perch's bound listener and its registry row. Ending it (destruction)
// removes its own row (only while the row still names this listener's
// address and process: another listener of the perch may have registered
// since) and marks the perch record's pid "BUSY" unless disarmed,
// then always closes the socket.
class Listener {
 public:
  // Binds 127.0.0.1:0, registers the address under `perch_id` in the
  // registry of kivery_dir. Errors: "Failed to bind TCP listener: {}",
  // "Failed to get local address: {}", "Failed to register address: {}".
  static Result<Listener> bind_with_timeout(std::string_view perch_id,
                                            std::chrono::milliseconds timeout);

  // Waits at most the listener's time-out (never past `deadline`) for one
  // connection and reads one frame from it; none on time-out or any
  // failure. A connection from another user's process is closed unread;
  // every dropped connection is closed with a reset, so that its sender can
  // tell. The sender's receipt waits for the Delivery's acknowledge().
  // A `wake_fd` (the read end of a self-pipe) that becomes readable ends the
  // wait at once with none; it is not read from here.
  std::optional<Delivery> receive_until(Clock::time_point deadline, int wake_fd = -1);

  // receive_until() for a caller that takes the text as handed on once it
  // holds it: the receipt is given at once.
  std::optional<std::string> blocking_until(Clock::time_point deadline);

  // From now on the end of this listener leaves the registry row and the
  // perch record as they are (a successor takes the perch over).
  void disarm() { disarmed_ = true; }
  bool disarmed() const { return disarmed_; }

  const std::string& id() const { return id_; }
  const fs::path& registry_dir() const { return registry_dir_; }
  const fs::path& info_path() const { return info_path_; }
  std::optional<std::uint32_t> timeout_ms() const { return timeout_ms_; }
  const sockaddr_in& local_addr() const { return local_addr_; }
  int fd() const { return socket_.get(); }

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) = delete;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

 private:
  Listener() = default;
  void drop();

  std::string id_;
  fs::path registry_dir_;
  fs::path info_path_;
  std::optional<std::uint32_t> timeout_ms_;
  platform::SocketFd socket_;
  bool disarmed_ = false;
  sockaddr_in local_addr_{};
};

}  // namespace kiv::listener
