// Event lines: what a perch's poll prints on standard output for each
// delivery, and the small pure helpers that its receive loop is built from.
//
// One delivery is one `EVENT` element:
//   <EVENT type="msg" from="x">hello world</EVENT>
//   <EVENT type="alarm" target-time="..." current-time="...">body</EVENT>
//   <EVENT type="init_signoff" timestamp="...">notice</EVENT>
// One delivery is one line, whatever its body holds, and no body can close
// its element or open another: attribute values are escaped with escape_attr
// (so that parse_event_from_attr restores them) and bodies with escape_body.
// A received text is always wrapped; the only line the poll prints without
// an element is its own PULSE_TRIGGER line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::event {

// Exit code of a poll that leaves a due hand-over to its wrapper.
inline constexpr int HANDOFF_DEFER_EXIT_CODE = 2;
// First line of a frame or spool text that names the sender.
inline constexpr std::string_view REPLY_TO_PREFIX = "__REPLY_TO__:";
// The word that starts the line printed when a pulse interval passes.
inline constexpr std::string_view PULSE_TRIGGER = "PULSE_TRIGGER";

// "&" -> "&amp;" first, then "<" -> "&lt;", ">" -> "&gt;", '"' -> "&quot;";
// control characters as in an event line body (below).
std::string escape_attr(std::string_view value);

// Where an escaped body stands.
enum class BodyForm {
  // One event line: "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;", line feed
  // -> "&#10;", carriage return -> "&#13;", every other C0 control but tab
  // -> "&#xN;" with N in upper-case hex without leading zeros ("&#x0;",
  // "&#x1B;"). Tab and every other byte stay as they are.
  event_line,
  // The hooks' <kiv_messages> block, read as text: "&", "<" and ">" only;
  // line breaks stay.
  block,
};
std::string escape_body(std::string_view body, BodyForm form);
// The reader's inverse: "&lt;", "&gt;", "&quot;", then "&amp;", each over the
// whole text in that order.
std::string unescape_attr(std::string_view value);

// One received message split into its sender and body.
struct ReceivedMessage {
  std::optional<std::string> from;  // none when the text had no sender line
  std::string body;
};

// Splits a frame text ("__REPLY_TO__:id\nbody\n") or a spool drain text
// ("__REPLY_TO__:id\nbody" or "body"). The sender line never reaches the
// body, and one final line feed of the body is dropped.
ReceivedMessage split_message_text(std::string_view text);

// <EVENT type="msg" from="...">body</EVENT>; `from` empty when there is none.
std::string msg_event(std::string_view from, std::string_view body,
                      BodyForm form = BodyForm::event_line);
// <EVENT type="alarm" target-time="..." current-time="...">body</EVENT>
std::string alarm_event(std::string_view target_time, std::string_view current_time,
                        std::string_view body);
// <EVENT type="init_signoff" timestamp="...">body</EVENT>
std::string init_signoff_event(std::string_view timestamp, std::string_view body);

// True for a line that stands without an EVENT element: one that, without
// leading and trailing white space, begins with "PULSE_TRIGGER". Only the
// poll's own pulse line is printed so; a received body that begins with
// that word is wrapped like any other (render_received).
bool body_skips_event_wrap(std::string_view text);

// The line (without its line feed) that the poll prints for one received
// frame or spool text: always a "msg" element with the sender in `from` and
// the escaped body.
std::string render_received(std::string_view text, BodyForm form = BodyForm::event_line);

// The line printed when a pulse interval passes without a message.
std::string pulse_trigger_line(std::uint64_t interval_secs);

// "HANDOFF_DEFER:" and the perch id (no line end).
std::string handoff_defer_text(std::string_view perch_id);

// The unescaped `from` of the first EVENT element of a poll's output; none
// when there is no element, no from="..." after it, an unterminated value or
// an empty one. Never fails.
std::optional<std::string> parse_event_from_attr(std::string_view output);

// The latest monotonic instant at which the loop's current wait must end:
// now + base_ms, or, with an alarm pending, the earlier of that and
// now + (next_alarm_epoch - wall-clock seconds, at least 0) seconds. A wall
// clock before 1970 is the fatal "System clock before UNIX epoch". Far
// instants saturate instead of overflowing.
std::chrono::steady_clock::time_point compute_loop_deadline(std::uint64_t base_ms,
                                                            bool alarm_pending,
                                                            std::int64_t next_alarm_epoch);
// The same with both clocks given, for callers (and tests) that read them.
std::chrono::steady_clock::time_point compute_loop_deadline_at(
    std::chrono::steady_clock::time_point now, std::int64_t now_epoch, std::uint64_t base_ms,
    bool alarm_pending, std::int64_t next_alarm_epoch);

// Arguments (without the executable) of a listening poll of `perch_id`:
// "poll", id, "listen", then "--psyche" (psyche), else "--live" (live).
std::vector<std::string> rewrite_listen_argv(std::string_view perch_id, bool live, bool psyche);

}  // namespace kiv::event
