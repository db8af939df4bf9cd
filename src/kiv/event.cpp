/*
 * Builds the one-line EVENT elements a poll prints, plus the small helpers its receive loop uses.
 * Every element goes through element(), which escapes the type and each attribute value with
 * escape_attr and the body with escape_body, so markup characters and line breaks in any text
 * become entities and the element stays on one line. split_message_text strips the sender line,
 * and render_received puts that sender into the from attribute. parse_event_from_attr reads the
 * value back and undoes escape_attr with unescape_attr. compute_loop_deadline reads both clocks
 * and passes them to compute_loop_deadline_at, which does the saturating arithmetic.
 */
#include "kiv/event.hpp"

#include <limits>

#include "common/time.hpp"
#include "kiv/ustr.hpp"

namespace kiv::event {

namespace {

// Every occurrence of `from` in `text` replaced by `to`, left to right,
// without looking again at replaced text.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // The search resumes in `text` after the matched text, so text inserted from `to` is never
    // scanned again. For example, replacing "&amp;" with "&" in "&amp;lt;" gives "&lt;" and stops
    // there.
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// "&#xN;" for a control character, N in upper-case hex without leading zeros.
void append_char_ref(std::string& out, unsigned char c) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += "&#x";
  // Only a byte of 0x10 or more gets a high digit: 0x1B gives "&#x1B;" and 0x07 gives "&#x7;".
  if (c >= 0x10) out += digits[c >> 4];
  out += digits[c & 0x0F];
  out += ';';
}

// The entity of a markup character; empty for any other character.
std::string_view markup_entity(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return {};
  }
}

// Appends `c` as it may stand in one event line: markup characters as
// entities, line breaks and other C0 controls (tab excepted) as character
// references. True when `c` was one of those.
bool append_line_escaped(std::string& out, char c) {
  if (const auto entity = markup_entity(c); !entity.empty()) {
    out += entity;
    return true;
  }
  // Line feed and carriage return get fixed decimal references before the general control check
  // below. Tab returns false, so the caller copies it unchanged.
  switch (c) {
    case '\n': out += "&#10;"; return true;
    case '\r': out += "&#13;"; return true;
    case '\t': return false;
    default: break;
  }
  // Bytes of 0x80 and above are negative as a plain char on signed platforms; after the cast they
  // fail the < 0x20 test and pass through unchanged, which keeps multi-byte UTF-8 intact.
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20) {
    append_char_ref(out, u);
    return true;
  }
  return false;
}

void append_attr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out.append(name);
  out += "=\"";
  out += escape_attr(value);
  out += '"';
}

std::string element(std::string_view type, std::initializer_list<std::pair<std::string_view, std::string_view>> attrs,
                    std::string_view body, BodyForm form) {
  std::string out = "<EVENT type=\"";
  out += escape_attr(type);
  out += '"';
  for (const auto& [name, value] : attrs) append_attr(out, name, value);
  out += '>';
  out += escape_body(body, form);
  out += "</EVENT>";
  return out;
}

}  // namespace

std::string escape_attr(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // The quote is escaped here rather than in append_line_escaped, so bodies keep their quotes,
    // while an attribute value can never close its own quotation.
    if (c == '"') {
      out += "&quot;";
    } else if (!append_line_escaped(out, c)) {
      out += c;
    }
  }
  return out;
}

