// Which REPLY markers of the psyche's answers go out. A psyche that answers
// every message with a REPLY must not talk to itself, nor keep a ping-pong
// going with another psyche that does the same: a REPLY to the psyche's own
// perch never goes out, only the first REPLY marker of an answer may go out
// (one REPLY per message received), and at most MAX_REPLIES_PER_HOUR go to
// any one other psyche's perch within an hour.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace kiv::live::wrapper::reply_gate {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t MAX_REPLIES_PER_HOUR = 10;
inline constexpr std::chrono::hours WINDOW{1};

enum class Verdict {
  Send,
  OwnPerch,        // the target is the psyche's own perch
  NotFirst,        // an earlier REPLY marker of the same answer came first
  HourlyLimit,     // MAX_REPLIES_PER_HOUR to that psyche within the last hour
};

// Why a REPLY was dropped, for the log (empty for Send).
std::string_view reason(Verdict verdict);

// A perch id that names a psyche: a Self id followed by "-psyche".
bool is_psyche_perch(std::string_view perch_id);

class ReplyGate {
 public:
  explicit ReplyGate(std::string own_perch = {}) : own_perch_(std::move(own_perch)) {}

  // The verdict on one REPLY marker to `target` at `now`; `earlier` tells
  // whether the same answer held a REPLY marker before this one. A Send is
  // counted.
  Verdict admit(std::string_view target, bool earlier, Instant now);

 private:
  std::string own_perch_;
  // Send times to other psyches' perches within the window, oldest first.
  std::map<std::string, std::deque<Instant>, std::less<>> sent_;
};

}  // namespace kiv::live::wrapper::reply_gate
