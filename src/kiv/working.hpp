// Working perches: a subagent of a session that owns a perch gets a perch of
// its own, "<perch>-w<N>", for as long as it runs (SubagentStart and
// SubagentStop hooks), and `list-working` shows them.
//
// A working perch's record: state `working`, `parent_id` the owning perch,
// `agent_id` the subagent's id from the hook, the session's `session_id`,
// `parent_pid` the Claude Code process, and the text pid "BUSY" (it has no
// listener of its own; messages for it wait in its spool and reach the
// subagent through the PreToolUse hook).
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/types.hpp"
#include "kiv/hook_input.hpp"

namespace kiv::working {

namespace fs = std::filesystem;
using hooks::HookInput;

// The longest agent id taken from a hook.
inline constexpr std::size_t kMaxAgentIdLen = 256;

// The perch of the session that owns its subagents: a listener, capsule or
// live perch (not itself a worker perch) whose record holds the session id;
// an online one before others, then the smallest id. None when the session
// has no such perch.
std::optional<std::string> owner_perch(const fs::path& kivery, std::string_view session_id);

// The working perches recorded for (session, agent id), sorted by id.
std::vector<std::string> perches_of_agent(const fs::path& kivery, std::string_view session_id,
                                          std::string_view agent_id);

// N of "<parent>-w<N>"; none when `perch_id` is not a working id of `parent`.
std::optional<std::uint64_t> worker_number(std::string_view perch_id, std::string_view parent);

struct Started {
  std::string perch_id;
  std::string parent_id;
  bool created = false;  // false: the subagent already had this perch
};

// Claims the next free "<owner>-w<N>" (the directory is created atomically,
// so two subagents starting at once get different numbers) and writes its
// record. Errors: no owning perch, an unusable agent id, file errors.
Result<Started> start_working_perch(const fs::path& kivery, const HookInput& in,
                                    std::optional<std::uint32_t> claude_pid);

// Removes working perch `id` of `kivery`, whose messages still waiting go
// to the spool of its owning perch `owner` (sender kept). The directory is
// first moved away from its name, so that no send stores into it any more,
// and a send that opened its spool before either is in the spool when the
// messages are moved or stores nothing (spool::settle_senders). A perch whose
// messages could not all be moved (a full disk, an unusable owner) keeps its
// directory and what still waits in it: false. With no owner, it goes only
// when nothing waits in it. The messages keep their sender, body, time and
// deferred mark (spool::move_waiting). True also when it was gone already.
bool remove_working_perch(const fs::path& kivery, const std::string& id, const std::optional<std::string>& owner);

// Takes down the subagent's working perches: the process a record names is
// ended, and the perch is removed by remove_working_perch. The ids removed.
std::vector<std::string> stop_working_perches(const fs::path& kivery, const HookInput& in);

// The working perches (state `working`), those of `parent` only when given,
// ordered by parent and number.
std::vector<std::pair<std::string, InfoJson>> list_working(const fs::path& kivery,
                                                           const std::optional<std::string>& parent);

// One line of `list-working`:
// "<id>  parent=<parent_id>  agent=<agent_id>  started <started>".
std::string working_line(const std::string& id, const InfoJson& rec);

// What the subagent is told at its start (SubagentStart additionalContext).
std::string start_context(const Started& started);

// Handlers, with their streams (hooks: the JSON input; list: the output).
int run_subagent_start(int in_fd, int out_fd);
int run_subagent_stop(int in_fd);
int run_list_working(const std::optional<std::string>& self_id, std::ostream& out);

}  // namespace kiv::working
