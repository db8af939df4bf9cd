// `session-resume`: for every perch that belongs to the calling Claude Code
// process and is still up, the block that reminds the agent of its perch and
// of the commands to use with it; a live perch also gets its psyche's stored
// context and, when its listener is gone, the commands that bring it back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::resume {

// The blocks, each a complete text ending in a line feed.
std::string listener_block(std::string_view perch_id);
std::string live_block(std::string_view perch_id);
// `context` loses its trailing white space; the closing tag follows it directly.
std::string psyche_context_block(std::string_view perch_id, std::string_view context);
std::string orphan_warning_block(std::string_view perch_id);

// The psyche's stored context of a live perch as it is given to a starting
// session, or none. Live agents own the context files; whoever runs the
// scan passes their reader in.
using PsycheContext = std::function<std::optional<std::string>(std::string_view perch_id)>;

// The blocks of every qualifying perch, in directory listing order, for a
// kiv process owned by `claude_pid` (none: parent_pid is not compared). A
// live perch is recorded (ReAttach) in the project's agent-ids file and gets
// the `psyche-context` block of what `context_of` gives.
std::vector<std::string> active_perch_blocks(std::optional<std::uint32_t> claude_pid,
                                             const PsycheContext& context_of);

// Writes the blocks of the calling Claude Code process to standard output,
// each in one piece. Reports nothing.
void inject_active_perch_context(const PsycheContext& context_of);

}  // namespace kiv::resume
