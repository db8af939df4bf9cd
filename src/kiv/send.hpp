// `send TARGET [FROM] [--reply-to ID] [--deferred]`: one message, its body
// read from standard input, to one perch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kiv::send {

// A sender id goes on the message's first line: it must be a perch id and
// must not carry a line break into the body.
bool valid_sender(std::string_view id);

// The body as sent: the input with its trailing carriage returns and line
// feeds removed. Errors: an empty body, or one that is not UTF-8.
Result<std::string> body_from_input(std::string_view input);

// The sender line's id: --reply-to when given, else FROM, else none (empty).
std::string sender_of(const std::optional<std::string>& from,
                      const std::optional<std::string>& reply_to);

// The command; returns the exit status. Prints "DELIVERED:target",
// "SPOOLED:target" or "SPOOLED:target (deferred)".
int run_send_command(std::string_view target, const std::optional<std::string>& from,
                     const std::optional<std::string>& reply_to, bool deferred, int input_fd);

}  // namespace kiv::send
