// The perch record (info.json) and its value types.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "common/fileio.hpp"

namespace kiv {

enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// "listener", "capsule", ... as stored in JSON.
std::string_view perch_state_name(PerchState s);
// The variant name, "Listener", ... (diagnostic form).
std::string_view perch_state_debug_name(PerchState s);
// Exact lower-case name to state; anything else is none.
std::optional<PerchState> parse_perch_state(std::string_view name);

// The `pid` of a record: a process id, or a text such as "BUSY".
struct PidValue {
  std::variant<std::uint32_t, std::string> value;

  static PidValue number(std::uint32_t pid) { return PidValue{pid}; }
  static PidValue text(std::string t) { return PidValue{std::move(t)}; }
  bool is_number() const { return value.index() == 0; }
  // The process id of the number form; none for the text form.
  std::optional<std::uint32_t> as_number() const;
  bool operator==(const PidValue&) const = default;
};

struct InfoJson {
  std::string kiv_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;

  // `started` is now_pacific() at the call; parent_id and agent_id absent.
  static InfoJson make(std::string kiv_id, std::string mode, std::uint32_t pid,
                       std::string session_id, PerchState state,
                       std::optional<std::uint32_t> parent_pid,
                       std::optional<std::string> cwd);

  // Compact JSON, keys in field order, absent optionals left out, no line feed.
  std::string serialize() const;
  // Strict reader; any deviation fails the whole record.
  static Result<InfoJson> deserialize(std::string_view text);

  bool operator==(const InfoJson&) const = default;
};

// Numeric pid of <perch_dir>/info.json; none on any failure or a text pid.
std::optional<std::uint32_t> read_perch_pid(const std::filesystem::path& perch_dir);
// parent_pid of <perch_dir>/info.json; none on any failure or when absent.
std::optional<std::uint32_t> read_perch_parent_pid(const std::filesystem::path& perch_dir);

// <perch_dir>/info.json read and parsed; an error when missing, unreadable or
// malformed.
// Damage is said once by default; `say` leaves it to a caller that says it.
Result<InfoJson> read_perch_record(const std::filesystem::path& perch_dir, fileio::Say say = fileio::Say::Once);
// The most an info.json may hold; a record of a few hundred bytes is usual.
inline constexpr std::size_t kPerchRecordLimit = 1024 * 1024;
// The text of an info.json parsed as read_perch_record() does.
Result<InfoJson> parse_perch_record(std::string_view text);

// Appends `s` as a JSON string in the records' form: quotation marks around
// it, escapes only for '"', '\\' and control characters below 0x20 (\b \t \n
// \f \r, else \u00xx in lower case); everything else, non-ASCII included, as
// UTF-8. Ill-formed UTF-8 is written as U+FFFD so the output always reads back.
void append_json_string(std::string& out, std::string_view s);

}  // namespace kiv
