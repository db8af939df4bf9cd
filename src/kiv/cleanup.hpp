// The cleanup-session command: takes down every perch of one Claude Code session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::cleanup {

// `"session_id":"<id>"` exactly as compact perch records hold it.
std::string session_needle(std::string_view session_id);

// The status line written to standard error for one cleaned perch.
std::string cleaned_line(std::string_view perch_name);

// Removes `.session-cache`, then for every perch directory whose info.json
// names the session (psyche perches excepted): ends the processes that hold
// them, all at once with SIGKILL (serving::end_perch_servers), then for each
// removes the directory of a working perch or of an unparsable record, else
// soft-stops it, and writes the status line; for a perch that is still
// served afterwards it writes a serving::still_served_text line for each
// process left running instead. Never fails on file errors. Whether every perch was cleaned.
bool cleanup_session(const std::optional<std::string>& session_id);

// Handler of `cleanup-session [SESSION_ID]`; the exit status: 0, or 1 when
// a perch is still served.
int run_cleanup_session(const std::optional<std::string>& session_id);

}  // namespace kiv::cleanup
