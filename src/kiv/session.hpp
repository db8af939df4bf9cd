// Which Claude Code session a kiv command works for.
#pragma once

#include <optional>
#include <string>

namespace kiv::session {

// The session id of a command: the given id (an empty one too); else
// KIV_SESSION_ID when set and not empty; else Claude Code's own
// CLAUDE_CODE_SESSION_ID when set and not empty (Claude Code sets it for
// every hook and Bash command, so a perch started from a session carries the
// id that the session's clean-up looks for); else a fresh id that no perch
// holds. Values that are not UTF-8 count as unset.
std::string resolve_session_id(const std::optional<std::string>& given);

// The session id that `cleanup-session` cleans: the same, except that a set
// but empty KIV_SESSION_ID stands for the empty session id.
std::string resolve_cleanup_session_id(const std::optional<std::string>& given);

}  // namespace kiv::session
