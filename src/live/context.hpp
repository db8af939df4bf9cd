// A live agent's psyche context: the markdown file `<id>.md` and the memory
// file `<id>-memformat.xml` of the psyche directory, joined into the payload
// that a starting session is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::live::context {

// The memory part ("<memformat>\n" + text + "</memformat>\n\n") followed by
// the context text. None when neither file exists as readable UTF-8.
std::optional<std::string> download_payload(std::string_view self_id);

// Drops everything from the first line that begins with "## Pulse Log (gen";
// the kept text loses its trailing white space and ends in one line feed.
// Without such a line the text is returned unchanged.
std::string strip_pulse_log(std::string_view text);

// download_payload with the Pulse Log cut.
std::optional<std::string> download_payload_for_injection(std::string_view self_id);

}  // namespace kiv::live::context
