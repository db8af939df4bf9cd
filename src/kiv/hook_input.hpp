// The JSON that Claude Code hands a hook on standard input.
//
// Only the top-level text fields that kiv's hooks use are kept; everything
// else (tool_input, prompt ...) is checked for well-formedness and skipped
// without being built into a document, so a large Write or Edit payload
// costs a scan, not a copy.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::hooks {

// The most a hook reads from standard input; a larger input is ignored.
inline constexpr std::size_t kMaxHookInput = 8u << 20;
// How long a hook waits for its input to end before it gives up.
inline constexpr std::chrono::milliseconds kHookInputWait{10000};

struct HookInput {
  std::string session_id;
  std::string hook_event_name;
  std::string cwd;
  std::string transcript_path;
  std::optional<std::string> agent_id;    // set inside a subagent and by Subagent* events
  std::optional<std::string> agent_type;
};

// Why reading the input gave nothing.
enum class InputFault { None, Empty, TooLarge, Unreadable };

struct RawInput {
  std::string bytes;
  InputFault fault = InputFault::None;
};

// Reads `fd` to its end, at most `cap` bytes and for at most `wait`. More
// than `cap` bytes is TooLarge (the rest is left unread); no end within
// `wait` or a read error is Unreadable; nothing but white space is Empty.
RawInput read_input(int fd = STDIN_FILENO, std::size_t cap = kMaxHookInput,
                    std::chrono::milliseconds wait = kHookInputWait);

// The fields of one hook input: a single JSON object and nothing else, valid
// UTF-8. None for anything malformed. A field of another type than text is
// taken as absent.
std::optional<HookInput> parse_hook_input(std::string_view json);

// read_input and parse_hook_input together; none on any fault.
std::optional<HookInput> read_hook_input(int fd = STDIN_FILENO);

}  // namespace kiv::hooks
