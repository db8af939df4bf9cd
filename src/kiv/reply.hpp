// `reply SENDER [MY_ID]`: the old way to answer a message, kept for agents
// that still use it. It warns that it is deprecated and then does what
// `send SENDER MY_ID` does, body from standard input included.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::reply {

// The warning written on standard error before the message goes out.
std::string deprecation_text(std::string_view sender, const std::optional<std::string>& my_id);

int run_command(std::string_view sender, const std::optional<std::string>& my_id, int input_fd);

}  // namespace kiv::reply
