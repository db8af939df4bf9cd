/*
 * Carries out `new-alarm`. It checks the agent id, takes the reminder's body from the words, a
 * message file or standard input, refuses a body that looks like a path rewritten by the MSYS
 * shell, and parses the time spec against the current time. It then stores the entry with
 * alarm::add_entry and reports the due time. Each refusal writes one prefixed line to the error
 * stream and returns 1; only a stored alarm returns 0. Io lets a caller supply the streams, the
 * input descriptor and the clock.
 */
#include "kiv/new_alarm.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fdio.hpp"
#include "common/id_validate.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "kiv/alarm.hpp"
#include "kiv/time_spec.hpp"
#include "kiv/ustr.hpp"

namespace kiv::new_alarm {

namespace {

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// Reads `fd` to its end; the errno of a failed read otherwise.
Result<std::string> read_fd(int fd) {
  auto text = fdio::read_all(fd);
  // A failed read passes its error through unchanged; a read that succeeds but holds invalid UTF-8
  // becomes the kNotUtf8 error.
  if (text && !utf8::is_valid(*text)) return Error{kNotUtf8};
  return text;
}

Result<std::string> read_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{std::strerror(errno)};
  // The descriptor is closed whether the read succeeded or not.
  auto text = read_fd(fd);
  ::close(fd);
  return text;
}

std::string_view strip_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) joined += ' ';
    joined += words[i];
  }
  return joined;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr clamps to the string's length, so a string shorter than the prefix compares unequal
  // instead of throwing.
  return s.substr(0, prefix.size()) == prefix;
}

bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

Result<std::string> resolve_body(const std::vector<std::string>& words,
                                 const std::optional<fs::path>& message_file, int stdin_fd) {
  std::string joined = join_words(words);
  // Words holding anything but white space win and are returned as joined, blanks included;
  // all-blank words fall through to the file or standard input.
  if (ustr::has_non_ws(joined)) return joined;

  if (message_file) {
    const std::string shown = ustr::quoted(message_file->native());
    auto text = read_path(*message_file);
    if (!text) {
      return Error{"NEW-ALARM-INVALID: cannot read message file " + shown + ": " + text.error().message};
    }
    std::string_view body = strip_line_ends(*text);
    if (body.empty()) return Error{"NEW-ALARM-INVALID: message file " + shown + " is empty"};
    return std::string(body);
  }

  auto text = read_fd(stdin_fd);
  if (!text) return Error{"NEW-ALARM-INVALID: stdin read failed: " + text.error().message};
  std::string_view body = strip_line_ends(*text);
  if (body.empty()) {
    return Error{
        "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe "
        "on stdin."};
  }
  return std::string(body);
}

bool is_msys_mangled(std::string_view text) {
  text = ustr::trim_start_ws(text);
  if (text.size() < 3) return false;
  // E.g. "C:/Program Files/Git/usr/bin" and "c:/Users/x/GSD-notes" both match. Only the part after
  // "X:/" is lowercased, and the "Program Files/Git/" test stays case-sensitive.
  if (ascii_alpha(text[0]) && text[1] == ':' && text[2] == '/') {
    const std::string_view after = text.substr(3);
    if (starts_with(after, "Program Files/Git/")) return true;
    std::string lower(after);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower.find("gsd-") != std::string::npos || lower.find("/zem:") != std::string::npos ||
           lower.find("/claude") != std::string::npos;
  }
  // These prefixes are compared case-sensitively: "/c/Users" matches, "/C/Users" does not.
  for (std::string_view prefix : {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"}) {
    if (starts_with(text, prefix)) return true;
  }
  return false;
}

std::string format_span(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  struct Unit {
    std::int64_t length;
    const char* name;
  };
  static constexpr Unit units[] = {{86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
  std::string out;
  int shown = 0;
  for (const auto& u : units) {
    // E.g. 5400 seconds: days give 0 and are skipped, hours give 1 ("1h"), minutes give 30
    // ("30m"), and the second shown unit stops the loop, giving "1h30m".
    const std::int64_t n = seconds / u.length;
    seconds %= u.length;
    if (n == 0 && shown == 0) continue;
    if (n != 0) out += std::to_string(n) + u.name;
    // A zero unit after the first shown one is not printed but still counts, so 3605 seconds gives
    // "1h", not "1h5s".
    if (++shown == 2) break;
  }
  return out.empty() ? "0s" : out;
}

int run(std::string_view self_id, std::string_view time_spec,
        const std::optional<fs::path>& message_file, const std::vector<std::string>& message,
        const Io& io) {
  fdio::FdOStream std_out(STDOUT_FILENO);
  fdio::FdOStream std_err(STDERR_FILENO);
  std::ostream& out = io.out ? *io.out : std_out;
  std::ostream& err = io.err ? *io.err : std_err;

  // The id names a file: check it before anything else.
  if (auto check = validate_agent_id(self_id); !check) {
    err << check.error().message() << "\n";
    return 1;
  }

  auto body = resolve_body(message, message_file, io.stdin_fd);
  if (!body) {
    err << body.error().message << "\n";
    return 1;
  }
  // Only words pass through the MSYS shell's argument conversion; a body
  // read from a file or standard input is taken as written.
  const bool from_words = ustr::has_non_ws(join_words(message));
  if (from_words && is_msys_mangled(*body)) {
    err << "NEW-ALARM-INVALID: message body " << ustr::quoted(*body)
        << " looks like a path that the MSYS shell rewrote from your words. Pass the message after "
           "-- (new-alarm SELF_ID TIME_SPEC -- MESSAGE), or write it to a file and pass "
           "--message-file <path>.\n";
    return 1;
  }

  // A fixed io.now keeps the parse and the printed span repeatable.
  const std::int64_t now = io.now ? *io.now : alarm::now_secs();
  auto due = time_spec::parse_time_spec(time_spec, now);
  if (!due) {
    err << due.error().message << "\n";
    return 1;
  }
  if (*due < 0) {
    // The listener could never stamp or deliver it; refuse rather than
    // store an alarm that would be dropped.
    err << "NEW-ALARM-INVALID: due time " << *due << " (" << time_spec
        << ") lies before 1970-01-01T00:00:00Z; an alarm must be due at or after the Unix epoch\n";
    return 1;
  }

  const fs::path path = alarm::alarm_path(self_id);
  auto added = alarm::add_entry(path, alarm::AlarmEntry{*due, *body});
  if (!added) {
    err << "NEW-ALARM-ERROR: cannot store the alarm in " << path.string() << ": "
        << added.error().message << "\n";
    return 1;
  }
  // A moved-aside file still counts as success; only a warning is written and the exit status
  // stays 0.
  if (added->moved_aside) {
    err << "NEW-ALARM-WARNING: the alarm file " << path.string()
        << " did not parse; it was moved to " << added->moved_aside->string()
        << " and a new alarm file started\n";
  }

  out << "ALARM_SET: " << self_id << " at epoch " << *due << " (" << kiv::time::format_pacific(*due);
  // A future due time prints its span; a due time equal to now prints "now", and an earlier one
  // prints relative_time text and the NOTE line, still returning 0.
  if (*due > now) {
    out << ", in " << format_span(*due - now) << ")\n";
  } else {
    out << ", " << (*due == now ? std::string("now") : kiv::time::relative_time(*due, now)) << ")\n";
    out << "NOTE: the due time is not in the future; the alarm fires at the agent's next poll\n";
  }
  return 0;
}

}  // namespace kiv::new_alarm
