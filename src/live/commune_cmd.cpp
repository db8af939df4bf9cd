// `live commune [SELF_ID]`: the body from standard input goes to Self's psyche.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/fdio.hpp"
#include "common/utf8.hpp"
#include "live/commune.hpp"
#include "live/cmd_output.hpp"
#include "live/handlers.hpp"
#include "live/start.hpp"

namespace kiv::live::cmd {

namespace {

// Errors that carry no tag of their own get the command's.
std::string tagged(const std::string& text) {
  const auto colon = text.find(':');
  // A tag is a nonempty run of capitals, underscores and hyphens that ends at the first colon:
  // "NO_PERCH:x" is kept as it is, while "cannot read the body: x" has lowercase letters before
  // its colon and becomes "COMMUNE-ERROR: cannot read the body: x".
  const bool has_tag = colon != std::string::npos && colon > 0 &&
                       text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_-") == colon;
  return has_tag ? text : "COMMUNE-ERROR: " + text;
}

}  // namespace

int run_commune(const cli::LiveCommands::Commune& cmd) {
  std::string self_id;
  if (cmd.self_id) {
    if (!checked_agent_id(*cmd.self_id)) return 1;
    self_id = *cmd.self_id;
  } else if (auto found = start::session_perch(false)) {
    self_id = *found;
  } else {
    say(stderr, start::kNoLivePerchText);
    return 1;
  }
  auto body = fdio::read_message_input(STDIN_FILENO);
  if (!body) {
    say(stderr, tagged("cannot read the body: " + body.error().message));
    return 1;
  }
  // The body is checked as UTF-8 here, before any delivery is tried.
  if (!utf8::is_valid(*body)) {
    say(stderr, tagged("body is not UTF-8"));
    return 1;
  }
  auto outcome = commune::commune_result(self_id, *body);
  if (!outcome) {
    say(stderr, tagged(outcome.error().message));
    return 1;
  }
  say(stdout, "COMMUNE:" + outcome->psyche_id + (outcome->delivered_live ? " delivered" : " spooled"));
  return 0;
}

}  // namespace kiv::live::cmd