std::string escape_body(std::string_view body, BodyForm form) {
  std::string out;
  // Reserves the body's size plus one eighth as room for entities; a longer result simply
  // reallocates.
  out.reserve(body.size() + body.size() / 8);
  for (char c : body) {
    // event_line also turns controls into references; block escapes only the three markup
    // characters, so line breaks survive.
    if (form == BodyForm::event_line) {
      if (!append_line_escaped(out, c)) out += c;
    } else if (const auto entity = markup_entity(c); !entity.empty()) {
      out += entity;
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape_attr(std::string_view value) {
  // "&amp;" is undone last so that an escaped entity text survives. escape_attr("&lt;") is
  // "&amp;lt;", which holds no "&lt;" for the first pass and comes back as "&lt;" in the last one.
  std::string s = replace_all(value, "&lt;", "<");
  s = replace_all(s, "&gt;", ">");
  s = replace_all(s, "&quot;", "\"");
  return replace_all(s, "&amp;", "&");
}

ReceivedMessage split_message_text(std::string_view text) {
  ReceivedMessage msg;
  // substr clamps to the text's length, so a text shorter than the prefix simply fails the
  // comparison.
  if (text.substr(0, REPLY_TO_PREFIX.size()) == REPLY_TO_PREFIX) {
    std::string_view rest = text.substr(REPLY_TO_PREFIX.size());
    std::size_t lf = rest.find('\n');
    // A sender line without a line feed leaves an empty body: "__REPLY_TO__:x" gives from "x" and
    // body "".
    if (lf == std::string_view::npos) {
      msg.from = std::string(rest);
      text = {};
    } else {
      msg.from = std::string(rest.substr(0, lf));
      text = rest.substr(lf + 1);
    }
  }
  // Only one final line feed is dropped: "hi\n\n" keeps the body "hi\n".
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  msg.body = std::string(text);
  return msg;
}

std::string msg_event(std::string_view from, std::string_view body, BodyForm form) {
  return element("msg", {{"from", from}}, body, form);
}

std::string alarm_event(std::string_view target_time, std::string_view current_time,
                        std::string_view body) {
  return element("alarm", {{"target-time", target_time}, {"current-time", current_time}}, body,
                 BodyForm::event_line);
}

std::string init_signoff_event(std::string_view timestamp, std::string_view body) {
  return element("init_signoff", {{"timestamp", timestamp}}, body, BodyForm::event_line);
}

bool body_skips_event_wrap(std::string_view text) {
  std::string_view t = ustr::trim_ws(text);
  return t.substr(0, PULSE_TRIGGER.size()) == PULSE_TRIGGER;
}

std::string render_received(std::string_view text, BodyForm form) {
  ReceivedMessage msg = split_message_text(text);
  // A text without a sender line still gets a from attribute, and its value is empty.
  return msg_event(msg.from.value_or(""), msg.body, form);
}

std::string pulse_trigger_line(std::uint64_t interval_secs) {
  return std::string(PULSE_TRIGGER) + " (no message for " + std::to_string(interval_secs) + "s)";
}

std::string handoff_defer_text(std::string_view perch_id) {
  return "HANDOFF_DEFER:" + std::string(perch_id);
}

std::optional<std::string> parse_event_from_attr(std::string_view output) {
  std::size_t start = output.find("<EVENT ");
  if (start == std::string_view::npos) return std::nullopt;
  static constexpr std::string_view key = "from=\"";
  std::size_t at = output.find(key, start);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t value_start = at + key.size();
  std::size_t value_end = output.find('"', value_start);
  if (value_end == std::string_view::npos) return std::nullopt;
  // from="" is treated as no sender, so a caller never receives an empty id.
  if (value_end == value_start) return std::nullopt;
  return unescape_attr(output.substr(value_start, value_end - value_start));
}

std::chrono::steady_clock::time_point compute_loop_deadline_at(
    std::chrono::steady_clock::time_point now, std::int64_t now_epoch, std::uint64_t base_ms,
    bool alarm_pending, std::int64_t next_alarm_epoch) {
  using clock = std::chrono::steady_clock;
  // Room left before the clock's last representable instant, in milliseconds.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now);
  auto after = [&](std::uint64_t ms) -> clock::time_point {
    // Comparing with the room before adding keeps now + ms from overflowing. Any delay at or
    // beyond the room pins the deadline to the clock's last instant.
    if (ms >= static_cast<std::uint64_t>(room.count())) return clock::time_point::max();
    return now + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  };
  const clock::time_point base = after(base_ms);
  // Without a pending alarm, only the base delay counts.
  if (!alarm_pending) return base;
  // An alarm whose time has come (or passed) ends the wait at once.
  if (next_alarm_epoch <= now_epoch) return now;
  // The true gap is positive and below 2^64, so unsigned arithmetic is exact.
  const std::uint64_t gap =
      static_cast<std::uint64_t>(next_alarm_epoch) - static_cast<std::uint64_t>(now_epoch);
  // gap * 1000 would wrap above this many seconds, so such a gap goes straight to the saturating
  // value. A gap of 90 s becomes 90000 ms.
  const std::uint64_t max_secs = std::numeric_limits<std::uint64_t>::max() / 1000;
  const clock::time_point alarm =
      after(gap > max_secs ? std::numeric_limits<std::uint64_t>::max() : gap * 1000);
  // The earlier of the two instants wins: an alarm 5 s away with base_ms 60000 ends the wait after
  // 5 s.
  return alarm < base ? alarm : base;
}

std::chrono::steady_clock::time_point compute_loop_deadline(std::uint64_t base_ms,
                                                            bool alarm_pending,
                                                            std::int64_t next_alarm_epoch) {
  const auto now = std::chrono::steady_clock::now();
  // With no alarm pending, the wall clock is not read at all; the zero epochs passed here are
  // never used.
  if (!alarm_pending) return compute_loop_deadline_at(now, 0, base_ms, false, 0);
  return compute_loop_deadline_at(now, kiv::time::now_epoch(), base_ms, true, next_alarm_epoch);
}

std::vector<std::string> rewrite_listen_argv(std::string_view perch_id, bool live, bool psyche) {
  std::vector<std::string> argv{"poll", std::string(perch_id), "listen"};
  // --psyche takes precedence, so live is ignored when both flags are set.
  if (psyche) {
    argv.emplace_back("--psyche");
  } else if (live) {
    argv.emplace_back("--live");
  }
  return argv;
}

}  // namespace kiv::event
