// What the live command handlers share at their edge: one whole line to a
// stream, the agent id check with its message, and usage errors that a
// handler finds itself after the parser accepted its words (an option pair
// that excludes each other, a text that must be one of a few words), framed
// like the parser's own reports.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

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

}  // namespace kiv::live
