// A commune: Self hands its psyche a context update. The text goes to the
// psyche's listener when the psyche is up, else into the psyche's spool, and
// Self's commune cursor and the project's agent-ids file record it.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kiv::live::commune {

struct CommuneOutcome {
  std::string psyche_id;
  bool delivered_live = false;  // false: placed in the psyche's spool
};

// "COMMUNE (<time text>): <body>"
std::string commune_text(std::string_view time_text, std::string_view body);

// Trims the body (Unicode white space at both ends), then delivers the commune
// text with an empty sender: live when the psyche's `ready` file exists and
// its perch is alive, else spooled when the psyche has a perch record. Then
// moves Self's commune cursor and bumps Self in the agent-ids file of the
// current directory. Errors: "empty commune body"; "NO_PERCH:<psyche-id> has
// no perch (start a live session first)"; a text that could be neither
// delivered nor stored gives send::failed_delivery_text ("SEND_FAILED: ...",
// or the NO_PERCH text of a perch removed meanwhile) and moves no cursor.
// A failed cursor write or bump is no error. `self_id` must be a checked
// agent id.
Result<CommuneOutcome> commune_result(std::string_view self_id, std::string_view body);

}  // namespace kiv::live::commune
