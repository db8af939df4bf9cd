// Setting a perch up: its directory, its record (info.json) and its spool.
// Shared by `setup` and by `poll`, which writes its record when it starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/types.hpp"

namespace kiv::setup {

// The refusal of an id that cannot name a perch directory (see
// kivery::is_valid_perch_id): "INVALID_PERCH_ID: ...".
std::string invalid_perch_id_text(std::string_view id);

// What a command asks of the record it writes.
struct RecordRequest {
  std::string id;
  std::string mode;
  // Psyche with --psyche, live with --live; none keeps the state of an
  // existing record, else listener.
  std::optional<PerchState> state;
  std::string session_id;
  PidValue pid;
  std::optional<std::uint32_t> parent_pid;  // the Claude ancestor, when known
  std::string cwd;                           // recorded for live perches only
};

// The record to write, given the one already there (if it parsed). Fresh
// start time; `parent_id` and `agent_id` of an existing record are kept,
// since `live start` puts them there for the poll that follows.
InfoJson build_record(const RecordRequest& request, const std::optional<InfoJson>& existing);

// The perch's current record, when it reads and parses.
std::optional<InfoJson> existing_record(std::string_view id);

// Creates the perch directory when missing; with `with_spool` also its
// spool.db. Errors carry the reason.
Status ensure_perch(std::string_view id, bool with_spool);

// Writes info.json in place (compact JSON).
Status write_record(std::string_view id, const InfoJson& record);

}  // namespace kiv::setup
