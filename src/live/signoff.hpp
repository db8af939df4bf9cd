// A signoff ends a live agent's session in order: the psyche gets the
// init_signoff notice (with an optional final commune), then Self's recorded
// process is ended and Self's perch soft-stopped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/serving.hpp"

namespace kiv::live::signoff {

struct SignoffOutcome {
  bool stopped = false;     // Self's perch was dealt with (every completed signoff)
  bool has_psyche = false;  // the flag the signoff was given
  bool notified = false;    // the notice was delivered or stored (the psyche's `ready` existed)
  // Why the notice was neither delivered nor stored (send::failed_delivery_text).
  std::optional<std::string> notice_failed;
  // What still serves Self's perch after its polls were ended
  // (serving::end_perch_servers); empty when nothing does.
  std::vector<serving::LeftRunning> left_running;
};

// <EVENT type="init_signoff" timestamp="TIME">Signoff initiated by Self</EVENT>,
// with "<br><br>FINAL COMMUNE:<br>MESSAGE" after the body text when a message
// is given (an empty one too). Time and message are inserted unchanged.
std::string init_signoff_payload(std::string_view time_text, const std::optional<std::string>& message);

// True when `text` is a notice in that form, with any time text that holds
// no double quote and any final message (or none).
bool is_signoff_notice(std::string_view text);

// The signoff. With `has_psyche` and the psyche's `ready` file present, the
// notice goes to the psyche with an empty sender and, once it was delivered
// or stored, Self's commune cursor moves. Then the processes that hold Self's perch are killed with SIGKILL
// (never kiv's own process, and only a kiv loop of that perch:
// serving::end_perch_servers), what still serves it is noted, and the perch is soft-stopped. Never fails.
// `agent_id` must be a checked agent id.
SignoffOutcome signoff_result(std::string_view agent_id, bool has_psyche, const std::optional<std::string>& message);

// The HAS_PSYCHE word: "true", "yes", "1" or "false", "no", "0"; none for
// anything else.
std::optional<bool> parse_has_psyche(std::string_view text);

}  // namespace kiv::live::signoff
