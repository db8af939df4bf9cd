/*
 * Implements the send command. It checks the target id and the sender id, reads the body from a
 * file descriptor, and trims and validates the body. It then either spools the body as deferred or
 * hands it to deliver_body_outcome. The id and body checks run before any spooling, so a failure
 * there leaves nothing sent. Each failure writes one line on standard error and returns 1. Success
 * prints one status line on standard output and returns 0, after a warning on standard error when
 * the target has no perch record.
 */
#include "kiv/send.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fdio.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/utf8.hpp"
#include "kiv/deliver.hpp"
#include "kiv/handlers.hpp"
#include "kiv/setup.hpp"

namespace kiv::send {

namespace {

// Builds the whole line first and flushes right away, so each message goes out as one write before
// the next step or the exit.
void say(std::FILE* stream, const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

bool valid_sender(std::string_view id) {
  return kivery::is_valid_perch_id(id) && id.find_first_of("\r\n") == std::string_view::npos;
}

Result<std::string> body_from_input(std::string_view input) {
  while (!input.empty() && (input.back() == '\n' || input.back() == '\r')) input.remove_suffix(1);
  // Only trailing CR and LF are stripped, so an input made only of line breaks, such as "\r\n\n",
  // trims to nothing and is refused here.
  if (input.empty()) {
    return Error{"EMPTY_BODY: no message body on standard input; nothing was sent"};
  }
  if (!utf8::is_valid(input)) {
    return Error{"INVALID_BODY: the message body is not valid UTF-8; nothing was sent"};
  }
  return std::string(input);
}

std::string sender_of(const std::optional<std::string>& from,
                      const std::optional<std::string>& reply_to) {
  // When both are given, --reply-to wins over FROM. The empty string means no sender id, not an
  // invalid one.
  if (reply_to) return *reply_to;
  if (from) return *from;
  return {};
}

int run_send_command(std::string_view target, const std::optional<std::string>& from,
                     const std::optional<std::string>& reply_to, bool deferred, int input_fd) {
  // The target is checked before standard input is read, so a bad id fails without consuming the
  // body.
  if (!kivery::is_valid_perch_id(target)) {
    say(stderr, setup::invalid_perch_id_text(target));
    return 1;
  }
  const std::string sender = sender_of(from, reply_to);
  // An empty sender skips the check, because it stands for "no sender" rather than a malformed id.
  if (!sender.empty() && !valid_sender(sender)) {
    say(stderr, "INVALID_SENDER: '" + utf8::to_valid(sender) +
                    "' cannot be a sender id (a perch id without line breaks); nothing was sent");
    return 1;
  }
  auto input = fdio::read_message_input(input_fd);
  if (!input) {
    say(stderr, "SEND_FAILED: cannot read the message body: " + input.error().message);
    return 1;
  }
  auto body = body_from_input(*input);
  if (!body) {
    say(stderr, body.error().message);
    return 1;
  }

  // Looked up before delivering, so the warning below reflects whether a record existed before
  // this send.
  const bool known = perch_exists(target);
  std::string line;
  if (deferred) {
    auto st = spool::spool_message_deferred(target, sender, *body, kivery::kivery_dir());
    // A perch that is gone gets its own text, so this test must come before the generic spool
    // failure below.
    if (!st && spool::perch_gone(st.error())) {
      say(stderr, gone_text(target));
      return 1;
    }
    if (!st) {
      say(stderr, "SEND_FAILED: cannot spool the message for " + std::string(target) + ": " +
                      st.error().message);
      return 1;
    }
    line = "SPOOLED:" + std::string(target) + " (deferred)";
  } else {
    std::string spool_error;
    // Delivered and Spooled each pick the status line. Refused and Failed report on standard error
    // and return 1 without printing a status line.
    switch (deliver_body_outcome(target, sender, *body, &spool_error)) {
      case Outcome::Delivered: line = "DELIVERED:" + std::string(target); break;
      case Outcome::Spooled: line = "SPOOLED:" + std::string(target); break;
      case Outcome::Refused:
        say(stderr, setup::invalid_perch_id_text(target));
        return 1;
      case Outcome::Failed:
        say(stderr, failed_delivery_text(target, spool_error));
        return 1;
    }
  }
  // The warning goes to standard error only after the send succeeded, so the status line stays the
  // only output on standard output.
  if (!known) {
    say(stderr, "WARNING: " + std::string(target) +
                    " has no perch record yet; the message waits in its spool until a perch of that "
                    "name polls (check the id for a typo)");
  }
  say(stdout, line);
  return 0;
}

}  // namespace kiv::send

namespace kiv::cmd {

int run_send(const cli::Commands::Send& cmd) {
  // The body is always read from standard input here.
  return send::run_send_command(cmd.target, cmd.from, cmd.reply_to, cmd.deferred, STDIN_FILENO);
}

}  // namespace kiv::cmd
