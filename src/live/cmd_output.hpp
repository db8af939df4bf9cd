// What the live command handlers share at their edge: one whole line to a
// stream, the agent id check with its message, and usage errors that a
// handler finds itself after the parser accepted its words (an option pair
// that excludes each other, a text that must be one of a few words), framed
// like the parser's own reports; and the outcome of a start.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/agent_ids.hpp"
#include "common/error.hpp"
#include "live/start.hpp"

namespace kiv::live {

// Writes `text` and a line feed to `stream` and flushes it.
void say(std::FILE* stream, const std::string& text);

// True when `id` satisfies the agent id rule; otherwise its text goes to
// standard error.
bool checked_agent_id(const std::string& id);

// Prints "error: MESSAGE", the usage line of the command reached by `words`
// under the root (e.g. {"live", "stop"}) and the help hint on standard
// error; returns 2, the exit status of a usage error.
int usage_error(const std::vector<std::string>& words, const std::string& message);

// The agent's start lock (start::lock_agent); a failure to take it goes to
// standard error.
Result<start::AgentLock> locked_agent(const std::string& id);

// Starts the locked agent (start, revive, fork) and prints "<verb>:<id>
// (psyche wrapper pid <n>, period <p>s)" and the poll line Self runs next; a
// refusal goes to standard error, and so does a warning when the psyche's
// client is not on PATH. Returns the exit status.
int start_and_report(const start::AgentLock& agent, std::uint64_t period, agent_ids::BumpKind kind,
                     std::string_view verb);

// What a revive makes of a perch that the stop of the running agent leaves
// served by a process that is none of its loops (start::stop_agent).
enum class LeftServing {
  StartBeside,  // nothing of ours to end: the start goes on as a first start would
  Refuse,       // its STILL_SERVED lines go to standard error, and nothing starts
};

// Revives agent `id` (which satisfies the agent id rule) under its lock: the
// checks of a start first, so that a start that would be refused does not
// cost the running agent its wrapper, then the stop, then the start as
// start_and_report() with "LIVE_REVIVED". Returns the exit status.
int revive_and_report(const std::string& id, std::uint64_t period, LeftServing left_serving);

}  // namespace kiv::live
