// The Claude Code client as the psyche wrapper sees it: the arguments of its
// runs, the markers of its answers, the session ids it is given, and the
// psyche's standing instructions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::live::wrapper::claude {

// One marker of an answer: <TYPE>content</TYPE>.
struct Marker {
  std::string type;
  std::string content;
  bool operator==(const Marker&) const = default;
};

// The markers of `answer` in the order of their opening tags. TYPE is one or
// more upper-case ASCII letters or "_"; the content runs over any number of
// lines up to the first matching closing tag and is trimmed of white space.
// An opening tag without its closing tag is no marker; scanning goes on
// after it. A marker's content is not searched for further markers.
std::vector<Marker> parse_markers(std::string_view answer);

namespace detail {
// parse_markers, adding its work to `steps`: each comparison of one closing
// tag with another, or with the opening tag whose closing tag it looks for.
// The marker fuzz target holds it within n log n of the answer's length n.
std::vector<Marker> parse_markers(std::string_view answer, std::size_t& steps);
}  // namespace detail

// A random (version 4) UUID in its lower-case 8-4-4-4-12 form.
std::string new_session_uuid();

// The arguments of a fresh session and of a resumed one.
std::vector<std::string> fresh_session_args(std::string_view session_uuid);
std::vector<std::string> resume_session_args(std::string_view session_uuid);

// The psyche's standing instructions: `psyche.md` of the psyche directory
// when it can be read, else kiv's own text for Self `self_id` in generation
// `gen`.
std::string standing_instructions(const std::filesystem::path& psyche_dir, std::string_view self_id,
                                  std::uint32_t gen);
// kiv's own text.
std::string builtin_instructions(std::string_view self_id, std::uint32_t gen);

// The closing instruction of a generation's last invocation.
std::string closing_instruction(std::string_view self_id, std::uint32_t gen);

}  // namespace kiv::live::wrapper::claude
