// Which REPLY markers of the psyche's answers go out. Every REPLY of an
// answer goes out, in order, except where it would keep a loop going: a
// REPLY to the psyche's own perch never goes out, and at most
// MAX_REPLIES_PER_HOUR go to any one other psyche's perch within an hour,
// so that two psyches that answer every message cannot talk forever.
//
// The hourly count outlives the wrapper: the send times to other psyches
// are kept in REPLY_RECORD_FILE in the psyche's perch directory (Unix
// seconds, so that a later process can read them), rewritten whole through
// a temporary sibling before each such REPLY goes out. A revive, a restart
// after a kill or a hand-over to a new install starts from it. A record that
// cannot be read counts from nothing and is replaced at the next such REPLY:
// a damaged file costs at most one more hour's worth, never the replies. A
// time in it that is no Unix second is left out the same way, alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kiv::live::wrapper::reply_gate {

inline constexpr std::size_t MAX_REPLIES_PER_HOUR = 10;
inline constexpr std::int64_t WINDOW_SECS = 3600;
inline constexpr const char* REPLY_RECORD_FILE = "reply-times.json";

enum class Verdict {
  Send,
  OwnPerch,     // the target is the psyche's own perch
  HourlyLimit,  // MAX_REPLIES_PER_HOUR to that psyche within the last hour
};

// Why a REPLY was dropped, for the log (empty for Send).
std::string_view reason(Verdict verdict);

// A perch id that names a psyche: a Self id followed by "-psyche".
bool is_psyche_perch(std::string_view perch_id);

// Send times (Unix seconds, oldest first) by target perch.
using SendTimes = std::map<std::string, std::deque<std::int64_t>, std::less<>>;

// The record's text, and the record read back from it (none for a text that
// is not one: a JSON object of perch ids, each with an array of whole
// numbers).
std::string record_text(const SendTimes& times);
std::optional<SendTimes> parse_record(std::string_view text);

struct Admission {
  Verdict verdict = Verdict::Send;
  // What went wrong with the record, for the log; empty when nothing did.
  std::string record_problem;
};

class ReplyGate {
 public:
  ReplyGate() = default;
  // `record` is the file that keeps the count across wrapper lives; an
  // empty path keeps it in memory only.
  ReplyGate(std::string own_perch, std::filesystem::path record)
      : own_perch_(std::move(own_perch)), record_(std::move(record)) {}

  // The verdict on one REPLY to `target` at `now` (Unix seconds). A Send to
  // another psyche is counted and recorded before it goes out.
  Admission admit(std::string_view target, std::int64_t now);

 private:
  // Reads the record at the first REPLY to a psyche; a problem text when
  // it could not be read.
  std::string load();
  // Drops what left the hour before `now`; a time after `now` (the clock
  // was set back) counts as `now`, so that it leaves within the hour, and
  // is stored back so, so that a restart does not hold it for another hour.
  void forget_before(std::int64_t now);
  // Writes the record; a problem text is added to `out`.
  void store(Admission& out);

  std::string own_perch_;
  std::filesystem::path record_;
  bool loaded_ = false;
  bool rewrite_ = false;  // the record differs from what is stored, though no send was added
  SendTimes sent_;
};

}  // namespace kiv::live::wrapper::reply_gate
