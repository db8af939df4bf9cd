// Usage errors that a live command finds itself, after the parser accepted
// its words (an option pair that excludes each other, a text that must be one
// of a few words). Framed like the parser's own reports.
#pragma once

#include <string>
#include <vector>

namespace kiv::live {

// Prints "error: MESSAGE", the usage line of the command reached by `words`
// under the root (e.g. {"live", "stop"}) and the help hint on standard
// error; returns 2, the exit status of a usage error.
int usage_error(const std::vector<std::string>& words, const std::string& message);

}  // namespace kiv::live
