// What a psyche wrapper hands to its successor at a plugin update:
// wrapper-state.json in the psyche's perch directory, consumed when read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kiv {

struct WrapperHandoffState {
  std::string session_uuid;
  std::uint32_t gen = 0;
  std::int64_t last_fresh_launch_epoch = 0;

  bool operator==(const WrapperHandoffState&) const = default;
};

// WrapperHandoffState { session_uuid: "...", gen: N, last_fresh_launch_epoch: N }
std::string debug_string(const WrapperHandoffState& s);
std::ostream& operator<<(std::ostream& os, const WrapperHandoffState& s);

}  // namespace kiv

namespace kiv::wrapper_state {

namespace fs = std::filesystem;

inline constexpr const char* WRAPPER_STATE_FILE = "wrapper-state.json";

// The message a psyche's inner poll handed to its wrapper, kept in the
// psyche's perch directory until the psyche's client has answered it: the
// poll writes it durably before it acknowledges the message, the wrapper
// removes it after a client run that succeeded, and a wrapper that starts
// hands a leftover one to its first run. Its content is the poll's line.
inline constexpr const char* INPUT_IN_HAND_FILE = "input-in-hand";

// The temporary sibling: the last extension replaced by "json.tmp", or
// ".json.tmp" added when there is none.
fs::path temp_path_for(const fs::path& path);

// The pretty JSON text of the state (two-space indent, no final line feed).
std::string to_json_text(const WrapperHandoffState& state);

// Strict reading: one JSON object with all three keys (each at most once,
// integers in range, no fractions); other keys are skipped. A JSON array of
// the three values in field order is accepted as well.
std::optional<WrapperHandoffState> parse_json_text(std::string_view text);

// Writes the temporary sibling (made afresh, as fileio::write_fresh makes
// it), then renames it over `path`. A failed rename leaves the temporary file behind.
Status write_atomic(const fs::path& path, const WrapperHandoffState& state);

// Reads and removes the file. A file that cannot be read (missing, no access,
// not UTF-8) gives none and stays; a readable one is removed, valid or not.
std::optional<WrapperHandoffState> load_and_delete(const fs::path& path);

}  // namespace kiv::wrapper_state
