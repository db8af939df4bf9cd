/*
 * Runs the deprecated `reply` command: it writes a warning on standard error that names the `send
 * --reply-to` command to use instead, flushes it so the warning comes first, and then passes the
 * sender, the optional id and the input descriptor on to the send command.
 */
#include "kiv/reply.hpp"

#include <unistd.h>

#include <cstdio>

#include "kiv/handlers.hpp"
#include "kiv/send.hpp"

namespace kiv::reply {

std::string deprecation_text(std::string_view sender, const std::optional<std::string>& my_id) {
  std::string text = "DEPRECATED: `reply` is deprecated; use `send --reply-to` instead: send ";
  text += sender;
  text += " --reply-to ";
  // Without an id, the warning shows the placeholder <MY_ID> for the agent to fill in.
  text += my_id ? *my_id : std::string("<MY_ID>");
  text += "\n";
  return text;
}

int run_command(std::string_view sender, const std::optional<std::string>& my_id, int input_fd) {
  const std::string warning = deprecation_text(sender, my_id);
  std::fwrite(warning.data(), 1, warning.size(), stderr);
  std::fflush(stderr);
  return send::run_send_command(sender, my_id, std::nullopt, false, input_fd);
}

}  // namespace kiv::reply

namespace kiv::cmd {

int run_reply(const cli::Commands::Reply& cmd) {
  return reply::run_command(cmd.sender, cmd.my_id, STDIN_FILENO);
}

}  // namespace kiv::cmd
